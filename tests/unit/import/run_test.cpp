// The import run against a recording stand-in for the IMAP session: the order of
// reports, operations and log lines, cancellation and the logout rule. The same
// runs against a real Dovecot live in tests/integration/import.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <new>
#include <optional>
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
    // Both marks can appear, in this order: an error that ends the run reads "text [error]
    // [finished]".
    return text + (error ? " [error]" : "") + (finished ? " [finished]" : "");
}

// Plays the server through the functions of an ImportSession and records what it was asked. The
// session's functions capture this object's address and share its state, so it must stay in place
// and outlive the run. Accepted messages go to held or are counted in lost; shortfalls,
// rereadMailbox and alreadyStored answer from those. The calls only grow, so the tests make a new
// server for each run.
struct FakeServer {
    std::vector<std::string> calls; // "create X", "append X <subject line>", "close"
    // Called by the test's own report callback with each report's text; tests use it to fire a
    // cancellation token at a chosen point of the run.
    std::function<void(const std::string&)> onReport;
    // A mailbox whose name contains this is refused; so is a message containing "REFUSE ME".
    std::string refusedMailbox = "Broken";
    Error refusal = Error("Failed to execute operation: Mail size is too large");
    // "mailbox subject" of the messages the server holds before the run, one entry per copy.
    std::multiset<std::string> existing;
    // "mailbox subject" of messages the server answers OK to, once, and does not keep.
    std::multiset<std::string> lose;
    std::map<std::string, std::int64_t> lost; // by mailbox

    std::multiset<std::string> held; // what the run stored and the server kept

    // The message must have a "Subject: " field: 9 is that label's length, and the value ends at
    // the CR of its line. It reads bytes(), not the reader's position, so it gives the same answer
    // after the message has been consumed.
    static std::string subjectOf(const MessageReader& m)
    {
        std::string subject = m.bytes().substr(m.bytes().find("Subject: ") + 9);
        return subject.substr(0, subject.find('\r'));
    }

    ImportConnector connector(std::string* seenPassword = nullptr)
    {
        return [this, seenPassword](const ConnectSettings& s) -> Result<ImportSession> {
            if (seenPassword) *seenPassword = s.password;
            // The one password that is turned down; no session exists then, so nothing, not even a
            // close, is recorded.
            if (s.password == "wrong") return fail("imap: LOGIN failed: Authentication failed.");
            ImportSession session;
            session.createMailbox = [this](const std::string& name) -> Result<void> {
                // Recorded before the answer is chosen, so a refused creation appears in calls as
                // well.
                calls.push_back("create " + name);
                if (name.find(refusedMailbox) != std::string::npos)
                    return fail("Failed to execute operation: Permission denied");
                return {};
            };
            session.queueAppend = answeredAtOnce([this](const std::string& name, MessageReader& m,
                                                        const std::optional<std::string>& date) -> Result<void> {
                // The date is added only if the run passes one. A one-digit day comes padded with
                // a space, so " 5-Mar-2015 08:07:33 +0000" is recorded as "append Inbox in 1 @
                // 5-Mar-2015 08:07:33 +0000".
                calls.push_back("append " + name + " " + subjectOf(m) + (date ? " @" + *date : ""));
                m.skip(m.remaining()); // as a real append consumes the reader
                if (m.bytes().find("REFUSE ME") != std::string::npos)
                    return fail(refusal);
                if (auto it = lose.find(name + " " + subjectOf(m)); it != lose.end()) {
                    // Erasing by iterator takes out one copy only. The message is therefore lost
                    // once, and a second sending of it falls through to held.
                    lose.erase(it);
                    ++lost[name];
                } else {
                    held.insert(name + " " + subjectOf(m));
                }
                return {};
            });
            // Answers in the order of the names given. Looking up a mailbox that lost nothing
            // creates its entry with 0, which is the right answer for it.
            session.shortfalls = [this](const std::vector<std::string>& names) -> Result<std::vector<std::int64_t>> {
                std::vector<std::int64_t> missing;
                for (const auto& name : names) missing.push_back(lost[name]);
                return missing;
            };
            // Replaces what is known of one mailbox by what the run really left there, so that
            // alreadyStored afterwards says no for exactly the messages that were accepted and
            // dropped. The space after the name keeps "Inbox" from matching the entries of
            // "Inbox/Work".
            session.rereadMailbox = [this](const std::string& name) -> Result<void> {
                calls.push_back("reread " + name);
                std::erase_if(existing, [&](const std::string& e) { return e.starts_with(name + " "); });
                for (const auto& h : held)
                    if (h.starts_with(name + " ")) existing.insert(h);
                return {};
            };
            // Uses up the copy it finds. With one "Inbox dup" on the server and two in the
            // archive, the first call says yes and the second no, so one message is sent.
            session.alreadyStored = [this](const std::string& name, const MessageReader& m) {
                auto it = existing.find(name + " " + subjectOf(m));
                if (it == existing.end()) return false;
                existing.erase(it);
                return true;
            };
            session.close = [this] { calls.push_back("close"); };
            return session;
        };
    }
};

// What one run reported, mostly as parallel lists with one entry per report, so the same index in
// reports, totals, handled and mailboxes speaks of the same moment. The exception is refusedBytes,
// which grows only for reports that carry a message and must not be indexed along with the others.
// The counts are running values: the last entry is the result of the whole run.
struct RunResult {
    std::vector<std::string> reports;
    std::vector<std::string> refusedSubjects; // per report: the refused message's subject and date, or empty
    std::vector<std::int64_t> imported;
    std::vector<std::int64_t> refused;
    std::vector<std::string> refusedBytes; // the messages the refused reports carry
    std::vector<std::optional<std::int64_t>> totals;
    std::vector<std::int64_t> handled;
    std::vector<std::string> mailboxes;
    std::shared_ptr<const RunSummary> summary; // the last report's
};

