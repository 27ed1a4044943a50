// Starting and cancelling runs, and how their reports show.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <thread>

#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

// Follows a run as the window sees it, from the start button to the last report. Start copies the
// form into the process-wide settings and hands a new token and a callback to the launcher, which
// in the fixture's tests merely stores them in m_runs. A test then plays reports through that
// callback and drains the events before it looks at the label, the bar and the dialogs. Cancelling
// fires the token and stops the bar, but the run counts as going until its finished report, and
// Start launches nothing before that. The last test uses the real launcher and its thread instead.
class ImportTest : public GuiTest {
protected:
    // The same list the launcher appends to. A further launch may move its elements, so index it
    // afresh instead of keeping a reference to a run.
    std::vector<ScriptedRuns::Run>& runs() { return *m_runs.runs; }

    // Unlike fillForm(), this sets the folder and leaves the archive alone, so it relies on
    // buildScripted() having chosen one.
    void fill(MainWindow& m, const QString& server, const QString& port, const QString& user, const QString& password,
              const QString& folder)
    {
        m.inputServerAddress->setText(server);
        m.inputServerPort->setText(port);
        m.inputUsername->setText(user);
        m.inputPassword->setText(password);
        m.inputImapVirtroot->setText(folder);
    }

    // Looks at the shared settings and not at the form, so it tells what the last accepted start
    // copied, whatever has been typed since.
    static void expectSettings(const char* server, const char* port, const char* user, const char* password,
                               const char* folder)
    {
        auto& s = importSettings();
        EXPECT_EQ(s.serverAddress.get(), server);
        EXPECT_EQ(s.serverPort.get(), port);
        EXPECT_EQ(s.username.get(), user);
        EXPECT_EQ(s.password.get(), password);
        EXPECT_EQ(s.imapVirtroot.get(), folder);
    }
};

// Server and port lose their surrounding blanks (a stray one is never meant);
// the user name, password and folder are taken exactly as entered.
TEST_F(ImportTest, StartCopiesTheEntriesAndLaunchesOneRun)
{
    auto& m = buildScripted();
    // Set after buildScripted() has chosen /tmp/sauvegarde.tar.gz and SetUp the plain mode, so a
    // start that wrote either value again would show in the checks below.
    importSettings().path.set("/tmp/archive.tar.gz");
    importSettings().authMode = AuthModeOutlook;
    // A copy of the pointer, so the old token can still be examined once the start has replaced
    // it.
    auto startupToken = m.import->token;
    fill(m, " imap.example.org\t", " 143 ", " Zoé", "p@ss word ", " ");
    // A blank folder is the account's top level: asked, then taken as it is.
    answerNextQuestion("topLevelQuestion", "topLevelYes");
    // Returns only when the question has been answered, which is why the answer is arranged
    // beforehand.
    m.buttonImport->click();

    ASSERT_EQ(runs().size(), 1u);
    expectSettings("imap.example.org", "143", " Zoé", "p@ss word ", " ");
    // Not touched by start.
    EXPECT_EQ(importSettings().path.get(), "/tmp/archive.tar.gz");
    EXPECT_EQ(importSettings().authMode, AuthModeOutlook);
    EXPECT_TRUE(m.import->importationRunning);
    EXPECT_TRUE(barRunning(m.barProgress));
    // The run and the window must share one token, or a later cancel would fire one that the run
    // never looks at.
    EXPECT_EQ(runs()[0].token, m.import->token);
    EXPECT_NE(m.import->token, startupToken);
    EXPECT_FALSE(startupToken->fired()); // replaced, not fired
    EXPECT_FALSE(runs()[0].token->fired());
}

