#pragma once
// A log file per run of the window, in the user's local application data
// (on Windows %LOCALAPPDATA%\yantu-import\logs): the run's reports and the
// program's log entries from info level up, never the IMAP trace, a password,
// a token or a message's content. The newest files are kept, the oldest go.
#include <memory>

#include <QString>

#include "core/log.h"
#include "core/progress.h"

namespace yantu::app {

// The folder of the run logs (created on demand).
QString runLogFolder();

// Points the run logs at a folder of the caller's (tests); empty: the default.
void useRunLogFolder(const QString& folder);

class RunLog {
public:
    // Opens a new file for a run; nullptr when it cannot be made (logged).
    // secrets are written as "***" wherever they would appear.
    static std::unique_ptr<RunLog> start(const std::vector<std::string>& secrets);

    // One report of the run: its kind and status text. The details of a refused
    // message (its sender, subject) stay out: they are the message's content.
    void report(const Report& r);

    // Native separators, for showing.
    QString path() const { return m_path; }

private:
    RunLog(QString path, std::unique_ptr<LogFile> file) : m_path(std::move(path)), m_file(std::move(file)) {}
    QString m_path;
    std::unique_ptr<LogFile> m_file;
};

} // namespace yantu::app
