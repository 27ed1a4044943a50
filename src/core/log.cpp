#include "core/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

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
    return spdlog::level::info;
}

LogLevel fromSpd(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace: return LogLevel::Trace;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::critical: return LogLevel::Fatal;
    default: return LogLevel::Error;
    }
}

std::shared_ptr<spdlog::logger> makeLogger()
{
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("yantu", sink);
    logger->set_pattern("%Y/%m/%d %H:%M:%S %^%l%$ %v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

spdlog::logger& logger()
{
    static std::shared_ptr<spdlog::logger> instance = makeLogger();
    return *instance;
}

} // namespace

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(LogCapture* owner) : m_owner(owner) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        m_owner->record({fromSpd(msg.level), std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    LogCapture* m_owner;
};

void setLogLevel(LogLevel level) { logger().set_level(toSpd(level)); }
LogLevel logLevel() { return fromSpd(logger().level()); }

void logDebug(std::string_view message) { logger().log(spdlog::level::debug, "{}", message); }
void logInfo(std::string_view message) { logger().log(spdlog::level::info, "{}", message); }
void logError(std::string_view message) { logger().log(spdlog::level::err, "{}", message); }

void logFatal(std::string_view message)
{
    logger().log(spdlog::level::critical, "{}", message);
    logger().flush();
    std::exit(1);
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
