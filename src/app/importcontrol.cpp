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
#include <utility>

#include "app/errordialog.h"
#include "app/expired.h"
#include "app/outcome.h"
#include "app/refuseddialog.h"
#include "app/runlog.h"
#include "app/summary.h"
#include "core/diagnosis.h"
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

namespace {
void launchImportThreadAtDepth(CancellationTokenPtr ctx, ProgressCallback cb, std::size_t pipeline)
{
    // The run's own copy, taken now on the event thread: later edits of the
    // window (or a sign-in) do not reach it.
    ImportOptions options;
    options.values = runSettingsFrom(importSettings());
    options.keepDates = importSettings().keepDates;
    options.includeDeleted = importSettings().includeDeleted;
    options.pipeline = pipeline;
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
} // namespace

void launchImportThread(CancellationTokenPtr ctx, ProgressCallback cb)
{
    launchImportThreadAtDepth(std::move(ctx), std::move(cb), imap::kAdaptiveDepth);
}

ImportLauncher importThreadLauncher(std::size_t pipeline)
{
    return [pipeline](CancellationTokenPtr ctx, ProgressCallback cb) {
        launchImportThreadAtDepth(std::move(ctx), std::move(cb), pipeline);
    };
}

namespace {
constexpr const char* kBarRunning = "yantuRunning";

// How often the window draws the run's figures at most while messages are
// stored one after the other; the status, a wait's countdown and the time
// left are drawn again at twice that by the run's timer.
constexpr std::chrono::milliseconds kRedrawEvery(125);

// The run's status text, its figures' line and its bar (when given), as they are now.
void drawRun(const ImportControl& control, QLabel* status, QLabel* figures, QProgressBar* bar);
} // namespace

void startBar(QProgressBar* bar)
{
    bar->setProperty(kBarRunning, true);
    bar->setTextVisible(false);
    bar->setRange(0, 0);
}

void showProgress(QProgressBar* bar, const RunFigures& figures)
{
    const auto share = figures.permille();
    if (!share || !barRunning(bar)) return;
    // In thousandths: the counts may pass what an int range holds.
    bar->setFormat(figures.barText());
    bar->setTextVisible(true);
    bar->setRange(0, 1000);
    bar->setValue(*share);
}

void endBar(QProgressBar* bar, const RunFigures& figures)
{
    bar->setProperty(kBarRunning, false);
    const auto share = figures.permille();
    if (!share) return stopBar(bar);
    bar->setFormat(figures.barText());
    bar->setTextVisible(true);
    bar->setRange(0, 1000);
    bar->setValue(*share);
}

void stopBar(QProgressBar* bar)
{
    bar->setProperty(kBarRunning, false);
    bar->setTextVisible(false);
    bar->setRange(0, 1);
    bar->setValue(0);
}

bool barRunning(const QProgressBar* bar) { return bar->property(kBarRunning).toBool(); }

namespace {
void drawRun(const ImportControl& control, QLabel* status, QLabel* figures, QProgressBar* bar)
{
    if (status) status->setText(control.lastStatus);
    if (!control.figures) return;
    if (figures) figures->setText(control.figures->progressLine());
    if (bar) showProgress(bar, *control.figures);
}
} // namespace

void showRunError(QWidget* w, const Report& report, const AdviceContext& context)
{
    // The advice from the report's facts; its whole English line under "Détails".
    const yantu::Error err(report.text);
    const Advice advice = frenchAdvice(failureOf(report), context);
    auto* details = new QLabel;
    details->setObjectName("errorAdvice");
    details->setTextFormat(Qt::RichText);
    details->setText(QStringLiteral("<p><b>%1</b></p><p>%2</p>").arg(advice.what.toHtmlEscaped(), advice.todo.toHtmlEscaped()));
    errorModalCallback(w, {details})(err);
}

ProgressCallback progressCallback(std::shared_ptr<ImportControl> control, std::uint64_t run, const RunWidgets& widgets,
                                  AdviceContext context)
{
    QPointer<QLabel> label(widgets.labelProgress);
    QPointer<QProgressBar> bar(widgets.barProgress);
    QPointer<QLabel> logLabel(widgets.labelLog);
    QPointer<QLabel> figuresLabel(widgets.labelFigures);
    QPointer<QWidget> window(widgets.window);
    return [control, run, label, bar, logLabel, figuresLabel, window, context](const Report& report) {
        auto apply = [control, run, label, bar, logLabel, figuresLabel, window, context, report] {
            if (!window) return;
            const QString text = QString::fromStdString(report.text);
            const bool current = control->currentRun == run;
            if (current) {
                if (control->runLog) control->runLog->report(report);
                if (report.message) control->refused.push_back(report.message);
                if (control->figures) control->figures->add(report);
                control->lastStatus = text;
                // A message stored right after another is drawn with the next
                // redraw: thousands of them a minute would have the window drawn
                // as often, taking the processor from the run.
                const auto now = std::chrono::steady_clock::now();
                const bool stored = report.kind == ReportKind::MessageStored;
                const bool soon = stored && control->lastWasStored && now - control->lastDrawn < kRedrawEvery;
                control->lastWasStored = stored;
                if (!soon || report.isFinal()) {
                    control->lastDrawn = now;
                    drawRun(*control, label, figuresLabel, report.isFinal() ? nullptr : bar.data());
                    if (report.isFinal() && figuresLabel) figuresLabel->clear();
                }
                if (report.isFinal()) {
                    if (control->tick) control->tick->stop();
                    control->currentRun = 0;
                    control->importationRunning = false;
                    if (bar && control->figures) endBar(bar, *control->figures);
                    control->lastLog = control->runLog ? control->runLog->path() : QString();
                    control->started.log = control->lastLog;
                    if (logLabel && control->runLog)
                        logLabel->setText(QStringLiteral("Journal de l'importation : %1").arg(control->runLog->path()));
                    control->runLog.reset();
                    if (control->runningChanged) control->runningChanged(false);
                }
            }
            if (!report.isError()) return;
            QWidget* host = window;
            // Refused messages share one dialog, however many there are.
            if (report.message) {
                refusedMessageDialog(host, report.message);
                return;
            }
            // Files of the archive left out are named on the results page.
            if (isLeftOutNote(report)) return;
            if (stopOf(report) == StopReason::SignInExpired) {
                signInExpiredDialog(host, text);
                return;
            }
            // A file of the archive that cannot be read goes to the same list,
            // apart from the server's refusals.
            if (!report.isFinal() && isArchiveProblem(failureOf(report).fact)) {
                if (current) control->archiveProblems.push_back(report.text);
                archiveProblemDialog(host, report.text);
                return;
            }
            AdviceContext said = context;
            said.somethingStored = outcomeOf(report) != Outcome::FailedBeforeStoring;
            showRunError(host, report, said);
        };
        // Always through the event queue, so reports apply in the order they were
        // made; posted to the application, which outlives every window.
        if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, apply, Qt::QueuedConnection);
    };
}

