#pragma once
// Starting and cancelling an import run from the window, and showing its reports.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/window.h"
#include "core/cancel.h"
#include "core/progress.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace yantu::app {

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
};

// The indeterminate bar: animating while running, still otherwise.
void startBar(QProgressBar* bar);
void stopBar(QProgressBar* bar);
bool barRunning(const QProgressBar* bar);

// The report channel of run number `run`, callable from the run's thread. Each
// report is applied on w's thread, in order: status text, then (finished) flag,
// bar and start button, then (error) a dialog. The widgets are held weakly: a
// report that outlives the window changes nothing.
ProgressCallback progressCallback(std::shared_ptr<ImportControl> control, std::uint64_t run, QLabel* labelProgress,
                                  QProgressBar* barProgress, QPushButton* buttonImport, QWidget* w);

// Click of buttonImport: unless a run is active, copies the five entries into
// importSettings() (server and port trimmed, an empty port as 993), makes a new token, disables itself, starts the bar and
// launches the run.
std::function<void()> importButtonCallback(QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                           QLineEdit* inputUsername, QLineEdit* inputPassword,
                                           QLineEdit* inputImapVirtroot, std::shared_ptr<ImportControl> control,
                                           QLabel* labelProgress, QProgressBar* barProgress,
                                           QPushButton* buttonImport, QWidget* w, ImportLauncher launch);

// Click of buttonCancel: fires the current token and stops the bar. The start
// button comes back with the run's last report ("Import cancelled: ..."), well
// under a second later.
std::function<void()> cancelButtonCallback(std::shared_ptr<ImportControl> control, QProgressBar* barProgress);

// Waits, processing events, until every run started by launchImportThread has
// ended or `limit` has passed; true when none is left.
bool waitForImportRuns(std::chrono::milliseconds limit);

// How many runs started by launchImportThread are still going.
int importRunsAlive();

} // namespace yantu::app
