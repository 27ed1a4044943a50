#pragma once
// Starting and cancelling an import run from the window, and showing its reports.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/advice.h"
#include "app/summary.h"
#include "app/window.h"
#include "core/cancel.h"
#include "core/progress.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace yantu::app {

class RunLog;

// The run state of the window. Only importationRunning is touched off the event
// thread; the token slot and the run numbers belong to the event thread.
struct ImportControl {
    // Set by start, cleared only by the run's last report: after a cancel the
    // run still finishes its message in progress, and a second run must not
    // start beside it (both would unpack into the same folder).
    std::atomic<bool> importationRunning{false};
    // The token of the last started run (a fresh one at start-up): start
    // replaces it, cancel fires it.
    CancellationTokenPtr token = std::make_shared<CancellationToken>();
    // Each launch gets a number; only the reports of currentRun drive the status
    // label, the flag and the bar (0: none, after its last report).
    std::uint64_t lastRun = 0;
    std::uint64_t currentRun = 0;
    // Told on the event thread when a run starts (true) and when its last
    // report arrives (false): the window locks and unlocks its inputs.
    std::function<void(bool running)> runningChanged;
    // The log file of the current run, closed with its last report.
    std::shared_ptr<RunLog> runLog;
    // The last ended run's log file, for its report.
    QString lastLog;
    // The current run's figures, for its progress line and its results.
    std::shared_ptr<RunFigures> figures;
    // What the current run was started with, for its report: taken at the
    // start, so nothing chosen since changes it.
    RunFigures::Setting started;
    // The current run's refused messages and the archive's problems (its
    // English texts): their dialog opens again from the results.
    std::vector<std::shared_ptr<const RefusedMessage>> refused;
    std::vector<std::string> archiveProblems;
    // Redraws the status, the figures and the bar while a run goes: the time
    // left and a server's wait go on changing between reports, and a message
    // stored right after another is drawn only then.
    QPointer<QTimer> tick;
    QString lastStatus; // the current run's last status text
    std::chrono::steady_clock::time_point lastDrawn;
    bool lastWasStored = false;
};

// The widgets a run's reports act on. Held weakly by the report channel.
struct RunWidgets {
    QLabel* labelProgress = nullptr;
    QProgressBar* barProgress = nullptr;
    QPushButton* buttonImport = nullptr;
    QLabel* labelFigures = nullptr; // the run's figures, then its summary, in French
    QLabel* labelLog = nullptr;     // shows the run log's path once the run has ended
    QWidget* window = nullptr;
};

// The dialog for an error report: what happened and what to do in French
// (from the diagnosis of its error), the English text under "Détails".
void showRunError(QWidget* w, const Report& report, const AdviceContext& context);

// The bar of a run: animating until the messages are counted, then filling
// with the share done and its figures (showProgress); at the end still, showing
// the share done (full after a complete run: endBar); empty before any run.
void startBar(QProgressBar* bar);
void showProgress(QProgressBar* bar, const RunFigures& figures);
void endBar(QProgressBar* bar, const RunFigures& figures);
void stopBar(QProgressBar* bar);
bool barRunning(const QProgressBar* bar);

// The report channel of run number `run`, callable from the run's thread. Each
// report is applied on the event thread, in order: status text and run log,
// then (finished) flag, bar and runningChanged, then (error) a dialog; a
// refusal is kept for the results too, a note of files left out shows in the
// results only. The
// widgets are held weakly: a report that outlives the window changes nothing.
ProgressCallback progressCallback(std::shared_ptr<ImportControl> control, std::uint64_t run, const RunWidgets& widgets,
                                  AdviceContext context);

// Click of buttonImport: unless a run is active, copies the five entries into
// importSettings() (server and port trimmed, an empty port as 993), opens the
// run's log, makes a new token, tells runningChanged, starts the bar and
// launches the run.
std::function<void()> importButtonCallback(QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                           QLineEdit* inputUsername, QLineEdit* inputPassword,
                                           QLineEdit* inputImapVirtroot, std::shared_ptr<ImportControl> control,
                                           RunWidgets widgets, ImportLauncher launch);

// Stops the run, once asked (StopQuestion): fires the current token and stops
// the bar. The start button comes back with the run's last report ("Import
// cancelled: ..."), well under a second later.
std::function<void()> cancelButtonCallback(std::shared_ptr<ImportControl> control, QProgressBar* barProgress);

// Waits, processing events, until every run started by launchImportThread has
// ended or `limit` has passed; true when none is left.
bool waitForImportRuns(std::chrono::milliseconds limit);

// How many runs started by launchImportThread are still going.
int importRunsAlive();

} // namespace yantu::app
