/*
 * Sends log messages through one shared logger to up to three kinds of sink: standard error, a
 * run's log file, and captures held in memory. The logger and the first two sinks are made on
 * first use and kept, while a capture adds its sink and takes it out again. A LogFile only lends
 * its file to the shared file sink. It can also write a line straight to that sink, past the
 * logger and its level.
 */
#include "core/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/paths.h"

namespace yantu {

namespace {

spdlog::level::level_enum toSpd(LogLevel level)
{
    switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Fatal: return spdlog::level::critical;
    }
    // Reached only by a value outside the enumerators; there is no default label, so compilers can
    // warn about a level left out above.
    return spdlog::level::info;
}

LogLevel fromSpd(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace: return LogLevel::Trace;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::critical: return LogLevel::Fatal;
    // Takes in err, and also warn and off, which have no LogLevel of their own.
    default: return LogLevel::Error;
    }
}

// Standard error, less the error entries where those reach the user another way.
class StandardErrorSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Atomic because it is set without the sink's mutex while other threads may be logging.
    std::atomic<bool> showErrors{true};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // Only the error level is held back; fatal messages are critical and still appear.
        if (!showErrors && msg.level == spdlog::level::err) return;
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

std::shared_ptr<StandardErrorSink> standardErrorSink()
{
    // The logger and setErrorsOnStandardError need the same object, so it is kept here rather than
    // inside makeLogger.
    static auto sink = std::make_shared<StandardErrorSink>();
    return sink;
}

std::shared_ptr<spdlog::logger> makeLogger()
{
    auto sink = standardErrorSink();
    auto logger = std::make_shared<spdlog::logger>("yantu", sink);
    logger->set_pattern("%Y/%m/%d %H:%M:%S %^%l%$ %v");
    logger->set_level(spdlog::level::info);
    // Trace is the lowest level, so each message that passes the logger is flushed at once.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

spdlog::logger& logger()
{
    static std::shared_ptr<spdlog::logger> instance = makeLogger();
    return *instance;
}

} // namespace

void setErrorsOnStandardError(bool shown) { standardErrorSink()->showErrors = shown; }

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(LogCapture* owner) : m_owner(owner) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // The payload is a view that lasts only for this call, so its text is copied. It is the
        // bare message, without the time and level of the pattern.
        m_owner->record({fromSpd(msg.level), std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    // Not owned: ~LogCapture takes this sink out of the logger before the capture goes.
    LogCapture* m_owner;
};

void setLogLevel(LogLevel level) { logger().set_level(toSpd(level)); }
LogLevel logLevel() { return fromSpd(logger().level()); }

// The message is passed as an argument, never as the format, so braces in it are printed as they
// are.
void logDebug(std::string_view message) { logger().log(spdlog::level::debug, "{}", message); }
void logInfo(std::string_view message) { logger().log(spdlog::level::info, "{}", message); }
void logError(std::string_view message) { logger().log(spdlog::level::err, "{}", message); }

void logFatal(std::string_view message)
{
    logger().log(spdlog::level::critical, "{}", message);
    // Flushed before std::exit, which ends the whole process: callers can count on no return.
    logger().flush();
    std::exit(1);
}

// One sink for every run's file, added to the logger once: taking a sink out
// of the logger while another thread logs is not safe, switching its file is.
class FileLineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    FileLineSink() { set_pattern("%Y/%m/%d %H:%M:%S %l %v"); }

    // Starts writing to file (owned from now on); nullptr stops and closes.
    void use(std::FILE* file, std::vector<std::string> secrets, spdlog::level::level_enum minimum)
    {
        // The base class holds this same mutex around sink_it_, so a line is written wholly to the
        // old file or wholly to the new one.
        std::lock_guard lock(mutex_);
        if (m_file) std::fclose(m_file);
        m_file = file;
        // An empty string is found at every position, so the replacement loop in write() would
        // keep inserting stars without end.
        std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
        m_secrets = std::move(secrets);
        m_minimum = minimum;
    }

    // For lines that do not come through the logger. They skip the minimum level, and the lock is
    // taken here because the base class is not there to do it.
    void line(const spdlog::details::log_msg& msg)
    {
        std::lock_guard lock(mutex_);
        write(msg);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // The logger's own level has been applied by now, so m_minimum can only narrow what
        // reaches the file.
        if (msg.level >= m_minimum) write(msg);
    }
    void flush_() override
    {
        if (m_file) std::fflush(m_file);
    }

private:
    // The caller must hold mutex_. Secrets are replaced after formatting, in the complete line:
    // with the secret "abc", "pw=abc" becomes "pw=***" and the search resumes at 6, past the
    // stars, so a secret made of stars cannot match its own replacement.
    void write(const spdlog::details::log_msg& msg)
    {
        if (!m_file) return;
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string text(formatted.data(), formatted.size());
        for (const std::string& secret : m_secrets)
            for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
                text.replace(at, secret.size(), "***");
        std::fwrite(text.data(), 1, text.size(), m_file);
        std::fflush(m_file);
    }

    std::FILE* m_file = nullptr;
    std::vector<std::string> m_secrets;
    spdlog::level::level_enum m_minimum = spdlog::level::info;
};

