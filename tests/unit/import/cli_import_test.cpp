// The CLI's import mode in-process: where the secret comes from, exit statuses,
// the JSON lines and the progress line. Imports into a real server are in
// tests/integration/import.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cli/progress_display.h"
#include "cli/secret.h"

using namespace yantu;
using namespace yantu::cli;
namespace fs = std::filesystem;

namespace {

// Runs the CLI's secret lookup, import command and progress display against in-memory streams and
// hooks, and checks what they return and print. Tests fill env and typed first, pass io to the
// code, then read out, err and prompts. Streams are declared before io because io is initialised
// with them. The hooks capture this, so an Io has to stay where it was built; a copy's hooks would
// still use the old object.
struct Io {
    std::ostringstream out, err;
    CliIo io{out, err};
    std::map<std::string, std::string> env;
    std::vector<std::string> prompts;
    std::optional<std::string> typed;

    Io()
    {
        // Reads the map, not the process environment, so a password set on the developer's machine
        // cannot decide a result. A variable set to "" is returned as a value; only a missing key
        // gives nullopt.
        io.getEnv = [this](const std::string& k) -> std::optional<std::string> {
            auto it = env.find(k);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        // Records the prompt before answering, so an attempt counts even when typed is nullopt and
        // nobody answers.
        io.readSecret = [this](const std::string& prompt) {
            prompts.push_back(prompt);
            return typed;
        };
        io.cancel = std::make_shared<CancellationToken>();
    }
};

} // namespace

TEST(CliSecret, FileThenEnvironmentThenPrompt)
{
    auto file = fs::temp_directory_path() / "yantu-cli-secret";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // findSecret reads it. Binary mode keeps the \r\n as written, which checks that the carriage
    // return does not end up in the secret.
    std::ofstream(file, std::ios::binary) << "from-file\r\nsecond line\n";
    struct Case {
        const char* name;
        std::string passwordFile;
        std::optional<std::string> env;
        std::optional<std::string> typed;
        bool mayPrompt;
        std::optional<std::string> want;
        int prompts;
    };
    // Lower-ranked sources stay filled in the first rows, so a wrong order would return a
    // different string. The prompt count also shows that no question is asked once a source has
    // answered.
    const Case cases[] = {
        {"file wins, first line only", file.string(), "from-env", "typed", true, "from-file", 0},
        {"environment next", "", "from-env", "typed", true, "from-env", 0},
        {"empty environment value is a value", "", "", "typed", true, "", 0},
        {"prompt last", "", std::nullopt, "typed", true, "typed", 1},
        {"no terminal to ask on", "", std::nullopt, std::nullopt, true, std::nullopt, 1},
        {"no prompt for an OAuth account", "", std::nullopt, "typed", false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Io io;
        if (c.env) io.env["YANTU_IMPORT_PASSWORD"] = *c.env;
        io.typed = c.typed;
        CliOptions opts;
        opts.passwordFile = c.passwordFile;
        // Two layers come back: the outer one tells whether the lookup worked, the inner one
        // whether it found a secret. Finding none is a success here, not an error.
        auto secret = findSecret(opts, io.io, c.mayPrompt);
        ASSERT_TRUE(secret.has_value());
        EXPECT_EQ(secret->has_value(), c.want.has_value());
        if (*secret && c.want) {
            EXPECT_EQ((*secret)->value, *c.want);
        }
        EXPECT_EQ(static_cast<int>(io.prompts.size()), c.prompts);
    }
    fs::remove(file);
}

TEST(CliImport, RefusesToStartWithoutServerOrSecret)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool envPassword;
        int status;
        std::string err;
    };
    // The rows expecting "missing" have the password set, so the absent option is the only reason
    // to refuse. The last row has it set too: an unreadable file is an error with status 1, not a
    // reason to fall back to the environment.
    const Case cases[] = {
        {"no server", {"-user", "u", "a.tar.gz"}, true, 2, "missing -server"},
        {"no secret anywhere", {"-server", "127.0.0.1", "a.tar.gz"}, false, 2, "no password"},
        {"token without the account's address", {"-account", "gmail", "a.tar.gz"}, true, 2, "missing -user"},
        {"unreadable password file",
         {"-server", "127.0.0.1", "-password-file", "/nonexistent/yantu/pw", "a.tar.gz"},
         true,
         1,
         "cannot read the password file: open /nonexistent/yantu/pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Io io;
        if (c.envPassword) io.env["YANTU_IMPORT_PASSWORD"] = "pw";
        EXPECT_EQ(runCli(c.args, io.io), c.status);
        EXPECT_NE(io.err.str().find(c.err), std::string::npos) << io.err.str();
        // Messages about a refused start belong on stderr; stdout stays empty for whoever parses
        // it.
        EXPECT_EQ(io.out.str(), "");
    }
}

TEST(CliImport, JsonLinesOfAFailedRun)
{
    Io io;
    io.env["YANTU_IMPORT_PASSWORD"] = "pw";
    int status = runCli({"-json", "-server", "127.0.0.1", "-port", "1", "/nonexistent/yantu/backup.tar.gz"}, io.io);
    EXPECT_EQ(status, 1);
    std::vector<nlohmann::json> lines;
    std::istringstream in(io.out.str());
    // parse throws on anything that is not JSON, so a stray plain line on stdout fails the test.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    // Compares the whole object, so an extra key fails as well, including a total before anything
    // has been counted.
    EXPECT_EQ(lines[0], (nlohmann::json{{"text", "Decompressing selected archive"},
                                        {"longtext", ""},
                                        {"error", false},
                                        {"finished", false},
                                        {"imported", 0},
                                        {"refused", 0},
                                        {"skipped", 0},
                                        {"deleted", 0}}));
    EXPECT_TRUE(lines[1]["text"].get<std::string>().starts_with("Error encountered while decompressing: "));
    EXPECT_EQ(lines[1]["error"], true);
    EXPECT_EQ(lines[1]["finished"], true);
}

TEST(CliProgress, PlainAndLiveModes)
{
    using namespace std::chrono;
    auto t = steady_clock::time_point{};
    // Holds t by reference: moving t forward is how the test lets time pass, which makes the rates
    // and the time left exact.
    auto clock = [&] { return t; };

    std::ostringstream out, err;
    ProgressDisplay plain(out, err, ProgressDisplay::Mode::Plain, clock);
    plain.report({ReportKind::Progress, "Created \"Inbox\" mailbox"});
    Report refused(ReportKind::MessageRefused, "Error encountered while processing mails: boom");
    refused.message = std::make_shared<const RefusedMessage>(
        RefusedMessage{"Zoé <z@x>", "b@y", "Salut", "05 Mar 2015 09:07", "boom", "", "Inbox", "", Error("boom")});
    plain.report(refused);
    EXPECT_EQ(out.str(), "Created \"Inbox\" mailbox\n");
    // The refused message's fields exactly as written, in English around them.
    EXPECT_EQ(err.str(), "Error encountered while processing mails: boom\nThe following message could not be "
                         "imported:\n- From: Zoé <z@x>\n- To: b@y\n- Subject: Salut\n- Date: 05 Mar 2015 09:07\n");
    EXPECT_TRUE(plain.sawError());

    // The figures come with the run's reports: the total from its count, the
    // counts, the mailbox; the bytes from its hooks.
    auto counted = [](ReportKind kind, std::string text, std::string mailbox, std::int64_t imported,
                      std::int64_t deleted) {
        Report r(kind, std::move(text));
        r.total = 4;
        r.totalBytes = 4'000'000;
        r.mailbox = std::move(mailbox);
        r.imported = imported;
        r.deleted = deleted;
        return r;
    };
    std::ostringstream liveOut, liveErr;
    ProgressDisplay live(liveOut, liveErr, ProgressDisplay::Mode::Live, clock);
    live.report(counted(ReportKind::Progress, "Created \"Archives/Inbox\" mailbox", "Archives/Inbox", 0, 0));
    t += seconds(2);
    // Adds this message's bytes before its report arrives. After 2 s that gives 1 of 4 messages
    // (25%, 0.5 msg/s) and 1.0 of 4.0 MB (0.50 MB/s); the remaining 3 MB take 6 s.
    live.message(1'000'000);
    live.report(counted(ReportKind::MessageStored, "Processed total of 1 mails", "Archives/Inbox", 1, 0));
    const std::string first = "Archives/Inbox  1/4 msgs (25%)  1.0/4.0 MB  0.5 msg/s  0.50 MB/s  0:06 left";
    EXPECT_EQ(live.liveLine(), first);
    EXPECT_NE(liveOut.str().find("\rArchives/Inbox  1/4 msgs (25%)"), std::string::npos);
    EXPECT_FALSE(live.sawError());
    // A report line first blanks the live line out; the live line comes back under it.
    live.report(counted(ReportKind::Progress, "Created \"Archives/Sent\" mailbox", "Archives/Inbox", 1, 0));
    // Clock, counts and mailbox have not changed since the last draw, so the line that comes back
    // equals first.
    EXPECT_TRUE(liveOut.str().ends_with("\r" + std::string(first.size(), ' ') + "\rCreated \"Archives/Sent\" mailbox\n\r" +
                                        first))
        << liveOut.str();
    // A shorter redraw blanks out what is left of the longer line before it; a
    // message left out (deleted) counts as done.
    t += seconds(2);
    live.message(1'000'000);
    live.report(counted(ReportKind::MessageStored, "Processed total of 2 mails", "B", 2, 1));
    // Two stored and one deleted make 3 of 4. Over 4 s that is 0.75 msg/s, shown as 0.8, and 0.50
    // MB/s. The time left follows the bytes: 2 MB at that rate is 4 s, while one message at 0.75
    // msg/s would take under 2 s.
    const std::string shorter = "B  3/4 msgs (75%)  2.0/4.0 MB  0.8 msg/s  0.50 MB/s  0:04 left";
    // The text is written twice: once padded with 13 spaces to cover the old tail, then again
    // after \r so that the cursor ends right behind it.
    EXPECT_TRUE(liveOut.str().ends_with("\r" + shorter + std::string(first.size() - shorter.size(), ' ') + "\r" +
                                        shorter))
        << liveOut.str();
    live.report(counted(ReportKind::Finished, "Finished importing", "B", 2, 1));
    // The last live line is kept and closed with a newline, so later terminal output starts on its
    // own line.
    EXPECT_TRUE(liveOut.str().ends_with("Finished importing\n" + shorter + "\n"))
        << liveOut.str();
}

// Scripts get the total on every line from the count on, and only then.
TEST(CliProgress, JsonLinesCarryTheTotalOnceCounted)
{
    std::ostringstream out, err;
    ProgressDisplay json(out, err, ProgressDisplay::Mode::Json);
    json.report({ReportKind::Progress, "Finished decompressing"});
    Report connected(ReportKind::Progress, "Successfully connected to IMAP server");
    connected.total = 5'000;
    json.report(connected);
    std::vector<nlohmann::json> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    // Before the count the key is absent rather than 0, so a script can tell "not counted yet"
    // from an empty archive.
    EXPECT_FALSE(lines[0].contains("total"));
    EXPECT_EQ(lines[1]["total"], 5'000);
}
