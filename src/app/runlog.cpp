/*
 * Writes one text log for each run and limits how many old ones stay. RunLog::start makes the
 * folder, prunes it, picks an unused name and opens the file; report then adds one line for each
 * report it is given. When start gives nullptr the run has no log, so callers must check before
 * calling report. The folder mutex covers the override path alone, not the files.
 */
#include "app/runlog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <mutex>

#include "app/window.h"

namespace yantu::app {

namespace {

constexpr int kKeptLogs = 30;

std::mutex folderMu;
QString folderOverride;

const char* kindName(ReportKind kind)
{
    switch (kind) {
    case ReportKind::Progress: return "progress";
    case ReportKind::MessageStored: return "stored";
    case ReportKind::Error: return "error";
    case ReportKind::MessageRefused: return "refused";
    case ReportKind::Finished: return "finished";
    case ReportKind::Failed: return "failed";
    case ReportKind::Cancelled: return "cancelled";
    }
    return "report";
}

// Keeps the newest files only, room made for the one about to be written: a
// person who imports often does not collect logs for ever.
void prune(const QDir& dir)
{
    // The names start with the date, year first, so sorting by name puts the oldest days first.
    const QFileInfoList logs = dir.entryInfoList({QStringLiteral("import-*.log")}, QDir::Files, QDir::Name);
    // One less than kKeptLogs stays: with 30 logs one goes, with 32 three, with 29 none.
    for (qsizetype i = 0; i + kKeptLogs - 1 < logs.size(); ++i) QFile::remove(logs[i].absoluteFilePath());
}

} // namespace

QString runLogFolder()
{
    {
        std::lock_guard lock(folderMu);
        if (!folderOverride.isEmpty()) return folderOverride;
    }
    // GenericDataLocation is %LOCALAPPDATA% on Windows and ~/.local/share elsewhere:
    // the program's own name under it, whatever the executable is called.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/yantu-import/logs");
}

void useRunLogFolder(const QString& folder)
{
    std::lock_guard lock(folderMu);
    folderOverride = folder;
}

std::unique_ptr<RunLog> RunLog::start(const std::vector<std::string>& secrets)
{
    const QString folder = runLogFolder();
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        logError("Cannot create the log folder " + QDir::toNativeSeparators(folder).toStdString());
        return nullptr;
    }
    prune(dir);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    QString path = dir.filePath(QStringLiteral("import-%1.log").arg(stamp));
    // The stamp stops at seconds: a second run within the same one gets "-2", the next "-3".
    for (int n = 2; QFileInfo::exists(path); ++n) path = dir.filePath(QStringLiteral("import-%1-%2.log").arg(stamp).arg(n));
    std::string error;
    auto file = LogFile::open(path.toUtf8().toStdString(), LogLevel::Info, secrets, &error);
    if (!file) {
        logError("Cannot write the run's log: " + error);
        return nullptr;
    }
    file->write(LogLevel::Info, "yantu-import " + versionText().toStdString() + ": import started");
    // The constructor is private, out of make_unique's reach.
    return std::unique_ptr<RunLog>(new RunLog(QDir::toNativeSeparators(path), std::move(file)));
}

void RunLog::report(const Report& r)
{
    std::string line = std::string(kindName(r.kind)) + ": " + r.text;
    if (r.isFinal())
        line += " (imported " + std::to_string(r.imported) + ", already there " + std::to_string(r.skipped) +
                ", refused " + std::to_string(r.refused) + ", not tried " + std::to_string(r.notTried) + ")";
    // start makes no RunLog without an open file, so m_file needs no check here.
    m_file->write(r.isError() ? LogLevel::Error : LogLevel::Info, line);
}

} // namespace yantu::app
