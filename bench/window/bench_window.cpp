// The window's import as a user runs it, timed: the real window (buildMainWindow,
// the default launcher and its import thread) on Qt's offscreen platform, its
// form filled in, the start button clicked, the event loop run until the run's
// last report has reached the window. Prints one line:
//
//   seconds=S imported=N skipped=N refused=N deleted=N not_tried=N total=N status=<status text>
//
// S runs from the click to the last report as the window applies it. Exit 0 only
// for a run that finished with every message handled and no error report.
//
//   bench_window -archive A.tar.gz -server H -port P -user U -password-file F [-folder F] [-pipeline N]
//
// -pipeline caps the APPENDs in flight (1: one at a time); without it the
// window's own adaptive depth, as users get it. The password is the file's first
// line and is never printed.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWidget>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/importcontrol.h"
#include "app/remembered.h"
#include "app/runlog.h"
#include "app/startup.h"
#include "app/window.h"
#include "core/flags.h"
#include "core/imap/client.h"
#include "core/log.h"
#include "core/progress.h"

namespace {

using namespace yantu;

struct Args {
    std::string archive, server, port, user, passwordFile, folder, pipeline;
};

// What the run told, kept from its thread for the event thread.
struct Outcome {
    std::mutex mu;
    std::optional<Report> last;
    bool sawError = false;
};

std::optional<std::string> readFirstLine(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int run(int argc, char** argv)
{
    Args a;
    FlagSet flags("bench_window");
    flags.stringFlag("archive", &a.archive, "the .tar.gz to import");
    flags.stringFlag("server", &a.server, "IMAP server");
    flags.stringFlag("port", &a.port, "IMAP port (TLS)");
    flags.stringFlag("user", &a.user, "user name");
    flags.stringFlag("password-file", &a.passwordFile, "file whose first line is the password");
    flags.stringFlag("folder", &a.folder, "import folder (the window's folder entry)");
    flags.stringFlag("pipeline", &a.pipeline, "APPENDs in flight at most (1: one at a time); default: adaptive");
    const auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.status != FlagSet::Status::Ok || a.archive.empty() || a.server.empty() || a.port.empty() ||
        a.user.empty() || a.passwordFile.empty()) {
        std::cerr << parsed.error << "\n" << flags.usage();
        return 2;
    }
    std::size_t depth = imap::kAdaptiveDepth;
    if (!a.pipeline.empty()) {
        const char* end = a.pipeline.data() + a.pipeline.size();
        auto [ptr, ec] = std::from_chars(a.pipeline.data(), end, depth);
        if (ec != std::errc() || ptr != end || depth < 1 || depth > imap::kMaxPipelineDepth) {
            std::cerr << "invalid -pipeline \"" << a.pipeline << "\": want 1 to " << imap::kMaxPipelineDepth << "\n";
            return 2;
        }
    }
    const auto password = readFirstLine(a.passwordFile);
    if (!password) {
        std::cerr << "cannot read a password from " << a.passwordFile << "\n";
        return 2;
    }

    // As the program starts, apart from the screen: Qt's offscreen platform unless told otherwise.
    setLogLevel(LogLevel::Info);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app::forceLightThemeStyle(app);
    // The remembered form and the run logs go to a folder of this run, not the user's.
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::cerr << "cannot make a temporary folder\n";
        return 1;
    }
    app::useSettingsFile(scratch.filePath(QStringLiteral("yantu-import.ini")));
    app::useRunLogFolder(scratch.filePath(QStringLiteral("logs")));

    auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    QElapsedTimer clock;
    double seconds = 0;
    app::AppHooks hooks;
    const app::ImportLauncher launch =
        depth == imap::kAdaptiveDepth ? app::ImportLauncher(app::launchImportThread) : app::importThreadLauncher(depth);
    // The window's own report channel, watched on the way: after the last report
    // has been posted to the window, the loop stops behind it.
    hooks.launchImport = [launch, outcome, &loop, &clock, &seconds](CancellationTokenPtr token, ProgressCallback cb) {
        launch(std::move(token), [cb, outcome, &loop, &clock, &seconds](const Report& r) {
            cb(r);
            {
                std::lock_guard lock(outcome->mu);
                if (r.isError()) outcome->sawError = true;
                if (r.isFinal()) outcome->last = r;
            }
            if (r.isFinal())
                QMetaObject::invokeMethod(
                    qApp,
                    [&loop, &clock, &seconds] {
                        seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
                        loop.quit();
                    },
                    Qt::QueuedConnection);
        });
    };

    auto window = app::buildMainWindow(&app, hooks);
    window->window->show();
    window->setArchive(QString::fromStdString(a.archive));
    window->inputServerAddress->setText(QString::fromStdString(a.server));
    window->inputServerPort->setText(QString::fromStdString(a.port));
    window->inputUsername->setText(QString::fromStdString(a.user));
    window->inputPassword->setText(QString::fromStdString(*password));
    // Without -folder, the window's own default (never the account's top level,
    // which would ask first).
    if (!a.folder.empty()) window->inputImapVirtroot->setText(QString::fromStdString(a.folder));
    QCoreApplication::processEvents();
    if (!window->buttonImport->isEnabled()) {
        std::cerr << "the start button is disabled: " << window->labelFormHint->text().toStdString() << "\n";
        return 1;
    }

    clock.start();
    window->buttonImport->click();
    loop.exec();
    // The run's thread ends just after its last report.
    if (!app::waitForImportRuns(std::chrono::seconds(30))) {
        std::cerr << "the import thread did not end\n";
        return 1;
    }

    std::lock_guard lock(outcome->mu);
    const Report& last = *outcome->last;
    std::printf("seconds=%.3f imported=%lld skipped=%lld refused=%lld deleted=%lld not_tried=%lld total=%lld status=%s\n",
                seconds, static_cast<long long>(last.imported), static_cast<long long>(last.skipped),
                static_cast<long long>(last.refused), static_cast<long long>(last.deleted),
                static_cast<long long>(last.notTried), static_cast<long long>(last.total.value_or(-1)),
                window->labelProgress->text().toStdString().c_str());
    std::fflush(stdout);
    const bool clean = last.kind == ReportKind::Finished && !outcome->sawError && last.refused == 0 &&
                       last.notTried == 0 && last.total && last.handled() == *last.total;
    return clean ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) { return run(argc, argv); }