TEST_F(ImportTest, SecondStartDuringARunChangesNothing)
{
    auto& m = buildScripted();
    fill(m, "a", "1", "u", "p", "f");
    m.buttonImport->click();
    // Written by hand as a marker: a refused start that reset the label would wipe it.
    m.labelProgress->setText("Decompressing selected archive");
    auto token = m.import->token;

    fill(m, "b", "2", "v", "q", "g");
    // The button is disabled during a run, and Qt's click() does nothing on a disabled button. The
    // new entries therefore stay in the form, and reach the settings only with the second run
    // further down.
    m.buttonImport->click();
    EXPECT_EQ(runs().size(), 1u);
    expectSettings("a", "1", "u", "p", "f");
    EXPECT_EQ(m.import->token, token);
    EXPECT_TRUE(barRunning(m.barProgress));
    EXPECT_EQ(m.labelProgress->text(), "Decompressing selected archive");

    // Cancel still stops the run that is going.
    cancelRun(m.buttonCancel);
    EXPECT_TRUE(token->fired());
    EXPECT_FALSE(barRunning(m.barProgress));
    EXPECT_EQ(m.labelProgress->text(), "Decompressing selected archive");

    // Start works again once the cancelled run has said its last word.
    runs()[0].report("Import cancelled: 0 mails imported", false, true);
    drainEvents();
    m.buttonImport->click();
    EXPECT_EQ(runs().size(), 2u);
    expectSettings("b", "2", "v", "q", "g");
}

TEST_F(ImportTest, CancelWithoutARunIsDisabledAndChangesNothing)
{
    auto& m = buildScripted();
    m.labelProgress->setText("earlier text");
    auto token = m.import->token;
    EXPECT_FALSE(m.buttonCancel->isEnabled());
    // The click has no effect on the disabled button, so no question opens. The timer set for the
    // answer finds no box when it fires later and does nothing.
    cancelRun(m.buttonCancel);
    EXPECT_FALSE(token->fired());
    EXPECT_FALSE(barRunning(m.barProgress));
    EXPECT_EQ(m.labelProgress->text(), "earlier text");
    EXPECT_TRUE(runs().empty());
}

TEST_F(ImportTest, EachReportShowsByItsFlags)
{
    // Advice: what happened and what to do in French, the report's text under "Détails".
    enum class Dialog { None, Advice };
    // ScriptedRuns::Run::report() turns the two flags into a kind. For example, error without
    // finished becomes ReportKind::Error, which opens a dialog while the run goes on; error with
    // finished becomes ReportKind::Failed, which opens the same dialog and ends it.
    struct Case {
        bool error;
        bool finished;
        bool stillRunning;
        Dialog dialog;
    } cases[] = {
        {false, false, true, Dialog::None},
        {false, true, false, Dialog::None},
        {true, false, true, Dialog::Advice},
        {true, true, false, Dialog::Advice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "error=" << c.error << " finished=" << c.finished);
        // The list outlives each turn's window. Emptied here, it has this turn's run at index 0
        // and the counts below start from one.
        m_runs.runs->clear();
        auto& m = buildScripted();
        m.buttonImport->click();
        ASSERT_EQ(runs().size(), 1u);
        runs()[0].report("Status of the run", c.error, c.finished);
        drainEvents();

        EXPECT_EQ(m.labelProgress->text(), "Status of the run");
        EXPECT_EQ(m.import->importationRunning.load(), c.stillRunning);
        EXPECT_EQ(barRunning(m.barProgress), c.stillRunning);
        auto dialogs = openErrorDialogs(m.window);
        switch (c.dialog) {
        case Dialog::None: EXPECT_TRUE(dialogs.empty()); break;
        case Dialog::Advice:
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_NE(dialogs[0]->findChild<QLabel*>("errorAdvice"), nullptr);
            {
                auto texts = buttonTexts(dialogs[0]);
                // Sorted so that the order in which the dialog created its buttons does not
                // matter.
                std::sort(texts.begin(), texts.end());
                EXPECT_EQ(texts, (std::vector<QString>{QString::fromUtf8("Détails"), "Fermer"}));
            }
            QTest::mouseClick(findByText(dialogs[0], "Détails"), Qt::LeftButton);
            ASSERT_EQ(openErrorDialogs(m.window).size(), 2u);
            EXPECT_EQ(topDialog(m.window)->findChild<QLabel*>("errorMessage")->text(), "Status of the run");
            break;
        }
        // Start is refused exactly while the window is running.
        m.buttonImport->click();
        // One run means the click was refused; two are the first run and the one this click
        // launched.
        EXPECT_EQ(runs().size(), c.stillRunning ? 1u : 2u);
    }
}

