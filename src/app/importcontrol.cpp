#include "app/importcontrol.h"

#include <QLabel>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <exception>
#include <thread>

#include "app/errordialog.h"
#include "app/expired.h"
#include "core/import/run.h"
#include "core/settings.h"

namespace yantu::app {

namespace {
std::atomic<int> runsAlive{0};
}

int importRunsAlive() { return runsAlive.load(); }

bool waitForImportRuns(std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (runsAlive.load() > 0 && timer.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return runsAlive.load() == 0;
}

void launchImportThread(CancellationTokenPtr ctx, ProgressCallback cb)
{
    // The run's own copy, taken now on the event thread: later edits of the
    // window (or a sign-in) do not reach it.
    ImportOptions options;
    options.values = runSettingsFrom(importSettings());
    ++runsAlive;
    try {
        std::thread([ctx, cb, options]() mutable {
            {
                // Dropped here, so nothing of the run outlives the count.
                auto token = std::move(ctx);
                auto report = std::move(cb);
                importMbox2Imap(token, report, options);
            }
            --runsAlive;
        }).detach();
    } catch (const std::exception& e) {
        --runsAlive;
        cb(Report{ReportKind::Failed, std::string("Failed to start the import: ") + e.what()});
    }
}

void startBar(QProgressBar* bar) { bar->setRange(0, 0); }

void stopBar(QProgressBar* bar)
{
    bar->setRange(0, 1);
    bar->setValue(0);
}

bool barRunning(const QProgressBar* bar) { return bar->minimum() == 0 && bar->maximum() == 0; }

ProgressCallback progressCallback(std::shared_ptr<ImportControl> control, std::uint64_t run, QLabel* labelProgress,
                                  QProgressBar* barProgress, QPushButton* buttonImport, QWidget* w)
{
    QPointer<QLabel> label(labelProgress);
    QPointer<QProgressBar> bar(barProgress);
    QPointer<QPushButton> start(buttonImport);
    QPointer<QWidget> window(w);
    return [control, run, label, bar, start, window](const Report& report) {
        auto apply = [control, run, label, bar, start, window, text = QString::fromStdString(report.text),
                      longtext = QString::fromStdString(report.details), error = report.isError(),
                      finished = report.isFinal(), refused = report.message, expired = report.signInExpired] {
            if (!window) return;
            if (control->currentRun == run) {
                if (label) label->setText(text);
                if (finished) {
                    control->currentRun = 0;
                    control->importationRunning = false;
                    if (bar) stopBar(bar);
                    if (start) start->setEnabled(true);
                }
            }
            if (!error) return;
            QWidget* host = window;
            // Refused messages share one dialog, however many there are.
            if (refused) {
                refusedMessageDialog(host, refused);
                return;
            }
            if (expired) {
                signInExpiredDialog(host, text);
                return;
            }
            const yantu::Error err(text.toStdString());
            if (longtext.isEmpty()) {
                errorModalCallback(host, {})(err);
                return;
            }
            auto* details = new QLabel;
            details->setObjectName("errorDetails");
            details->setTextFormat(Qt::MarkdownText);
            details->setText(longtext);
            errorModalCallback(host, {details})(err);
        };
        // Always through the event queue, so reports apply in the order they were
        // made; posted to the application, which outlives every window.
        if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, apply, Qt::QueuedConnection);
    };
}

std::function<void()> importButtonCallback(QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                           QLineEdit* inputUsername, QLineEdit* inputPassword,
                                           QLineEdit* inputImapVirtroot, std::shared_ptr<ImportControl> control,
                                           QLabel* labelProgress, QProgressBar* barProgress,
                                           QPushButton* buttonImport, QWidget* w, ImportLauncher launch)
{
    return [=] {
        if (control->importationRunning) return;
        auto& settings = importSettings();
        // A blank around a server name or port is never meant, and would only
        // come back as a failed lookup or connection.
        settings.serverAddress.set(inputServerAddress->text().trimmed().toStdString());
        const QString port = inputServerPort->text().trimmed();
        settings.serverPort.set(port.isEmpty() ? std::string(defaultImapPort) : port.toStdString());
        settings.username.set(inputUsername->text().toStdString());
        settings.password.set(inputPassword->text().toStdString());
        settings.imapVirtroot.set(inputImapVirtroot->text().toStdString());

        auto token = std::make_shared<CancellationToken>();
        control->token = token;
        const std::uint64_t run = ++control->lastRun;
        control->currentRun = run;
        auto cb = progressCallback(control, run, labelProgress, barProgress, buttonImport, w);

        control->importationRunning = true;
        buttonImport->setEnabled(false);
        startBar(barProgress);
        launch(token, cb);
    };
}

std::function<void()> cancelButtonCallback(std::shared_ptr<ImportControl> control, QProgressBar* barProgress)
{
    return [control, barProgress] {
        control->token->fire();
        stopBar(barProgress);
    };
}

} // namespace yantu::app
