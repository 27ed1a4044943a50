#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"
#include "support/cli_run.h"
#include "core/log.h"

using namespace yantu;

namespace {

using Run = test::CliRun;

Run runCli(const std::vector<std::string>& args) { return test::runCliQuietly(args); }

} // namespace

TEST(Cli, UsageErrorsExitTwoAndHelpExitsZero)
{
    auto help = runCli({"-help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("-dry-run"), std::string::npos);
    EXPECT_NE(help.err.find("Enable debug logging"), std::string::npos);

    const std::vector<std::vector<std::string>> bad = {
        {"-nope", "a.tar.gz"}, {}, {"a.tar.gz", "b.tar.gz"}, {"-account", "yahoo", "a.tar.gz"}, {"-port"},
        {"-pipeline", "0", "a.tar.gz"}, {"-pipeline", "65", "a.tar.gz"}, {"-pipeline", "4x", "a.tar.gz"},
        {"-pipeline", "-1", "a.tar.gz"}};
    for (const auto& args : bad) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto r = runCli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Usage of yantu-import-cli:"), std::string::npos);
    }
    EXPECT_NE(runCli({"-nope", "a"}).err.find("flag provided but not defined: -nope"), std::string::npos);
    EXPECT_NE(runCli({"-pipeline", "0", "a"}).err.find("invalid value \"0\" for -pipeline: want a whole number from 1 to 64"),
              std::string::npos);
}

TEST(Cli, DebugSwitchLogsDebugMode)
{
    LogCapture capture;
    runCli({"-debug", "-dry-run", "/nonexistent/archive.tar.gz"});
    setLogLevel(LogLevel::Info);
    auto debug = capture.messages(LogLevel::Debug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "Debug mode enabled");
}
