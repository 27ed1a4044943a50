#pragma once
// The process-wide leveled logger: one line per entry (time, level, message) on
// standard error. Tests capture entries with LogCapture.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace yantu {

enum class LogLevel { Trace, Debug, Info, Error, Fatal };

void setLogLevel(LogLevel level);
LogLevel logLevel();

void logDebug(std::string_view message);
void logInfo(std::string_view message);
void logError(std::string_view message);
// Writes the entry, then ends the process with status 1.
[[noreturn]] void logFatal(std::string_view message);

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
