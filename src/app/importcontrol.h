#pragma once
// Starting and cancelling an import run from the window, and showing its reports.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/window.h"
#include "core/cancel.h"
#include "core/progress.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QWidget;

namespace yantu::app {

// The run state of the window. Only importationRunning is touched off the event
// thread; the token slot and the run numbers belong to the event thread.
struct ImportControl {
    std::atomic<bool> importationRunning{false};
    // The token of the last started run (a fresh one at start-up): start
    // replaces it, cancel fires it.
    CancellationTokenPtr token = std::make_shared<CancellationToken>();
    // Each launch gets a number; only the reports of currentRun drive the status
    // label, the flag and the bar (0: none, after a cancel or a finished report).
    std::uint64_t lastRun = 0;
    std::uint64_t currentRun = 0;
};

// The indeterminate bar: animating while running, still otherwise.
void startBar(QProgressBar* bar);
void stopBar(QProgressBar* bar);
bool barRunning(const QProgressBar* bar);

// The report channel of run number `run`, callable from the run's thread. Each
// report is applied on w's thread, in order: status text, then (finished) flag
// and bar, then (error) a dialog. Reports of a run that is no longer current
// change nothing but still open their error dialogs: a refused message is never
// dropped unseen.
ProgressCallback progressCallback(std::shared_ptr<ImportControl> control, std::uint64_t run, QLabel* labelProgress,
                                  QProgressBar* barProgress, QWidget* w);

// Click of buttonImport: unless a run is active, copies the five entries into
// importSettings(), makes a new token, starts the bar and launches the run.
std::function<void()> importButtonCallback(QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                           QLineEdit* inputUsername, QLineEdit* inputPassword,
                                           QLineEdit* inputImapVirtroot, std::shared_ptr<ImportControl> control,
                                           QLabel* labelProgress, QProgressBar* barProgress, QWidget* w,
                                           ImportLauncher launch);

// Click of buttonCancel: fires the current token and returns the window to idle.
std::function<void()> cancelButtonCallback(std::shared_ptr<ImportControl> control, QProgressBar* barProgress);

// How many runs started by launchImportThread are still going.
int importRunsAlive();

} // namespace yantu::app
