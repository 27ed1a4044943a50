/*
 * Runs the import command on lists of arguments and checks its exit status and what it writes to
 * its two output streams. Each test goes through runCli, which hands back status, out and err
 * together, so a case is little more than its arguments. The runs end early, at the help text, a
 * usage error, an archive that does not exist or a -refused path, so no mail server is needed. The
 * log level outlives a run, and the test that raises it has to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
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

    // An empty list names no archive and two names are one too many; "-port" lacks its value. For
    // -pipeline, 0 and 65 sit just outside the range 1 to 64, and "4x" starts with a valid number,
    // so the whole value has to be read.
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
    // Put back before the assertions, since a failing ASSERT leaves the test at once and later
    // tests would run at the debug level.
    setLogLevel(LogLevel::Info);
    auto debug = capture.messages(LogLevel::Debug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "Debug mode enabled");
}

// A -refused file that could not be made is known before the password, the
// sign-in or the archive are looked at.
TEST(Cli, RefusedFileCheckedBeforeAnythingElse)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("yantu-cli-refused-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    std::ofstream(dir / "old.tar.gz") << "kept";
    struct Case {
        fs::path path;
        const char* reason;
    };
    std::vector<Case> cases = {
        {dir / "old.tar.gz", "the file exists already; name a new file"},
        {dir / "missing" / "new.tar.gz", "No such file or directory"},
    };
#ifndef _WIN32
    // The link's target does not exist, so a check that follows links would take the path for a
    // free name.
    fs::create_symlink(dir / "nowhere.tar.gz", dir / "link.tar.gz");
    cases.push_back({dir / "link.tar.gz", "it is a symbolic link, which is never followed"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = runCli({"-server", "127.0.0.1", "-port", "1", "-user", "u", "-refused", c.path.string(),
                         (dir / "no-such-archive.tar.gz").string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("invalid value \"" + c.path.string() + "\" for -refused: cannot write " +
                                      c.path.string() + ": " + c.reason + "\n"))
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The folder's content is compared too: a followed link would have left nowhere.tar.gz here,
    // and a created parent would show up as "missing".
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"old.tar.gz"};
#ifndef _WIN32
    // "link.tar.gz" sorts before "old.tar.gz", so it goes in front to match the sorted names.
    expected.insert(expected.begin(), "link.tar.gz");
#endif
    EXPECT_EQ(names, expected);
    fs::remove_all(dir);
}
