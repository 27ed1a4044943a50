#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <chrono>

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

// A run's log file: what passes its level, its own lines, a secret never in
// clear, and nothing once it is closed (the next run's file is another).
TEST(Log, FileTakesItsLevelAndMasksSecrets)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("yantu-logfile-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "run.log").string();
    setLogLevel(LogLevel::Debug); // as -debug does: the trace must still stay out of the file
    {
        std::string error;
        auto file = LogFile::open(path, LogLevel::Info, {"hunter2", ""}, &error);
        ASSERT_NE(file, nullptr) << error;
        logDebug("C: a001 LOGIN zoe hunter2");
        logInfo("Successfully connected");
        logError("server said: hunter2 is wrong hunter2");
        file->write(LogLevel::Info, "finished: Finished importing: 3 imported");
    }
    logInfo("after the run");
    setLogLevel(LogLevel::Info);

    std::string log;
    {
        // Closed before the removal: Windows does not remove an open file.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        log = text.str();
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(log.find("LOGIN"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_NE(log.find("info Successfully connected\n"), std::string::npos) << log;
    EXPECT_NE(log.find("error server said: *** is wrong ***\n"), std::string::npos) << log;
    EXPECT_NE(log.find("finished: Finished importing: 3 imported"), std::string::npos) << log;
    EXPECT_EQ(log.find("after the run"), std::string::npos) << log;
}
