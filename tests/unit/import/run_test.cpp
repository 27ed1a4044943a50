// The import run against a recording stand-in for the IMAP session: the order of
// reports, operations and log lines, cancellation and the logout rule. The same
// runs against a real Dovecot live in tests/integration/import.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <map>
#include <new>
#include <stdexcept>

#include "core/import/run.h"
#include "core/log.h"
#include "unit/import/test_archive.h"

using namespace yantu;
using yantu::testing::mboxOf;
using yantu::testing::TarEntry;
namespace fs = std::filesystem;

namespace {

// One report as "text", with " [error]" and " [finished]" marks.
std::string mark(const std::string& text, bool error, bool finished)
{
    return text + (error ? " [error]" : "") + (finished ? " [finished]" : "");
}

struct FakeServer {
    std::vector<std::string> calls; // "create X", "append X <subject line>", "close"
    std::function<void(const std::string&)> onReport;
    // A mailbox whose name contains this is refused; so is a message containing "REFUSE ME".
    std::string refusedMailbox = "Broken";

    ImportConnector connector(std::string* seenPassword = nullptr)
    {
        return [this, seenPassword](const ConnectSettings& s) -> Result<ImportSession> {
            if (seenPassword) *seenPassword = s.password;
            if (s.password == "wrong") return fail("imap: LOGIN failed: Authentication failed.");
            ImportSession session;
            session.createMailbox = [this](const std::string& name) -> Result<void> {
                calls.push_back("create " + name);
                if (name.find(refusedMailbox) != std::string::npos)
                    return fail("Failed to execute operation: Permission denied");
                return {};
            };
            session.appendToMailbox = [this](const std::string& name, MessageReader& m) -> Result<void> {
                std::string subject = m.bytes().substr(m.bytes().find("Subject: ") + 9);
                subject = subject.substr(0, subject.find('\r'));
                calls.push_back("append " + name + " " + subject);
                m.skip(m.remaining()); // as a real append consumes the reader
                if (m.bytes().find("REFUSE ME") != std::string::npos)
                    return fail("Failed to execute operation: Mail size is too large");
                return {};
            };
            session.close = [this] { calls.push_back("close"); };
            return session;
        };
    }
};

struct RunResult {
    std::vector<std::string> reports;
    std::vector<std::string> longtexts;
    std::vector<std::int64_t> imported;
};

class ImportRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                ("yantu-run-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Each archive its own name, so each unpacks into a directory of its own.
    std::string archive(const std::vector<TarEntry>& entries, std::string name = "")
    {
        if (name.empty()) name = "backup" + std::to_string(++m_archives) + ".tar.gz";
        auto file = m_dir / name;
        yantu::testing::writeTarGz(file, entries);
        return file.string();
    }

    RunResult run(const std::string& path, FakeServer& server, const std::string& virtroot = "",
                  CancellationTokenPtr token = nullptr, const std::string& password = "secret")
    {
        m_settings.path.set(path);
        m_settings.serverAddress.set("127.0.0.1");
        m_settings.serverPort.set("993");
        m_settings.username.set("user");
        m_settings.password.set(password);
        m_settings.imapVirtroot.set(virtroot);
        RunResult result;
        ImportOptions options;
        options.settings = &m_settings;
        options.connect = server.connector();
        importMbox2Imap(token ? token : std::make_shared<CancellationToken>(),
                        [&](const Report& r) {
                            result.reports.push_back(mark(r.text, r.isError(), r.isFinal()));
                            result.longtexts.push_back(r.details);
                            result.imported.push_back(r.imported);
                            if (server.onReport) server.onReport(r.text);
                        },
                        options);
        return result;
    }

    fs::path m_dir;
    int m_archives = 0;
    ImportSettings m_settings;
};

const std::string decompressing = "Decompressing selected archive";
const std::string decompressed = "Finished decompressing";
const std::string connected = "Successfully connected to IMAP server";
const std::string finished = "Finished importing [finished]";

} // namespace

