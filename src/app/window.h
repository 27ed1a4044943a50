#pragma once
// The main window: its widget tree, its initial states, and the wiring of every
// button to its handler.
#include <cstddef>
#include <functional>
#include <memory>

#include <QString>

#include "app/signin.h"
#include "core/cancel.h"
#include "core/progress.h"

class QApplication;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QTreeWidget;
class QWidget;

namespace yantu::app {

struct ImportControl;
class StopQuestion;

// What the import folder holds until the person changes it: the archive's
// folders go below it, apart from the account's own mail.
inline constexpr const char* kDefaultImportFolder = "Archives importées";

// Starts an import run with its token and report channel, and returns without
// waiting for it. The default runs importMbox2Imap on a new thread.
using ImportLauncher = std::function<void(CancellationTokenPtr, ProgressCallback)>;

using GmailDriver = std::function<void(QApplication*, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                       QLineEdit* inputUsername, QLineEdit* inputPassword,
                                       std::function<void()> successcb, ErrorCallback errcb)>;
using OutlookDriver = std::function<void(QApplication*, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                         QLineEdit* inputPassword, std::function<void()> successcb,
                                         ErrorCallback errcb)>;

// Opens the chosen archive as the file dialog hands it over, and releases it at
// once: the run opens it again. An error names why it cannot be read.
using ArchiveOpener = std::function<yantu::Result<void>(const QString& path)>;

yantu::Result<void> openChosenArchive(const QString& path);
void launchImportThread(CancellationTokenPtr ctx, ProgressCallback cb);
// launchImportThread with at most `pipeline` APPENDs in flight (1: one at a
// time) instead of the depth that adapts to the link. The window has no such
// setting: the benchmarks use it for the window's one-at-a-time reference.
ImportLauncher importThreadLauncher(std::size_t pipeline);

// What the window calls out to; tests replace them.
struct AppHooks {
    ImportLauncher launchImport = launchImportThread;
    GmailDriver gmail = gmailButtonAction;
    OutlookDriver outlook = outlookButtonAction;
    ArchiveOpener openArchive = openChosenArchive;
};

// The widgets other parts of the window act on. The window owns them all.
struct MainWindow {
    QWidget* window = nullptr;
    QLabel* logo = nullptr;
    QLabel* labelPath = nullptr;
    QPushButton* buttonSelect = nullptr;
    QLineEdit* inputServerAddress = nullptr;
    QLineEdit* inputServerPort = nullptr;
    QLineEdit* inputUsername = nullptr;
    QLineEdit* inputPassword = nullptr;
    QToolButton* buttonReveal = nullptr; // the eye beside the password
    QLineEdit* inputImapVirtroot = nullptr;
    QCheckBox* checkKeepDates = nullptr;      // importSettings().keepDates
    QCheckBox* checkIncludeDeleted = nullptr; // importSettings().includeDeleted
    QCheckBox* checkCopyPerLabel = nullptr;   // importSettings().copyPerLabel
    QPushButton* buttonPlain = nullptr;
    QPushButton* buttonGmail = nullptr;
    QPushButton* buttonOutlook = nullptr;
    // The form's page, and the results' page shown once a run has ended.
    QStackedWidget* pages = nullptr;
    QWidget* formPage = nullptr;
    QWidget* resultsPage = nullptr;
    QLabel* labelOutcome = nullptr;          // how the run ended, one sentence in French
    QLabel* labelNextStep = nullptr;         // what to do now
    QLabel* labelOutcomeDetails = nullptr;   // the time taken, then the notes
    QTreeWidget* treeResults = nullptr;      // every folder by its whole name, with its figures
    QPushButton* buttonRefused = nullptr;    // "Messages refusés…": their list again
    QPushButton* buttonSaveReport = nullptr; // "Enregistrer le rapport"
    QPushButton* buttonNewImport = nullptr;  // back to the form
    QProgressBar* barProgress = nullptr;
    QLabel* labelFigures = nullptr;  // the run's figures in French, leading
    QLabel* labelProgress = nullptr; // the run's status text (English, as in the log), smaller beneath
    QLabel* labelLog = nullptr;      // the run log's path, once a run has ended
    QLabel* labelFormHint = nullptr; // the first thing the form still needs, in French
    QPushButton* buttonImport = nullptr;
    QPushButton* buttonCancel = nullptr;
    QLabel* version = nullptr;
    std::shared_ptr<ImportControl> import;
    StopQuestion* stopQuestion = nullptr; // asked by "Annuler", Escape and closing during a run
    // Takes an archive as the chooser does (native separators).
    std::function<void(const QString& path)> setArchive;
    // Enables the start button when the form is complete, names what is missing.
    std::function<void()> refreshForm;
    // The results of the run that ended, or (null) the form again.
    std::function<void(bool results)> showResults;

    MainWindow() = default;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    ~MainWindow();
};

// The version text shown at the bottom of the window (a build-time setting).
QString versionText();

// Builds the window "yantu-import" (not shown yet) with every handler bound.
std::unique_ptr<MainWindow> buildMainWindow(QApplication* app, AppHooks hooks);

// Sizes the window to its content, never larger than its screen's free area.
void fitToScreen(QWidget* window);

} // namespace yantu::app