// Holds the archives and settings of one test. The test's name and a random number make the
// folder's name, so tests running side by side do not share one.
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
        // Numbered names never repeat within a test; a given name is used as it stands, extension
        // included.
        if (name.empty()) name = "backup" + std::to_string(++m_archives) + ".tar.gz";
        auto file = m_dir / name;
        yantu::testing::writeTarGz(file, entries);
        return file.string();
    }

    // Runs one import from start to end and collects its reports. Settings are written anew on
    // each call, so nothing of an earlier run's path or password remains; options keep only a
    // pointer to them. Without a token the run gets one that nobody fires. Tests that need other
    // options or a wrapped connector call importMbox2Imap themselves.
    RunResult run(const std::string &path, FakeServer &server, const std::string &virtroot = "",
                  CancellationTokenPtr token = nullptr, const std::string &password = "secret",
                  const UnpackOptions &unpack = {})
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
        options.unpack = unpack;
        options.keepDates = false; // the dates have a test of their own; the calls here name none
        importMbox2Imap(token ? token : std::make_shared<CancellationToken>(),
                        [&](const Report& r) {
                            result.reports.push_back(mark(r.text, r.isError(), r.isFinal()));
                            result.refusedSubjects.push_back(r.message ? r.message->subject + " @ " + r.message->date
                                                                       : std::string());
                            result.imported.push_back(r.imported);
                            result.refused.push_back(r.refused);
                            if (r.message) result.refusedBytes.push_back(r.message->bytes);
                            result.totals.push_back(r.total);
                            result.handled.push_back(r.handled());
                            result.mailboxes.push_back(r.mailbox);
                            if (r.isFinal()) result.summary = r.summary;
                            // Comes last, so the report is already recorded when the hook fires a
                            // token or looks at the folder.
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
// The closing line of a run with no other counts: skipped, deleted and not tried messages add
// parts of their own before the mark, so such rows spell the line out.
std::string finishedWith(int imported, int refused)
{
    return "Finished importing: " + std::to_string(imported) + " imported, " + std::to_string(refused) +
           " refused [finished]";
}

std::string slurpFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    // "Processed total" counts through the whole run while "Imported" counts one mailbox: files of
    // 3 and 2 messages give totals 1 to 5 but "Imported 3" and "Imported 2". A mailbox's name is
    // the import folder, then the path without ".sbd", so "Inbox.sbd/Work" under "Archives"
    // becomes "Archives/Inbox/Work". Refused messages do not advance the total: the third message
    // of that row is "Processed total of 2 mails".
    const Case cases[] = {
        {"empty mbox file",
         {{"Inbox", ""}},
         "",
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Imported 0 mails in \"Inbox\"",
          finishedWith(0, 0)},
         {"create Inbox", "close"}},
        {"files of 3 and 2 messages, nested, under an import folder",
         {{"Inbox", mboxOf(3, "in")}, {"Inbox.sbd/", ""}, {"Inbox.sbd/Work", mboxOf(2, "work")}},
         "Archives",
         {decompressing, decompressed, connected, "Created \"Archives/Inbox\" mailbox", "Processed total of 1 mails",
          "Processed total of 2 mails", "Processed total of 3 mails", "Imported 3 mails in \"Archives/Inbox\"",
          "Created \"Archives/Inbox/Work\" mailbox", "Processed total of 4 mails", "Processed total of 5 mails",
          "Imported 2 mails in \"Archives/Inbox/Work\"", finishedWith(5, 0)},
         {"create Archives/Inbox", "append Archives/Inbox in 1", "append Archives/Inbox in 2",
          "append Archives/Inbox in 3", "create Archives/Inbox/Work", "append Archives/Inbox/Work work 1",
          "append Archives/Inbox/Work work 2", "close"}},
        {"import folder of a single slash",
         {{"Sent", mboxOf(1, "s")}},
         "/",
         {decompressing, decompressed, connected, "Created \"/Sent\" mailbox", "Processed total of 1 mails",
          "Imported 1 mails in \"/Sent\"", finishedWith(1, 0)},
         {"create /Sent", "append /Sent s 1", "close"}},
        {"a refused message is neither counted nor fatal",
         {{"Inbox", yantu::testing::mbox({{"one"}, {"two REFUSE ME"}, {"three"}})}},
         "",
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Processed total of 1 mails",
          "Error encountered while processing mails: Failed to execute operation: Mail size is too large [error]",
          "Processed total of 2 mails", "Imported 2 mails in \"Inbox\"", finishedWith(2, 1)},
         {"create Inbox", "append Inbox one", "append Inbox two REFUSE ME", "append Inbox three", "close"}},
        // Its messages would only be refused one by one: they are not imported, and said so.
        {"a mailbox that cannot be created receives nothing",
         {{"Broken", mboxOf(2, "b")}, {"Next", mboxOf(1, "n")}},
         "",
         {decompressing, decompressed, connected,
          "Error encountered while creating mailbox: Failed to execute operation: Permission denied [error]",
          "Not imported: 2 mails of \"Broken\", a mailbox that could not be created [error]",
          "Created \"Next\" mailbox", "Processed total of 1 mails", "Imported 1 mails in \"Next\"",
          "Finished importing: 1 imported, 0 refused, 2 not tried [finished]"},
         {"create Broken", "create Next", "append Next n 1", "close"}},
        {"a file that is not mbox creates no mailbox and is named at the end",
         {{"A", "not an mbox\n"}, {"B", mboxOf(1, "b")}, {"B.msf", "an index\n"}},
         "",
         {decompressing, decompressed, connected, "Created \"B\" mailbox", "Processed total of 1 mails",
          "Imported 1 mails in \"B\"", "Not imported: 1 file that is not an mbox file: A [error]",
          finishedWith(1, 0)},
         {"create B", "append B b 1", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        auto result = run(archive(c.entries), server, c.virtroot);
        EXPECT_EQ(result.reports, c.reports);
        EXPECT_EQ(server.calls, c.calls);
    }
}

TEST_F(ImportRun, SkipsWhatTheServerHoldsAndKeepsDatesOnRequest)
{
    struct Case {
        const char* name;
        std::string mbox;
        // Written as "mailbox subject", the key alreadyStored looks up. "Other in 2" in the first
        // row shows that a copy in another mailbox does not count: "in 2" is still sent to Inbox.
        std::multiset<std::string> existing;
        bool skipExisting;
        bool keepDates;
        std::vector<std::string> reports;
        std::vector<std::string> calls;
        std::int64_t skipped;
    };
    using yantu::testing::mbox;
    // Skipped and left out messages are reported once per mailbox, just before its "Imported"
    // line, and not one by one. Neither reaches the server, so calls show only the messages sent,
    // and a message left out as deleted is not part of the skipped count.
    const Case cases[] = {
        {"copies on the server are not sent again",
         mboxOf(3, "in"),
         {"Inbox in 1", "Inbox in 3", "Other in 2"},
         true,
         false,
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Processed total of 1 mails",
          "Skipped 2 mails already in \"Inbox\"", "Imported 1 mails in \"Inbox\"",
          "Finished importing: 1 imported, 0 refused, 2 skipped [finished]"},
         {"create Inbox", "append Inbox in 2", "close"},
         2},
        {"one copy there, two in the archive: one is sent",
         mbox({{"dup"}, {"dup"}}),
         {"Inbox dup"},
         true,
         false,
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Processed total of 1 mails",
          "Skipped 1 mails already in \"Inbox\"", "Imported 1 mails in \"Inbox\"",
          "Finished importing: 1 imported, 0 refused, 1 skipped [finished]"},
         {"create Inbox", "append Inbox dup", "close"},
         1},
        {"switched off, everything is sent",
         mboxOf(2, "in"),
         {"Inbox in 1"},
         false,
         false,
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Processed total of 1 mails",
          "Processed total of 2 mails", "Imported 2 mails in \"Inbox\"", finishedWith(2, 0)},
         {"create Inbox", "append Inbox in 1", "append Inbox in 2", "close"},
         0},
        {"deleted in the mail program: left out, said per mailbox and counted",
         mbox({{"kept"}, {"gone", "Hello.\n", "X-Mozilla-Status: 0009\n"}}),
         {},
         true,
         false,
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Processed total of 1 mails",
          "Left out 1 messages deleted in the mail program from \"Inbox\"", "Imported 1 mails in \"Inbox\"",
          "Finished importing: 1 imported, 0 refused, 1 deleted left out [finished]"},
         {"create Inbox", "append Inbox kept", "close"},
         0},
        {"original dates: the Date field's instant, written in UTC",
         mboxOf(1, "in"),
         {},
         true,
         true,
         {decompressing, decompressed, connected, "Created \"Inbox\" mailbox", "Processed total of 1 mails",
          "Imported 1 mails in \"Inbox\"", finishedWith(1, 0)},
         {"create Inbox", "append Inbox in 1 @ 5-Mar-2015 08:07:33 +0000", "close"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.existing = c.existing;
        // Only the path is set: the fake connector looks at nothing but the password. The options
        // are built here because run() switches the dates off and leaves skipExisting at its
        // default.
        m_settings.path.set(archive({{"Inbox", c.mbox}}));
        ImportOptions options;
        options.settings = &m_settings;
        options.connect = server.connector();
        options.skipExisting = c.skipExisting;
        options.keepDates = c.keepDates;
        std::vector<std::string> reports;
        // Starts at a value no row expects, so a run without any report fails. Each report
        // overwrites it, which leaves the last one's count.
        std::int64_t skipped = -1;
        importMbox2Imap(std::make_shared<CancellationToken>(),
                        [&](const Report& r) {
                            reports.push_back(mark(r.text, r.isError(), r.isFinal()));
                            skipped = r.skipped;
                        },
                        options);
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(server.calls, c.calls);
        EXPECT_EQ(skipped, c.skipped) << "the last report's count";
    }
}

