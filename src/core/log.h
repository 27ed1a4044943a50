#pragma once
// The process-wide leveled logger: one line per entry (time, level, message) on
// standard error. Tests capture entries with LogCapture.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace yantu {

enum class LogLevel { Trace, Debug, Info, Error, Fatal };

void setLogLevel(LogLevel level);
LogLevel logLevel();

// Whether error entries are written on standard error too (they are by
// default). The CLI says every error of a run once, through the run's reports:
// it keeps them off, so none is said twice. Log files and captures get them still.
void setErrorsOnStandardError(bool shown);

void logDebug(std::string_view message);
void logInfo(std::string_view message);
void logError(std::string_view message);
// Writes the entry, then ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);

class FileLineSink;

// While alive, every entry of `minimum` level or above (among those the
// logger's level lets through) is also written to a file, one line per entry
// as on standard error, flushed at once. Each text in `secrets` is written as
// "***" wherever it appears: a password must not reach a file by accident.
// One at a time: opening another ends the first one's writing.
class LogFile {
public:
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // Creates the file (UTF-8 path), or appends to it.
    static std::unique_ptr<LogFile> open(const std::string& path, LogLevel minimum,
                                         std::vector<std::string> secrets, std::string* error = nullptr);

    // A line for this file only, with the time and level like the others.
    void write(LogLevel level, std::string_view message);
    const std::string& path() const { return m_path; }

private:
    LogFile(std::string path, std::shared_ptr<FileLineSink> sink);
    std::string m_path;
    std::shared_ptr<FileLineSink> m_sink;
};

struct LogEntry {
    LogLevel level;
    std::string message;
};

// While alive, records every entry that passes the current level (in addition to
// standard error). For tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    std::vector<std::string> messages(LogLevel level) const;
    void clear();

private:
    friend class CaptureSink;
    void record(LogEntry entry);
    mutable std::mutex m_mu;
    std::vector<LogEntry> m_entries;
};

} // namespace yantu