std::function<void()> importButtonCallback(QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                           QLineEdit* inputUsername, QLineEdit* inputPassword,
                                           QLineEdit* inputImapVirtroot, std::shared_ptr<ImportControl> control,
                                           RunWidgets widgets, ImportLauncher launch)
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
        control->runLog = RunLog::start({settings.password.get()});
        const AdviceContext context{importSettings().authMode.load(), inputServerAddress->text()};
        control->figures = std::make_shared<RunFigures>(RunFigures::Clock::now(), context);
        control->started = {QString::fromStdString(settings.path.get()),
                            QString::fromStdString(settings.serverAddress.get() + ":" + settings.serverPort.get()),
                            QString::fromStdString(settings.username.get()),
                            QString::fromStdString(settings.imapVirtroot.get()), QString()};
        control->refused.clear();
        control->archiveProblems.clear();
        if (widgets.labelLog) widgets.labelLog->clear();
        if (widgets.labelFigures) widgets.labelFigures->clear();
        if (!control->tick && widgets.labelFigures) {
            control->tick = new QTimer(widgets.labelFigures);
            control->tick->setInterval(kRedrawEvery * 2);
            QPointer<QLabel> statusLabel(widgets.labelProgress);
            QPointer<QLabel> figuresLabel(widgets.labelFigures);
            QPointer<QProgressBar> bar(widgets.barProgress);
            std::weak_ptr<ImportControl> weak = control;
            QObject::connect(control->tick, &QTimer::timeout, control->tick, [weak, statusLabel, figuresLabel, bar] {
                auto c = weak.lock();
                if (!c || c->currentRun == 0) return;
                c->lastDrawn = std::chrono::steady_clock::now();
                drawRun(*c, statusLabel, figuresLabel, bar);
            });
        }
        control->lastStatus.clear();
        control->lastWasStored = false;
        if (control->tick) control->tick->start();
        auto cb = progressCallback(control, run, widgets, context);

        control->importationRunning = true;
        widgets.buttonImport->setEnabled(false);
        if (control->runningChanged) control->runningChanged(true);
        startBar(widgets.barProgress);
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