TEST_F(ImportTest, ReportsFromTheRunThreadApplyInOrder)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    // Captures a copy of the run, so the thread never touches the list itself.
    auto report = [run = runs()[0]](const std::string& t, bool e, bool f) { run.report(t, e, f); };
    std::thread run([report] {
        report("Decompressing selected archive", false, false);
        for (int i = 1; i <= 200; ++i) report("Imported " + std::to_string(i) + " messages", false, false);
        report("refused 1", true, false);
        report("refused 2", true, false);
        report("Finished importing", false, true);
    });
    // No events are handled while this waits, so a callback that waited for the window's thread
    // would hang here. Reports may only be posted, and all 204 of them (1 + 200 + 2 + 1) are made
    // before the loop below starts handling events.
    run.join();
    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }));
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "Finished importing");
    EXPECT_FALSE(barRunning(m.barProgress));
    auto dialogs = openErrorDialogs(m.window);
    // One dialog for each refusal: the second neither replaces the first nor merges with it.
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_NE(dialogs[0]->findChild<QLabel*>("errorAdvice"), nullptr);
    // The later one on top.
    QTest::mouseClick(findByText(dialogs[1], "Détails"), Qt::LeftButton);
    EXPECT_EQ(topDialog(m.window)->findChild<QLabel*>("errorMessage")->text(), "refused 2");
}

TEST_F(ImportTest, StartStaysDisabledUntilTheCancelledRunsLastReport)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    EXPECT_FALSE(m.buttonImport->isEnabled());
    runs()[0].report("Processed total of 3 mails", false, false);
    drainEvents();
    // Fires the token and stops the bar at once, but this scripted run has not ended, just as a
    // real one may still be busy with a message.
    cancelRun(m.buttonCancel);
    EXPECT_TRUE(runs()[0].token->fired());
    EXPECT_FALSE(barRunning(m.barProgress));

    // The cancelled run finishes its message in progress: its reports still show,
    // and no second run can start beside it (both would unpack into one folder).
    runs()[0].report("Processed total of 4 mails", false, false);
    runs()[0].report("refused by the server", true, false);
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "refused by the server");
    EXPECT_EQ(openErrorDialogs(m.window).size(), 1u);
    EXPECT_FALSE(m.buttonImport->isEnabled());
    m.buttonImport->click();
    EXPECT_EQ(runs().size(), 1u);
    // The flag follows the run and not the bar: it stays set after the cancel, and that keeps a
    // second run out until the finished report below.
    EXPECT_TRUE(m.import->importationRunning);

    runs()[0].report("Import cancelled: 4 mails imported", false, true);
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "Import cancelled: 4 mails imported");
    EXPECT_TRUE(m.buttonImport->isEnabled());
    EXPECT_FALSE(m.import->importationRunning);
    m.buttonImport->click();
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_TRUE(barRunning(m.barProgress));
}

TEST_F(ImportTest, FinishedRunsLaterReportsAreIgnored)
{
    // Only the last report carries finished; anything after it must not restart the look.
    auto& m = buildScripted();
    m.buttonImport->click();
    runs()[0].report("Finished importing", false, true);
    // Sent before any event is handled, so the window meets it right behind the final report and
    // must still keep the earlier text.
    runs()[0].report("late", false, false);
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "Finished importing");
}