namespace {
std::shared_ptr<FileLineSink> fileSink()
{
    // The initializer of a static runs once, even with several threads, so the sink joins the
    // logger a single time.
    static std::shared_ptr<FileLineSink> sink = [] {
        auto s = std::make_shared<FileLineSink>();
        logger().sinks().push_back(s);
        return s;
    }();
    return sink;
}
} // namespace

LogFile::LogFile(std::string path, std::shared_ptr<FileLineSink> sink) : m_path(std::move(path)), m_sink(std::move(sink)) {}

std::unique_ptr<LogFile> LogFile::open(const std::string& path, LogLevel minimum, std::vector<std::string> secrets,
                                       std::string* error)
{
    std::FILE* file = openFile(path, "ab");
    if (!file) {
        if (error) *error = "open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    auto sink = fileSink();
    // Closes the file in use before, if there was one: the sink is shared and writes to one file
    // at a time.
    sink->use(file, std::move(secrets), toSpd(minimum));
    return std::unique_ptr<LogFile>(new LogFile(path, std::move(sink)));
}

LogFile::~LogFile() { m_sink->use(nullptr, {}, spdlog::level::off); }

void LogFile::write(LogLevel level, std::string_view message)
{
    // Built by hand and given to the file sink alone, so it appears neither on standard error nor
    // in a capture.
    spdlog::details::log_msg msg(logger().name(), toSpd(level), spdlog::string_view_t(message.data(), message.size()));
    m_sink->line(msg);
}

namespace {
std::mutex captureMu;
std::shared_ptr<CaptureSink> captureSink;
} // namespace

LogCapture::LogCapture()
{
    std::lock_guard lock(captureMu);
    captureSink = std::make_shared<CaptureSink>(this);
    logger().sinks().push_back(captureSink);
}

LogCapture::~LogCapture()
{
    std::lock_guard lock(captureMu);
    auto& sinks = logger().sinks();
    // Found by pointer, so the other sinks keep their place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), captureSink), sinks.end());
    captureSink.reset();
}

void LogCapture::record(LogEntry entry)
{
    std::lock_guard lock(m_mu);
    m_entries.push_back(std::move(entry));
}

std::vector<LogEntry> LogCapture::entries() const
{
    // Returns a copy made under the lock, since other threads may add entries while the caller
    // reads.
    std::lock_guard lock(m_mu);
    return m_entries;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const
{
    std::lock_guard lock(m_mu);
    std::vector<std::string> out;
    for (const auto& e : m_entries)
        if (e.level == level) out.push_back(e.message);
    return out;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mu);
    m_entries.clear();
}

} // namespace yantu
