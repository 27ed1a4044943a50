#include <gtest/gtest.h>

#include "core/log.h"

using namespace yantu;

TEST(Log, LevelFiltersEntries)
{
    LogCapture capture;
    setLogLevel(LogLevel::Info);
    logDebug("hidden");
    logInfo("shown");
    logError("bad");
    setLogLevel(LogLevel::Debug);
    logDebug("now shown");
    setLogLevel(LogLevel::Info);
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, "shown");
    EXPECT_EQ(entries[1].level, LogLevel::Error);
    EXPECT_EQ(entries[2].message, "now shown");
}