// An error alone does not end a run: the bar keeps moving and Start is refused. Even after the
// cancel, the second run has to wait for the finished report.
TEST_F(ImportTest, ErrorWithoutFinishedKeepsRunningUntilCancel)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    runs()[0].report("Failed to execute operation: Server Unavailable. 15", true, false);
    drainEvents();
    EXPECT_TRUE(barRunning(m.barProgress));
    m.buttonImport->click();
    EXPECT_EQ(runs().size(), 1u);
    cancelRun(m.buttonCancel);
    EXPECT_FALSE(barRunning(m.barProgress));
    runs()[0].report("Import cancelled: 0 mails imported", false, true);
    drainEvents();
    m.buttonImport->click();
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(ImportTest, ClosingDuringARunAsksFirst)
{
    struct Case {
        const char* name;
        const char* answer; // object name of the button pressed
        bool closes;
    } cases[] = {
        {"continue: the window and the run stay", "closeContinue", false},
        {"stop and quit: the run is cancelled and the window closes", "closeStop", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = buildScripted();
        m.buttonImport->click();
        // The list is not emptied between cases, so this turn's run is the last one: index 0 for
        // the first case, 1 for the second.
        const std::size_t run = runs().size() - 1;
        QString question;
        QStringList buttons;
        // Written out instead of using answerNextQuestion() because the button texts are wanted
        // too, and they have to be read before the click dismisses the box. Capturing by reference
        // works because the timer fires during close() or the drain after it, while these locals
        // still exist.
        QTimer::singleShot(0, [&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(top);
                if (!box || box->objectName() != "closeQuestion" || !box->isVisible()) continue;
                question = box->text();
                for (auto* b : box->buttons()) buttons << b->text();
                box->findChild<QPushButton*>(c.answer)->click();
            }
        });
        m.window->close();
        drainEvents();
        EXPECT_EQ(question, QString::fromUtf8("Une importation est en cours. L'arrêter et quitter ?"));
        EXPECT_TRUE(buttons.contains(QString::fromUtf8("Arrêter et quitter")));
        EXPECT_TRUE(buttons.contains(QStringLiteral("Continuer")));
        EXPECT_EQ(m.window->isVisible(), !c.closes);
        EXPECT_EQ(runs()[run].token->fired(), c.closes);
    }

    // With no run, closing asks nothing.
    auto& m = buildScripted();
    bool asked = false;
    // Should a box appear after all, it is rejected, so the test fails on the flag instead of
    // hanging in the box's event loop.
    QTimer::singleShot(0, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                asked = true;
                box->reject();
            }
    });
    m.window->close();
    // Without a question close() runs no event loop, so the timer fires here, while the flag it
    // refers to still exists.
    drainEvents();
    EXPECT_FALSE(asked);
    EXPECT_FALSE(m.window->isVisible());
}

TEST(ImportThread, DefaultLauncherRunsOnAnotherThreadAndEndsWithOneFinishedReport)
{
    // The real run (whatever this build's importMbox2Imap is) with nothing set
    // up fails, and must still end with exactly one finished report.
    importSettings().path.set("");
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> reports;
    std::thread::id runThread;
    auto token = std::make_shared<CancellationToken>();
    // The callback runs on the run's own thread, so the mutex guards everything it shares with
    // this one.
    launchImportThread(token, [&](const Report& r) {
        std::lock_guard lock(mu);
        runThread = std::this_thread::get_id();
        reports.emplace_back(r.text, r.isFinal());
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mu);
        // Waits for the run to be gone as well as for its final report. Only then can no further
        // report arrive, which settles the count below and means the callback no longer uses these
        // locals.
        return !reports.empty() && reports.back().second && importRunsAlive() == 0;
    }, 60000));
    std::lock_guard lock(mu);
    EXPECT_NE(runThread, std::this_thread::get_id());
    int finished = 0;
    // Adds the flags up as 0 or 1, so two final reports would give 2 and fail.
    for (auto& r : reports) finished += r.second;
    EXPECT_EQ(finished, 1);
}

} // namespace
} // namespace yantu::app::test
