#pragma once
// Helpers shared by the window's tests: waiting on the event loop without
// sleeping, finding widgets, scripted stand-ins for the run and the sign-ins.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/errordialog.h"
#include "app/refuseddialog.h"
#include "app/refusedwording.h"
#include "app/savedialog.h"
#include "app/importcontrol.h"
#include "app/remembered.h"
#include "app/window.h"
#include "core/settings.h"

namespace yantu::app::test {

// Runs the event loop until pred holds or the time is up.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::yieldCurrentThread();
    }
    return true;
}

// Handles everything already posted (reports, dialogs, deferred deletes).
inline void drainEvents()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

template <class T = QAbstractButton>
T* findByText(QWidget* parent, const QString& text)
{
    for (T* w : parent->findChildren<T*>())
        if (w->text() == text) return w;
    return nullptr;
}

inline std::vector<QString> buttonTexts(QWidget* parent)
{
    std::vector<QString> out;
    for (auto* b : parent->findChildren<QPushButton*>()) out.push_back(b->text());
    return out;
}

// The question box of that name in view, if any.
inline QMessageBox* openQuestion(const char* objectName)
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(top);
        if (box && box->objectName() == QLatin1String(objectName) && box->isVisible()) return box;
    }
    return nullptr;
}

// Answers, by its button's name, the question the next click or key opens
// (its own event loop runs the timer); the question's text goes to *text.
inline void answerNextQuestion(const char* objectName, const char* buttonName, QString* text = nullptr)
{
    QTimer::singleShot(0, [objectName, buttonName, text] {
        if (QMessageBox* box = openQuestion(objectName)) {
            if (text) *text = box->text();
            box->findChild<QPushButton*>(buttonName)->click();
        }
    });
}

// "Annuler" during a run, answered "Arrêter l'importation".
inline void cancelRun(QPushButton* cancel)
{
    answerNextQuestion("stopQuestion", "stopYes");
    cancel->click();
}

inline QWidget* topDialog(QWidget* w)
{
    auto dialogs = openErrorDialogs(w);
    return dialogs.empty() ? nullptr : dialogs.back();
}

// The runs the window launched, kept for the test to play their reports.
struct ScriptedRuns {
    struct Run {
        CancellationTokenPtr token;
        ProgressCallback cb;
        // Plays a report of the kind its flags stand for.
        void report(const std::string& text, bool error, bool finished) const
        {
            ReportKind kind = ReportKind::Progress;
            if (finished)
                kind = error ? ReportKind::Failed : ReportKind::Finished;
            else if (error)
                kind = ReportKind::Error;
            cb(Report{kind, text});
        }
    };
    std::shared_ptr<std::vector<Run>> runs = std::make_shared<std::vector<Run>>();
    ImportLauncher launcher()
    {
        auto store = runs;
        return [store](CancellationTokenPtr token, ProgressCallback cb) { store->push_back({token, cb}); };
    }
};

// Fresh process-wide settings for every test, as at start-up.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto& s = importSettings();
        for (SharedText* t : {&s.path, &s.serverAddress, &s.serverPort, &s.username, &s.password, &s.imapVirtroot})
            t->set("");
        s.authMode = AuthModePlain;
        // Nothing remembered from an earlier test (the file of this test run).
        userSettings()->clear();
    }
    void TearDown() override
    {
        m_window.reset();
        drainEvents();
    }

    MainWindow& build(AppHooks hooks = {}, bool show = true)
    {
        m_window = buildMainWindow(qApp, std::move(hooks));
        if (show) {
            m_window->window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window->window));
        }
        return *m_window;
    }

    // A window whose start button hands its runs to m_runs instead of running
    // them, its form filled in so that the start button can be pressed.
    MainWindow& buildScripted()
    {
        AppHooks hooks;
        hooks.launchImport = m_runs.launcher();
        auto& m = build(hooks);
        fillForm(m);
        return m;
    }

    // A complete form: an archive, a server, a port, a user and a password.
    static void fillForm(MainWindow& m)
    {
        m.setArchive(QStringLiteral("/tmp/sauvegarde.tar.gz"));
        m.inputServerAddress->setText(QStringLiteral("imap.example.org"));
        m.inputServerPort->setText(QStringLiteral("993"));
        m.inputUsername->setText(QStringLiteral("zoe@example.org"));
        m.inputPassword->setText(QStringLiteral("secret"));
    }

    std::unique_ptr<MainWindow> m_window;
    ScriptedRuns m_runs;
};

} // namespace yantu::app::test