TEST_F(ImportRun, ReportsEachStageMailboxAndMessage)
{
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        std::string virtroot;
        std::vector<std::string> reports;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no mbox file: only a file outside any .sbd directory",
         {{"Local/", ""}, {"Local/Inbox", mboxOf(2, "x")}},
         "",
         {decompressing, decompressed, connected, finished},
         {"close"}},
        {"empty mbox file",
         {{"Inbox", ""}},
         "",
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Imported 0 mails in \"Inbox\"",
          finished},
         {"create Inbox", "close"}},
        {"files of 3 and 2 messages, nested, under an import folder",
         {{"Inbox", mboxOf(3, "in")}, {"Inbox.sbd/", ""}, {"Inbox.sbd/Work", mboxOf(2, "work")}},
         "Archives",
         {decompressing, decompressed, connected, "Created \"Archives/Inbox\" mailbox", "Processed total of 1 mails",
          "Processed total of 2 mails", "Processed total of 3 mails", "Imported 3 mails in \"Archives/Inbox\"",
          "Created \"Archives/Inbox/Work\" mailbox", "Processed total of 4 mails", "Processed total of 5 mails",
          "Imported 2 mails in \"Archives/Inbox/Work\"", finished},
         {"create Archives/Inbox", "append Archives/Inbox in 1", "append Archives/Inbox in 2",
          "append Archives/Inbox in 3", "create Archives/Inbox/Work", "append Archives/Inbox/Work work 1",
          "append Archives/Inbox/Work work 2", "close"}},
        {"import folder of a single slash",
         {{"Sent", mboxOf(1, "s")}},
         "/",
         {decompressing, decompressed, connected, "Created \"/Sent\" mailbox", "Processed total of 1 mails",
          "Imported 1 mails in \"/Sent\"", finished},
         {"create /Sent", "append /Sent s 1", "close"}},
        {"a refused message is neither counted nor fatal",
         {{"Inbox", yantu::testing::mbox({{"one"}, {"two REFUSE ME"}, {"three"}})}},
         "",
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Processed total of 1 mails",
          "Error encountered while processing mails: Failed to execute operation: Mail size is too large [error]",
          "Processed total of 2 mails", "Imported 2 mails in \"Inbox\"", finished},
         {"create Inbox", "append Inbox one", "append Inbox two REFUSE ME", "append Inbox three", "close"}},
        {"a mailbox that cannot be created still receives its messages",
         {{"Broken", mboxOf(1, "b")}, {"Next", mboxOf(1, "n")}},
         "",
         {decompressing, decompressed, connected,
          "Error encountered while creating mailbox: Failed to execute operation: Permission denied [error]",
          "Processed total of 1 mails", "Imported 1 mails in \"Broken\"", "Created \"Next\" mailbox",
          "Processed total of 2 mails", "Imported 1 mails in \"Next\"", finished},
         {"create Broken", "append Broken b 1", "create Next", "append Next n 1", "close"}},
        {"a file that is not mbox fails alone",
         {{"A", "not an mbox\n"}, {"B", mboxOf(1, "b")}},
         "",
         {decompressing, decompressed, connected, "Created \"A\" mailbox",
          "Error encountered while processing mbox: invalid mbox format [error]", "Created \"B\" mailbox",
          "Processed total of 1 mails", "Imported 1 mails in \"B\"", finished},
         {"create A", "create B", "append B b 1", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        auto result = run(archive(c.entries), server, c.virtroot);
        EXPECT_EQ(result.reports, c.reports);
        EXPECT_EQ(server.calls, c.calls);
    }
}