// The total is counted before connecting, so every report from the sign-in on
// carries it, and every message counted ends up in one of the counts by the end,
// whatever became of it.
TEST_F(ImportRun, TheTotalIsKnownFromTheStartAndEveryMessageIsAccountedFor)
{
    using yantu::testing::mbox;
    const Error overquota = Error("Failed to execute operation: [OVERQUOTA] Quota exceeded", ErrorKind::Final,
                                  ErrorScope::Account)
                                .setCode("OVERQUOTA");
    // One message for each fate: "kept" and "quoted" are imported, "gone" is left out as deleted,
    // "there" is already on the server and the last is refused. With the 2 messages of
    // "Inbox/Work" that makes the total of 7. The ">From " line in the quoted message must not be
    // counted as the start of another one.
    const std::string mixed = mbox({{"kept"},
                                    {"gone", "Hello.\n", "X-Mozilla-Status: 0009\n"},
                                    {"quoted", "As you wrote:\n>From the start it was clear.\n\nBye.\n"},
                                    {"there"},
                                    {"two REFUSE ME"}});
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        // Without a value the server keeps its default refusal, which turns down one message and
        // lets the run go on.
        std::optional<Error> refusal;
        std::int64_t total;
        // Compared as the start of the last report, so text that follows it would not fail the
        // row.
        std::string last;
        // The last report's account, per mbox file: "name imported skipped refused deleted notImported notTried".
        std::vector<std::string> perMailbox;
        std::vector<std::string> passedOver = {};
    } cases[] = {
        {"deleted, quoted \"From \", on the server, refused, in nested files",
         {{"Inbox", mixed}, {"Inbox.sbd/", ""}, {"Inbox.sbd/Work", mboxOf(2, "w")}, {"Empty", ""},
          {"Stray/", ""}, {"Stray/notes", "not mail"}},
         std::nullopt,
         7,
         "Finished importing: 4 imported, 1 refused, 1 skipped, 1 deleted left out [finished]",
         {"Empty 0 0 0 0 0 0", "Inbox 2 1 1 1 0 0", "Inbox/Work 2 0 0 0 0 0"},
         {"Stray/notes"}},
        {"a mailbox that cannot be created",
         {{"Broken", mboxOf(2, "b")}, {"Next", mboxOf(1, "n")}},
         std::nullopt,
         3,
         "Finished importing: 1 imported, 0 refused, 2 not tried [finished]",
         {"Broken 0 0 0 0 2 0", "Next 1 0 0 0 0 0"}},
        {"a full mailbox stops the run",
         {{"A", mbox({{"one"}, {"two REFUSE ME"}, {"three"}})}, {"B", mboxOf(2, "b")}},
         overquota,
         5,
         "Import stopped: the mailbox is full (" + overquota.message() +
             "): 1 imported, 1 refused, 3 not tried [error] [finished]",
         {"A 1 0 1 0 0 1", "B 0 0 0 0 0 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        // Set for each row, but only the first has a message "there" in Inbox; the others are not
        // touched by it.
        server.existing = {"Inbox there"};
        if (c.refusal) server.refusal = *c.refusal;
        const RunResult r = run(archive(c.entries), server);
        // The checks below read entries 0 and 1 and loop from 2, so fewer reports must stop the
        // row here.
        ASSERT_GE(r.reports.size(), 3u);
        EXPECT_EQ(r.reports.back().substr(0, c.last.size()), c.last);
        // Unpacking comes before the count.
        EXPECT_EQ(r.totals[0], std::nullopt);
        EXPECT_EQ(r.totals[1], std::nullopt);
        // From the connection report on the total is fixed and the handled count may only approach
        // it. A message counted twice would push handled over the total.
        for (std::size_t i = 2; i < r.reports.size(); ++i) {
            EXPECT_EQ(r.totals[i], c.total) << r.reports[i];
            EXPECT_LE(r.handled[i], c.total) << r.reports[i];
            // A mailbox's creation is reported with it as the current one.
            if (r.reports[i].starts_with("Created \"")) {
                EXPECT_EQ(r.reports[i], "Created \"" + r.mailboxes[i] + "\" mailbox");
            }
        }
        // Equal at the end even for a run that stops early: in the last row 1 imported, 1 refused
        // and 3 not tried make 5. Messages of a mailbox that could not be created count as handled
        // too.
        EXPECT_EQ(r.handled.back(), c.total);
        // The same account, mailbox by mailbox, for the window's summary.
        ASSERT_TRUE(r.summary);
        std::vector<std::string> perMailbox;
        // The closing text says "not tried" for two different tallies. The 2 messages of "Broken"
        // stand under notImported, as their mailbox failed, while the 1 left in "A" and the 2 of
        // "B" stand under notTried, as the run stopped before them.
        for (const MailboxTally& t : r.summary->mailboxes)
            perMailbox.push_back(t.mailbox + " " + std::to_string(t.imported) + " " + std::to_string(t.skipped) + " " +
                                 std::to_string(t.refused) + " " + std::to_string(t.deleted) + " " +
                                 std::to_string(t.notImported) + " " + std::to_string(t.notTried));
        EXPECT_EQ(perMailbox, c.perMailbox);
        std::vector<std::string> passedOver;
        // Turns the platform's separators into "/", so one expected value fits Windows too.
        for (const std::string& f : r.summary->passedOver) passedOver.push_back(fs::path(f).generic_string());
        EXPECT_EQ(passedOver, c.passedOver);
    }
}

TEST_F(ImportRun, StageFailuresEndTheRunWithoutLogout)
{
    struct Case {
        const char* name;
        std::string path;
        std::string password;
        // For the missing archive only the first report is listed, because the text of the open
        // error is not fixed; the row is recognised below by its list having one entry.
        std::vector<std::string> reports;
    };
    const std::string good = archive({{"Inbox", mboxOf(1, "x")}});
    const std::string missing = (m_dir / "missing.tar.gz").string();
    const Case cases[] = {
        {"wrong credentials",
         good,
         "wrong",
         {decompressing, decompressed,
          "Error encountered while connecting: imap: LOGIN failed: Authentication failed. [error] [finished]"}},
        {"missing archive", missing, "secret", {decompressing}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        LogCapture log;
        auto result = run(c.path, server, "", nullptr, c.password);
        // Must hold before the range below is built, which would otherwise run past the end of the
        // reports.
        ASSERT_GE(result.reports.size(), c.reports.size());
        EXPECT_EQ(std::vector<std::string>(result.reports.begin(), result.reports.begin() + c.reports.size()),
                  c.reports);
        if (c.reports.size() == 1) {
            // Decompression failed: one final error report, the open error in it, nothing connected.
            ASSERT_EQ(result.reports.size(), 2u);
            EXPECT_TRUE(result.reports[1].starts_with("Error encountered while decompressing: "));
            EXPECT_TRUE(result.reports[1].ends_with(" [error] [finished]"));
            EXPECT_NE(result.reports[1].find(c.path), std::string::npos) << result.reports[1];
        } else {
            EXPECT_EQ(result.reports.size(), c.reports.size());
        }
        // Not even a "close": neither row ever gets a session, so there is nothing to log out of.
        EXPECT_TRUE(server.calls.empty());
        // The error alone is logged, without the report's prefix.
        auto errors = log.messages(LogLevel::Error);
        // One failure gives one log entry. The last report must contain that entry's text, with
        // the stage's prefix added only in the report.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_FALSE(errors[0].starts_with("Error encountered"));
        EXPECT_TRUE(result.reports.back().find(errors[0]) != std::string::npos);
    }
}

TEST_F(ImportRun, CancelEndsTheRunAfterTheMessageInProgress)
{
    // Mailbox "A" is finished before anything is cancelled in all rows but the last, so its
    // reports are shared; with() appends the part in which a row differs.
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
    // A cancelled run does not log out, so no list of calls ends in "close", and the mailbox in
    // progress gets no "Imported" line. The count in the last report covers the whole run: 2
    // messages of "A" and 1 of "B" give 3.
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
        // Two rows leave fireOn empty; the flag tells the one cancelled before the run from the
        // one whose token fires during an append.
        if (c.fireOn.empty() && !c.cutOffAppend) token->fire();
        server.onReport = [&](const std::string& text) {
            if (text == c.fireOn) token->fire();
        };
        // The wrapper assigned to connector below calls inner. It needs this separate copy:
        // calling connector from there would call the wrapper itself without end.
        ImportConnector inner = server.connector();
        ImportConnector connector = inner;
        if (c.cutOffAppend) {
            connector = [&](const ConnectSettings& s) -> Result<ImportSession> {
                auto session = inner(s);
                auto queue = session->queueAppend;
                // Captures queue by value because it is local to the connector and gone once the
                // session is returned. The token is captured by reference, as it outlives the run.
                session->queueAppend = [&, queue](const std::string& name, MessageReader m,
                                                  const std::optional<std::string>& date, imap::AppendDone done) {
                    // The message goes to the fake server first, so "append B b 2" is recorded.
                    // Its answer is then replaced by a failure, and the token fires before that
                    // failure is passed on, so the run finds itself cancelled when it judges the
                    // result. Other answers pass through unchanged.
                    queue(name, std::move(m), date, [&, done](const Result<void>& r, MessageReader& sent) {
                        if (sent.bytes().find("Subject: b 2\r\n") == std::string::npos) return done(r, sent);
                        token->fire();
                        done(fail("imap: cancelled"), sent);
                    });
                };
                return session;
            };
        }
        RunResult result;
        ImportOptions options;
        m_settings.path.set(path);
        options.settings = &m_settings;
        options.connect = connector;
        options.keepDates = false; // the calls here name no date
        importMbox2Imap(token,
                        [&](const Report& r) {
                            result.reports.push_back(mark(r.text, r.isError(), r.isFinal()));
                            if (r.isFinal()) {
                                // The final report must say it is a cancellation, not an ordinary
                                // end, even if the last append failed.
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
        // Comparing with a list of one value also checks that exactly one report was marked final.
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
    // An ordinary exception ends the run, while std::bad_alloc is taken as the fault of one
    // message: "a 1" and "a 3" are still imported, which gives 2 imported and 1 refused. The first
    // entry of that row's tail is a placeholder, recognised by its start in the loop below.
    const Case cases[] = {
        {"any exception ends the run with an error report",
         [] { throw std::runtime_error("boom"); },
         {"Error encountered while importing: boom [error] [finished]"}},
        {"a message too large for memory is refused and the run goes on",
         [] { throw std::bad_alloc(); },
         {"Failed to execute operation: x [error]", "Processed total of 2 mails", "Imported 2 mails in \"A\"",
          finishedWith(2, 1)}},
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
            auto queue = session->queueAppend;
            session->queueAppend = [&, queue](const std::string& name, MessageReader m,
                                              const std::optional<std::string>& date, imap::AppendDone done) {
                // Thrown while the message is being queued, before the fake server sees it, so
                // neither an answer nor a recorded call exists for "a 2".
                if (m.bytes().find("Subject: a 2\r\n") != std::string::npos) c.thrower();
                queue(name, std::move(m), date, std::move(done));
            };
            return session;
        };
        RunResult result;
        importMbox2Imap(std::make_shared<CancellationToken>(),
                        [&](const Report& r) { result.reports.push_back(mark(r.text, r.isError(), r.isFinal())); },
                        options);
        // The reports up to the first imported message are the same for both rows, as the
        // exception comes with the second one.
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
    // Creation and append lines are below the default level, so they are captured only at Debug.
    // The level is put back right after the run, before an assertion can leave the test, as it
    // would otherwise stay on for later tests.
    setLogLevel(LogLevel::Debug);
    auto result = run(path, server);
    setLogLevel(LogLevel::Info);
    std::vector<std::string> lines;
    // Any entry that is not an error gets "D ", so this tells errors from the rest and not one
    // lower level from another.
    for (const auto& e : log.entries()) lines.push_back((e.level == LogLevel::Error ? "E " : "D ") + e.message);
    // Sizes are of the CR LF form that is sent.
    const std::size_t okSize = yantu::testing::sentBytes({"ok"}).size();
    // An append is logged before its answer is known, so the refused message has both a "D" line
    // and the "E" line after it, which makes four with the creation.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "D Creating mailbox: Inbox");
    EXPECT_EQ(lines[1], "D Appending mail with Content-Length: " + std::to_string(okSize));
    EXPECT_TRUE(lines[2].starts_with("D Appending mail with Content-Length: "));
    EXPECT_EQ(lines[3], "E Failed to execute operation: Mail size is too large");
    // The refused message's report names it, parsed from its first byte again.
    EXPECT_EQ(result.refusedSubjects[5], "REFUSE ME @ 05 Mar 2015 09:07");
}

TEST_F(ImportRun, EntriesThatAreNotFilesAreNamedAtTheEnd)
{
    // Links, a FIFO and a device are never written; the user hears of each.
    const auto path = m_dir / "links.tar.gz";
    {
        // Written with libarchive directly, because these entries need a file type and a link
        // target of their own.
        struct archive* a = archive_write_new();
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
        ASSERT_EQ(archive_write_open_filename(a, path.string().c_str()), ARCHIVE_OK);
        auto add = [&](const char* name, unsigned type, const std::string& content, const char* link = nullptr,
                       bool hard = false) {
            archive_entry* e = archive_entry_new();
            archive_entry_set_pathname(e, name);
            archive_entry_set_filetype(e, type);
            archive_entry_set_perm(e, 0644);
            // The size is part of the entry's header and must be set before the header is written;
            // the data that follows has to match it.
            archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
            // A hard link is an entry of regular file type with a link target, whereas a symbolic
            // link has a type of its own. The hard flag decides which of the two targets is set.
            if (link && hard) archive_entry_set_hardlink(e, link);
            if (link && !hard) archive_entry_set_symlink(e, link);
            archive_write_header(a, e);
            if (!content.empty()) archive_write_data(a, content.data(), content.size());
            archive_entry_free(e);
        };
        add("Inbox", AE_IFREG, mboxOf(1, "in"));
        add("Sent", AE_IFLNK, "", "Inbox");
        // Points to "Inbox", an entry that is unpacked just before it, and is still left out and
        // named: the kind of entry decides, not whether its target exists.
        add("Copy", AE_IFREG, "", "Inbox", true);
        add("pipe", AE_IFIFO, "");
        add("tty", AE_IFCHR, "");
        archive_write_close(a);
        archive_write_free(a);
    }
    FakeServer server;
    auto result = run(path.string(), server);
    // The four entries are gathered into one error report before the closing line. They do not
    // count as refused messages, and the run still finishes normally.
    EXPECT_EQ(result.reports,
              (std::vector<std::string>{decompressing, decompressed, connected, "Created \"Inbox\" mailbox",
                                        "Processed total of 1 mails", "Imported 1 mails in \"Inbox\"",
                                        "Not unpacked: 4 archive entries that are neither a file nor a folder: Sent "
                                        "(symbolic link), Copy (hard link), pipe (FIFO), tty (device) [error]",
                                        finishedWith(1, 0)}));
}

TEST_F(ImportRun, HostileArchivesAndOddNamesLeaveNothingBehind)
{
#ifdef _WIN32
    GTEST_SKIP() << "plants symbolic links, which Windows users cannot create";
#endif
    // What an earlier version unpacked beside the archive, with a link planted in it.
    fs::create_directories(m_dir / "backup");
    yantu::testing::writeTarGz(m_dir / "victim.tar.gz", {});
    // An unpacker that wrote "Inbox" into the folder "backup" would follow this link and overwrite
    // victim.tar.gz. The file's bytes are kept here to be compared after each row.
    fs::create_symlink(m_dir / "victim.tar.gz", m_dir / "backup" / "Inbox");
    const std::string victim = slurpFile(m_dir / "victim.tar.gz");
    // A different file where the old code looked for x.backup.tgz and only.
    yantu::testing::writeTarGz(m_dir / "x.tar.gz", {{"Decoy", mboxOf(1, "decoy")}});
    yantu::testing::writeTarGz(m_dir / "only.tar.gz", {{"Decoy", mboxOf(1, "decoy")}});

    std::vector<std::string> strays;
    // Seven files, two more than the report names, so that the row also covers the shortened list:
    // five names "and 2 more".
    for (int i = 1; i <= 7; ++i)
        strays.push_back("Local/f" + std::to_string(i));
    std::vector<TarEntry> strayEntries = {{"Inbox", mboxOf(1, "in")}};
    for (const auto &f : strays)
        strayEntries.push_back({f, mboxOf(1, "lost")});

    UnpackOptions tight;
    // Reports 40 << 20 bytes, 40.0 MiB, as free whatever the disk really has, so the row that uses
    // it gives the same text on any machine.
    tight.extract.freeSpace = [](const std::string &) -> Result<std::uintmax_t> { return std::uintmax_t(40) << 20; };

    struct Case {
        const char *name;
        std::string archiveName;
        std::vector<TarEntry> entries;
        std::string virtroot;
        std::vector<std::string> reports; // after "Finished decompressing" and the connection
        std::vector<std::string> calls;
        UnpackOptions unpack = {};
    };
    // Comes after unpacking but before any sign-in, so rows that expect it have neither the
    // connection report nor any call, not even a close.
    const std::string noMailbox =
        "Error encountered while importing: no mailbox found in the archive [error] [finished]";
    // In "...sbd" the part before ".sbd" is "..", and in "..sbd" it is ".". Both are dropped from
    // the mailbox name, giving "Import/INBOX" and "Import/Sent", so an archive cannot climb out of
    // the import folder. Names differing only in case stay two mailboxes, "WORK" before "Work"
    // because capitals sort first. In the last row 41.0 MiB are asked for entries of little over 9
    // MiB, so the check wants room beyond the content itself.
    const Case cases[] = {
        {"a planted link where the old folder was is never followed",
         "backup.tar.gz",
         {{"Inbox", mboxOf(1, "in")}},
         "",
         {"Created \"Inbox\" mailbox", "Processed total of 1 mails", "Imported 1 mails in \"Inbox\"", finishedWith(1, 0)},
         {"create Inbox", "append Inbox in 1", "close"}},
        {"a .tgz is read as chosen",
         "x.backup.tgz",
         {{"Chosen", mboxOf(1, "c")}},
         "",
         {"Created \"Chosen\" mailbox", "Processed total of 1 mails", "Imported 1 mails in \"Chosen\"", finishedWith(1, 0)},
         {"create Chosen", "append Chosen c 1", "close"}},
        {"a name without extension is read as chosen",
         "only",
         {{"Chosen", mboxOf(1, "c")}},
         "",
         {"Created \"Chosen\" mailbox", "Processed total of 1 mails", "Imported 1 mails in \"Chosen\"", finishedWith(1, 0)},
         {"create Chosen", "append Chosen c 1", "close"}},
        {"tar czf backup.tar.gz Mail/: the walk starts inside Mail",
         "wrapped.tar.gz",
         {{"Mail/", ""},
          {"Mail/Inbox", mboxOf(1, "in")},
          {"Mail/Inbox.sbd/", ""},
          {"Mail/Inbox.sbd/Work", mboxOf(1, "w")}},
         "",
         {"Created \"Inbox\" mailbox", "Processed total of 1 mails", "Imported 1 mails in \"Inbox\"",
          "Created \"Inbox/Work\" mailbox", "Processed total of 2 mails", "Imported 1 mails in \"Inbox/Work\"",
          finishedWith(2, 0)},
         {"create Inbox", "append Inbox in 1", "create Inbox/Work", "append Inbox/Work w 1", "close"}},
        {"files outside any .sbd folder are named at the end",
         "strays.tar.gz",
         strayEntries,
         "",
         {"Created \"Inbox\" mailbox", "Processed total of 1 mails", "Imported 1 mails in \"Inbox\"",
          "Passed over 7 files outside any \".sbd\" folder: Local/f1, Local/f2, Local/f3, Local/f4, Local/f5 and 2 "
          "more "
          "[error]",
          finishedWith(1, 0)},
         {"create Inbox", "append Inbox in 1", "close"}},
        {"...sbd stays inside the import folder",
         "dots.tar.gz",
         {{"...sbd/INBOX", mboxOf(1, "d")}, {"..sbd/Sent", mboxOf(1, "s")}},
         "Import",
         {"Created \"Import/INBOX\" mailbox", "Processed total of 1 mails", "Imported 1 mails in \"Import/INBOX\"",
          "Created \"Import/Sent\" mailbox", "Processed total of 2 mails", "Imported 1 mails in \"Import/Sent\"",
          finishedWith(2, 0)},
         {"create Import/INBOX", "append Import/INBOX d 1", "create Import/Sent", "append Import/Sent s 1", "close"}},
        {"names Windows cannot store, and names differing in case only",
         "windows.tar.gz",
         {{"CON", mboxOf(1, "con")},
          {"Inbox.sbd/Work", mboxOf(1, "lower")},
          {"Inbox.sbd/WORK", mboxOf(1, "upper")},
          {"Inbox.sbd/what?", mboxOf(1, "q")}},
         "",
         {"Created \"CON\" mailbox", "Processed total of 1 mails", "Imported 1 mails in \"CON\"",
          "Created \"Inbox/WORK\" mailbox", "Processed total of 2 mails", "Imported 1 mails in \"Inbox/WORK\"",
          "Created \"Inbox/Work\" mailbox", "Processed total of 3 mails", "Imported 1 mails in \"Inbox/Work\"",
          "Created \"Inbox/what?\" mailbox", "Processed total of 4 mails", "Imported 1 mails in \"Inbox/what?\"",
          finishedWith(4, 0)},
         {"create CON", "append CON con 1", "create Inbox/WORK", "append Inbox/WORK upper 1", "create Inbox/Work",
          "append Inbox/Work lower 1", "create Inbox/what?", "append Inbox/what? q 1", "close"}},
        {"no mailbox at all, before any sign-in", "empty.tar.gz", {}, "", {noMailbox}, {}},
        {"only files outside .sbd folders",
         "local.tar.gz",
         {{"A/", ""}, {"A/x", mboxOf(1, "x")}, {"B/y", mboxOf(1, "y")}},
         "",
         {noMailbox},
         {}},
        {"an entry larger than the free space",
         "bomb.tar.gz",
         {{"Inbox", mboxOf(1, "in")}, {"Big", std::string(9u << 20, 'x')}},
         "",
         {"Error encountered while decompressing: not enough disk space to unpack the archive: 41.0 MiB needed, "
          "40.0 MiB free [error] [finished]"},
         {},
         tight},
    };
    // Lists all paths under the test's folder. They are sorted because directory iteration has no
    // fixed order and two listings are compared.
    auto listing = [&] {
        std::vector<std::string> names;
        for (auto &e : fs::recursive_directory_iterator(m_dir))
            names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = archive(c.entries, c.archiveName);
        // Taken after the row's archive is written and before the run, so any difference
        // afterwards is the run's doing.
        const auto before = listing();
        FakeServer server;
        auto result = run(path, server, c.virtroot, nullptr, "secret", c.unpack);
        // Builds the reports that come before the row's own. A decompression error follows the
        // first line at once; a missing mailbox follows "Finished decompressing"; the other rows
        // also have the connection. The size test keeps the connection out of the decompression
        // row, whose list has one entry at that point.
        std::vector<std::string> expected = {decompressing};
        if (!c.reports.front().starts_with("Error encountered while decompressing")) expected.push_back(decompressed);
        if (c.reports.front() != noMailbox && expected.size() == 2) expected.push_back(connected);
        expected.insert(expected.end(), c.reports.begin(), c.reports.end());
        EXPECT_EQ(result.reports, expected);
        EXPECT_EQ(server.calls, c.calls);
        // The working folder is gone and nothing else changed.
        EXPECT_EQ(listing(), before);
        // The file behind the planted link is byte for byte the same, and the link itself was
        // neither followed nor replaced.
        EXPECT_EQ(slurpFile(m_dir / "victim.tar.gz"), victim);
        EXPECT_TRUE(fs::is_symlink(m_dir / "backup" / "Inbox"));
    }
}

TEST_F(ImportRun, WorkingFolderIsGoneAfterEveryKindOfEnd)
{
    const auto path = archive({{"A", mboxOf(2, "a")}, {"B", mboxOf(1, "b")}});
    // True when the test's folder holds the archive and nothing else. The working folder is made
    // in this same folder, so it is false as long as that exists.
    auto onlyArchive = [&] {
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        return names == std::vector<std::string>{fs::path(path).filename().string()};
    };
    struct Case {
        const char *name;
        std::string password;
        bool cancelOnFirstMailbox;
    };
    // Covers a normal end, an end after unpacking but before a session exists, and an end with a
    // mailbox already created.
    const Case cases[] = {{"success", "secret", false}, {"sign-in fails", "wrong", false}, {"cancel", "secret", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        auto token = std::make_shared<CancellationToken>();
        bool sawFolder = false;
        server.onReport = [&](const std::string &text) {
            // Looks while the run is going on. Without this the check at the end would also pass
            // if the working folder were made somewhere else and left there.
            if (text == decompressed) sawFolder = !onlyArchive();
            if (c.cancelOnFirstMailbox && text.starts_with("Created")) token->fire();
        };
        auto result = run(path, server, "", token, c.password);
        EXPECT_TRUE(result.reports.back().ends_with("[finished]"));
        EXPECT_TRUE(sawFolder); // it was there while the run went on
        EXPECT_TRUE(onlyArchive());
    }
}

TEST_F(ImportRun, AFullMailboxStopsTheRunAndCountsWhatWasNotTried)
{
    // As the IMAP session hands them on: the code and scope travel with the text.
    const Error overquota = Error("Failed to execute operation: imap: cannot send literal: the server answered NO "
                                  "[OVERQUOTA] Quota exceeded",
                                  ErrorKind::Final, ErrorScope::Account)
                                .setCode("OVERQUOTA");
    // Carries text only, with neither code nor scope set here, so repetition is the only sign that
    // the mailbox rather than the message is at fault.
    const Error full("Failed to execute operation: Account is over its storage limit");
    // The scope is the mailbox: twelve such refusals in a row do not stop the run, though ten
    // equal ones without that scope do.
    const Error missing = Error("Failed to execute operation: [TRYCREATE] Mailbox does not exist", ErrorKind::Final,
                                ErrorScope::Mailbox)
                              .setCode("TRYCREATE");
    const Error tooLarge = Error("Failed to execute operation: imap: cannot send literal: the server answered NO "
                                 "[LIMIT] Mail size is larger than the maximum size allowed")
                               .setCode("LIMIT");
    const Error lost("dial tcp 127.0.0.1:993: connect: Connection refused", ErrorKind::RetryAfterWait,
                     ErrorScope::Connection);
    const Error busy("Failed to execute operation: [UNAVAILABLE] Try again later", ErrorKind::RetryAfterWait,
                     ErrorScope::Account);
    // Has the same OVERQUOTA code and account scope as the first error and differs in its kind,
    // RetryLater instead of Final. A run that went by the code alone would call the mailbox full
    // and count the message as refused.
    const Error dailyLimit = Error("Failed to execute operation: [OVERQUOTA] Account exceeded command or bandwidth "
                                   "limits. (Failure)",
                                   ErrorKind::RetryLater, ErrorScope::Account)
                                 .setCode("OVERQUOTA");
    // Twelve messages with different subjects, all refused: two more than the ten that stop the
    // run, so the remainder shows up as "2 not tried".
    std::vector<yantu::testing::TestMessage> twelveRefused;
    for (int i = 0; i < 12; ++i) twelveRefused.push_back({"REFUSE ME " + std::to_string(i)});
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        Error refusal;
        std::string last;
        // Counts attempts, refused ones included. With a lost connection it is 1 although the
        // report says 12 not tried: the message that could not be sent counts as not tried, not as
        // refused. The daily limit row has 2 attempts for the same reason, with 1 imported and 4
        // not tried.
        std::size_t appends;
    } cases[] = {
        {"[OVERQUOTA] stops at once; later mailboxes are not even created",
         {{"A", yantu::testing::mbox({{"one"}, {"two REFUSE ME"}, {"three"}})}, {"B", mboxOf(2, "b")}},
         overquota,
         "Import stopped: the mailbox is full (" + overquota.message() + "): 1 imported, 1 refused, 3 not tried [error] [finished]",
         2},
        {"the same refusal ten times in a row stops too",
         {{"A", yantu::testing::mbox(twelveRefused)}},
         full,
         "Import stopped: the server refused 10 messages in a row (" + full.message() +
             "): 0 imported, 10 refused, 2 not tried [error] [finished]",
         10},
        // A mailbox missing or not writable refuses all its messages: the next mailbox may be fine.
        {"refusals that name the mailbox never stop the run",
         {{"A", yantu::testing::mbox(twelveRefused)}},
         missing,
         "Finished importing: 0 imported, 12 refused [finished]",
         12},
        // Not sent is not refused: the first message that could not be sent ends the run,
        // and running again sends it.
        {"a connection that cannot be made again stops the run with nothing refused",
         {{"A", yantu::testing::mbox(twelveRefused)}},
         lost,
         "Import stopped: the connection to the server was lost (" + lost.message() +
             "): 0 imported, 0 refused, 12 not tried. Running the import again continues where it stopped "
             "[error] [finished]",
         1},
        {"a server that takes nothing stops the run with nothing refused",
         {{"A", yantu::testing::mbox(twelveRefused)}},
         busy,
         "Import stopped: the server is unavailable (" + busy.message() +
             "): 0 imported, 0 refused, 12 not tried. Running the import again later continues where it stopped "
             "[error] [finished]",
         1},
        // A spent daily allowance is no full mailbox, and no message's fault.
        {"a daily limit stops the run with nothing refused and says to come back later",
         {{"A", yantu::testing::mbox({{"one"}, {"two REFUSE ME"}, {"three"}})}, {"B", mboxOf(2, "b")}},
         dailyLimit,
         "Import stopped: the server's daily upload limit was reached (" + dailyLimit.message() +
             "): 1 imported, 0 refused, 4 not tried. Run the import again later (tomorrow): the messages already "
             "stored are skipped [error] [finished]",
         2},
        // Each too large message is refused for itself: the next one may fit.
        {"size refusals never stop the run",
         {{"A", yantu::testing::mbox(twelveRefused)}},
         tooLarge,
         "Finished importing: 0 imported, 12 refused [finished]",
         12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.refusal = c.refusal;
        auto result = run(archive(c.entries), server);
        ASSERT_FALSE(result.reports.empty());
        EXPECT_EQ(result.reports.back(), c.last);
        const auto appends = std::count_if(server.calls.begin(), server.calls.end(),
                                           [](const std::string& call) { return call.starts_with("append "); });
        EXPECT_EQ(static_cast<std::size_t>(appends), c.appends);
        // A run that stops by itself still closes its session, unlike a cancelled one.
        EXPECT_EQ(server.calls.back(), "close");
        // The rows with a mailbox "B" all stop inside "A", so its creation must never be asked
        // for.
        EXPECT_EQ(std::find(server.calls.begin(), server.calls.end(), "create B"), server.calls.end());
        // Every refused report carries its message whole, ready to be saved.
        EXPECT_EQ(result.refusedBytes.size(), static_cast<std::size_t>(result.refused.back()));
        for (const auto& bytes : result.refusedBytes) EXPECT_NE(bytes.find("REFUSE ME"), std::string::npos);
    }
}

// A server that answers OK and keeps less (GNU Mailutils did): the count at the
// end tells, the missing messages are named, counted as refused and sent again
// once, and only they.
TEST_F(ImportRun, WhatTheServerAcceptedAndDidNotKeepIsNamedAndSentAgainOnce)
{
    FakeServer server;
    // Each is accepted and dropped once. The server then reports 2 missing for Inbox, and after
    // the reread it knows only "in 1" and "in 4" there, which singles out the two to send again.
    server.lose = {"Inbox in 2", "Inbox in 3"};
    auto r = run(archive({{"Inbox", mboxOf(4, "in")}, {"Sent", mboxOf(1, "s")}}), server);
    // The comparison comes after all mailboxes are done, so "reread Inbox" follows the append to
    // "Sent". "Sent" has no shortfall and is not read again.
    EXPECT_EQ(server.calls, (std::vector<std::string>{"create Inbox", "append Inbox in 1", "append Inbox in 2",
                                                      "append Inbox in 3", "append Inbox in 4", "create Sent",
                                                      "append Sent s 1", "reread Inbox", "append Inbox in 2",
                                                      "append Inbox in 3", "close"}));
    ASSERT_GE(r.reports.size(), 2u);
    EXPECT_EQ(r.reports[r.reports.size() - 2],
              "Missing after the import: \"Inbox\" held 2 mails fewer than the server accepted; sent again once (2 of 2 "
              "accepted), they count as refused: check the mailbox, or run the import again [error]");
    // Five messages were accepted and 2 of them went missing, which leaves 3 imported. The second
    // sending was accepted too but does not move them back from refused to imported.
    EXPECT_EQ(r.reports.back(), finishedWith(3, 2));
    ASSERT_TRUE(r.summary);
    ASSERT_EQ(r.summary->mailboxes.size(), 2u);
    EXPECT_EQ(r.summary->mailboxes[0].imported, 2);
    EXPECT_EQ(r.summary->mailboxes[0].refused, 2);
}

TEST_F(ImportRun, SameSelectionImportsTheSameWayAgain)
{
    auto path = archive({{"Inbox", mboxOf(1, "x")}}, "backup.old.tar.gz");
    for (int i = 0; i < 2; ++i) {
        // A new server for each pass holds nothing yet, so the second run sends the message again
        // instead of skipping it. Any difference between the passes would come from the settings
        // or from files the first run left behind.
        FakeServer server;
        auto result = run(path, server);
        EXPECT_EQ(result.reports.back(), finishedWith(1, 0));
        EXPECT_EQ(server.calls, (std::vector<std::string>{"create Inbox", "append Inbox x 1", "close"}));
    }
    EXPECT_EQ(m_settings.path.get(), path); // the run changes no setting
}