TEST_F(ImportRun, StageFailuresEndTheRunWithoutLogout)
{
    struct Case {
        const char* name;
        std::string path;
        std::string password;
        std::vector<std::string> reports;
    };
    const std::string good = archive({{"Inbox", mboxOf(1, "x")}});
    const std::string missing = (m_dir / "missing.tar.gz").string();
    // backup.tgz names backup.tar.gz, which is not there.
    const std::string tgz = (m_dir / "other.tgz").string();
    yantu::testing::writeTarGz(tgz, {{"Inbox", mboxOf(1, "x")}});
    const Case cases[] = {
        {"wrong credentials", good, "wrong",
         {decompressing, decompressed,
          "Error encountered while connecting: imap: LOGIN failed: Authentication failed. [error] [finished]"}},
        {"missing archive", missing, "secret", {decompressing}},
        {"a .tgz selection looks for .tar.gz", tgz, "secret", {decompressing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        LogCapture log;
        auto result = run(c.path, server, "", nullptr, c.password);
        ASSERT_GE(result.reports.size(), c.reports.size());
        EXPECT_EQ(std::vector<std::string>(result.reports.begin(), result.reports.begin() + c.reports.size()),
                  c.reports);
        if (c.reports.size() == 1) {
            // Decompression failed: one final error report, the open error in it, nothing connected.
            ASSERT_EQ(result.reports.size(), 2u);
            EXPECT_TRUE(result.reports[1].starts_with("Error encountered while decompressing: "));
            EXPECT_TRUE(result.reports[1].ends_with(" [error] [finished]"));
            EXPECT_NE(result.reports[1].find(c.path.substr(0, c.path.size() - 4)), std::string::npos)
                << result.reports[1];
        } else {
            EXPECT_EQ(result.reports.size(), c.reports.size());
        }
        EXPECT_TRUE(server.calls.empty());
        // The error alone is logged, without the report's prefix.
        auto errors = log.messages(LogLevel::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_FALSE(errors[0].starts_with("Error encountered"));
        EXPECT_TRUE(result.reports.back().find(errors[0]) != std::string::npos);
    }
}

TEST_F(ImportRun, CancelEndsTheRunAfterTheMessageInProgress)
{
    const std::vector<std::string> head = {decompressing, decompressed, connected, "Created \"A\" mailbox",
                                           "Processed total of 1 mails", "Processed total of 2 mails",
                                           "Imported 2 mails in \"A\""};
    auto with = [&](std::vector<std::string> tail) {
        auto all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    struct Case {
        const char* name;
        std::string fireOn; // the report on which the token fires; empty: before the run
        bool cutOffAppend = false; // the token fires while "b 2" is being sent, which then fails
        std::vector<std::string> reports;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"after the first message of a long file: the rest of the file is left", "Processed total of 3 mails", false,
         with({"Created \"B\" mailbox", "Processed total of 3 mails", "Import cancelled: 3 mails imported [finished]"}),
         {"create A", "append A a 1", "append A a 2", "create B", "append B b 1"}},
        {"an append cut off by the cancel is neither counted nor reported as refused", "", true,
         with({"Created \"B\" mailbox", "Processed total of 3 mails", "Import cancelled: 3 mails imported [finished]"}),
         {"create A", "append A a 1", "append A a 2", "create B", "append B b 1", "append B b 2"}},
        {"between a mailbox and its file: the file is passed over", "Created \"B\" mailbox", false,
         with({"Created \"B\" mailbox", "Import cancelled: 2 mails imported [finished]"}),
         {"create A", "append A a 1", "append A a 2", "create B"}},
        {"before the run: unpacks, connects to nothing", "", false,
         {decompressing, decompressed, "Import cancelled: 0 mails imported [finished]"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // B is long: a cancel must not wait for the end of it.
        auto path = archive({{"A", mboxOf(2, "a")}, {"B", mboxOf(200, "b")}, {"C", mboxOf(1, "c")}});
        FakeServer server;
        auto token = std::make_shared<CancellationToken>();
        if (c.fireOn.empty() && !c.cutOffAppend) token->fire();
        server.onReport = [&](const std::string& text) {
            if (text == c.fireOn) token->fire();
        };
        ImportConnector inner = server.connector();
        ImportConnector connector = inner;
        if (c.cutOffAppend) {
            connector = [&](const ConnectSettings& s) -> Result<ImportSession> {
                auto session = inner(s);
                auto append = session->appendToMailbox;
                session->appendToMailbox = [&, append](const std::string& name, MessageReader& m) -> Result<void> {
                    auto r = append(name, m);
                    if (m.bytes().find("Subject: b 2\r\n") == std::string::npos) return r;
                    token->fire();
                    return fail("imap: cancelled");
                };
                return session;
            };
        }
        RunResult result;
        ImportOptions options;
        m_settings.path.set(path);
        options.settings = &m_settings;
        options.connect = connector;
        importMbox2Imap(token,
                        [&](const Report& r) {
                            result.reports.push_back(mark(r.text, r.isError(), r.isFinal()));
                            if (r.isFinal()) {
                                EXPECT_EQ(r.kind, ReportKind::Cancelled);
                                result.imported.push_back(r.imported);
                            }
                            if (server.onReport) server.onReport(r.text);
                        },
                        options);
        EXPECT_EQ(result.reports, c.reports);
        EXPECT_EQ(server.calls, c.calls);
        // The count that the last report carries is the appends the server accepted.
        const auto accepted = std::count_if(server.calls.begin(), server.calls.end(), [](const std::string& call) {
            return call.starts_with("append") && call.find("b 2") == std::string::npos;
        });
        EXPECT_EQ(result.imported, std::vector<std::int64_t>{accepted});
    }
}

TEST_F(ImportRun, ExceptionsInsideTheRunBecomeReports)
{
    auto path = archive({{"A", mboxOf(3, "a")}});
    struct Case {
        const char* name;
        std::function<void()> thrower; // called on the append of "a 2"
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {"any exception ends the run with an error report",
         [] { throw std::runtime_error("boom"); },
         {"Error encountered while importing: boom [error] [finished]"}},
        {"a message too large for memory is refused and the run goes on",
         [] { throw std::bad_alloc(); },
         {"Failed to execute operation: x [error]", "Processed total of 2 mails", "Imported 2 mails in \"A\"",
          finished}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        ImportConnector inner = server.connector();
        ImportOptions options;
        m_settings.path.set(path);
        options.settings = &m_settings;
        options.connect = [&](const ConnectSettings& s) -> Result<ImportSession> {
            auto session = inner(s);
            auto append = session->appendToMailbox;
            session->appendToMailbox = [&, append](const std::string& name, MessageReader& m) -> Result<void> {
                if (m.bytes().find("Subject: a 2\r\n") != std::string::npos) c.thrower();
                return append(name, m);
            };
            return session;
        };
        RunResult result;
        importMbox2Imap(std::make_shared<CancellationToken>(),
                        [&](const Report& r) { result.reports.push_back(mark(r.text, r.isError(), r.isFinal())); },
                        options);
        std::vector<std::string> expected = {decompressing, decompressed, connected, "Created \"A\" mailbox",
                                             "Processed total of 1 mails"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        // The refusal's text comes from the failed-message report: only its start is fixed here.
        ASSERT_EQ(result.reports.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (expected[i].starts_with("Failed to execute operation: x"))
                EXPECT_NE(result.reports[i].find("too large to be held in memory"), std::string::npos)
                    << result.reports[i];
            else
                EXPECT_EQ(result.reports[i], expected[i]);
        }
    }
}

TEST_F(ImportRun, LogsCreationsAppendsAndErrors)
{
    auto path = archive({{"Inbox", yantu::testing::mbox({{"ok"}, {"REFUSE ME"}})}});
    FakeServer server;
    LogCapture log;
    setLogLevel(LogLevel::Debug);
    auto result = run(path, server);
    setLogLevel(LogLevel::Info);
    std::vector<std::string> lines;
    for (const auto& e : log.entries()) lines.push_back((e.level == LogLevel::Error ? "E " : "D ") + e.message);
    // Sizes are of the CR LF form that is sent.
    const std::size_t okSize = yantu::testing::sentBytes({"ok"}).size();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "D Creating mailbox: Inbox");
    EXPECT_EQ(lines[1], "D Appending mail with Content-Length: " + std::to_string(okSize));
    EXPECT_TRUE(lines[2].starts_with("D Appending mail with Content-Length: "));
    EXPECT_EQ(lines[3], "E Failed to execute operation: Mail size is too large");
    // The refused message's report names it, parsed from its first byte again.
    EXPECT_NE(result.longtexts[5].find("- *Sujet :* REFUSE ME"), std::string::npos) << result.longtexts[5];
    EXPECT_NE(result.longtexts[5].find("- *Date :* 05 Mar 2015 09:07"), std::string::npos);
}

TEST_F(ImportRun, SameSelectionUnpacksIntoTheSameDirectoryAgain)
{
    auto path = archive({{"Inbox", mboxOf(1, "x")}}, "backup.old.tar.gz");
    for (int i = 0; i < 2; ++i) {
        FakeServer server;
        auto result = run(path, server);
        EXPECT_EQ(result.reports.back(), finished);
        EXPECT_TRUE(fs::is_regular_file(m_dir / "backup.old" / "Inbox"));
    }
    EXPECT_EQ(m_settings.path.get(), path); // the run changes no setting
}
