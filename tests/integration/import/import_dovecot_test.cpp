// Whole import runs into the private Dovecot: the reports of each kind of run,
// and the stored messages compared byte for byte with what the mbox rules give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>

#include <nlohmann/json.hpp>

#include "core/import/run.h"
#include "core/import/unpacked.h"
#include "core/log.h"
#include "core/mbox/reader.h"
#include "core/mbox/walk.h"
#include "core/paths.h"
#include "support/dovecot.h"
#ifndef _WIN32
#include "support/delay_proxy.h"
#endif
#include "unit/import/test_archive.h"

using namespace yantu;
using yantu::testing::mbox;
using yantu::testing::mboxOf;
using yantu::testing::TarEntry;
using yantu::testing::TestMessage;
namespace fs = std::filesystem;

namespace {

// One report as the test looks at it.
struct SeenReport {
    std::string text, refused; // refused: the refused message's fields, "from | to | subject | date"
    bool error, finished;
    Report report; // as it came
};

// The last report's account adds up: every message counted before connecting
// has one outcome, in the whole and in each mailbox, those never reached included.
void expectCountsAddUp(const Report& last, const std::map<std::string, std::int64_t>& messagesOf)
{
    ASSERT_TRUE(last.total);
    EXPECT_EQ(last.imported + last.skipped + last.refused + last.deleted + last.notTried, *last.total);
    ASSERT_TRUE(last.summary);
    std::map<std::string, std::int64_t> seen;
    for (const MailboxTally& t : last.summary->mailboxes)
        seen[t.mailbox] += t.imported + t.skipped + t.refused + t.deleted + t.notImported + t.notTried;
    EXPECT_EQ(seen, messagesOf);
}

// "{P}" in an expected report stands for the run's import folder; an expected
// text ending in "*" matches any text that begins with what precedes it.
bool matches(const std::string& want, const std::string& got)
{
    if (want.ends_with("*")) return got.starts_with(want.substr(0, want.size() - 1));
    return got == want;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

class ImportDovecot : public yantu::test::DovecotTest {
protected:
    void SetUp() override
    {
        DovecotTest::SetUp();
        if (IsSkipped()) return;
        m_dir = fs::temp_directory_path() /
                ("yantu-import-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        if (!m_dir.empty()) fs::remove_all(m_dir);
        DovecotTest::TearDown();
    }

    std::string archive(const std::vector<TarEntry>& entries)
    {
        auto file = m_dir / ("backup" + std::to_string(++m_archives) + ".tar.gz");
        yantu::testing::writeTarGz(file, entries);
        return file.string();
    }

    struct Account {
        std::string user, password;
    };
    Account plain() const { return {dovecot().user, dovecot().password}; }

    std::vector<SeenReport> run(const std::string& path, const Account& account, const std::string& virtroot,
                            std::function<void(const std::string&)> onReport = {},
                            CancellationTokenPtr token = std::make_shared<CancellationToken>())
    {
        m_settings.path.set(path);
        m_settings.serverAddress.set(dovecot().host);
        m_settings.serverPort.set(m_port.empty() ? dovecot().port : m_port);
        m_settings.username.set(account.user);
        m_settings.password.set(account.password);
        m_settings.imapVirtroot.set(virtroot);
        m_settings.authMode.store(AuthModePlain);
        ImportOptions options;
        options.settings = &m_settings;
        options.pipeline = m_pipeline;
        // Nothing here is retryable; a wait would only slow a broken test down.
        options.imapEnv.sleep = [](std::chrono::milliseconds) {};
        std::vector<SeenReport> reports;
        importMbox2Imap(token,
                        [&](const Report& r) {
                            reports.push_back({r.text,
                                               r.message ? r.message->from + " | " + r.message->to + " | " +
                                                               r.message->subject + " | " + r.message->date
                                                         : std::string(),
                                               r.isError(), r.isFinal(), r});
                            if (onReport) onReport(r.text);
                        },
                        options);
        return reports;
    }

    // What the mbox rules give for the archive, unpacked again here, by mailbox
    // name under folder; zero-byte messages left out (Dovecot stores none).
    std::map<std::string, std::vector<std::string>> expectedMessages(const std::string &archivePath,
                                                                     const std::string &folder)
    {
        std::map<std::string, std::vector<std::string>> expected;
        auto unpacked = UnpackedArchive::unpack(archivePath);
        EXPECT_TRUE(unpacked) << unpacked.error().message();
        if (!unpacked) return expected;
        std::string box;
        auto walked = readMboxDir((*unpacked)->root(),
                                  [&](const StructuredMboxFile &item) {
                                      if (item.Type == FolderType) {
                                          box = mailboxName(folder, item.Path);
                                          expected[box];
                                      } else {
                                          EXPECT_TRUE(readMboxFile(item.Path, [&](MessageReader &m) {
                                              if (m.size() > 0) expected[box].push_back(m.bytes());
                                          }));
                                      }
                                  },
                                  (*unpacked)->walkOptions());
        EXPECT_TRUE(walked) << walked.error().message();
        return expected;
    }

    // The user's mailboxes under the test's prefix are exactly these, holding exactly these bytes.
    void expectStored(const std::map<std::string, std::vector<std::string>>& expected)
    {
        auto boxes = dovecot().listMailboxes(dovecot().user);
        ASSERT_TRUE(boxes) << boxes.error().message();
        std::vector<std::string> ours, wantBoxes;
        for (const auto& [name, _] : expected) wantBoxes.push_back(name);
        // A level above a mailbox ("Projets" of "Projets/日本語") is the server's own.
        auto isParentLevel = [&](const std::string& b) {
            return std::any_of(wantBoxes.begin(), wantBoxes.end(),
                               [&](const std::string& w) { return w.starts_with(b + "/"); });
        };
        for (const auto& b : *boxes)
            if (b.starts_with(prefix() + "/") && (expected.count(b) || !isParentLevel(b))) ours.push_back(b);
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, wantBoxes);

        for (const auto& [name, messages] : expected) {
            SCOPED_TRACE(name);
            auto stored = dovecot().fetchMessages(dovecot().user, name);
            ASSERT_TRUE(stored) << stored.error().message();
            ASSERT_EQ(stored->size(), messages.size());
            for (std::size_t i = 0; i < messages.size(); ++i)
                EXPECT_TRUE((*stored)[i] == messages[i]) << "message " << i << " differs: " << (*stored)[i].size()
                                                         << " bytes stored, " << messages[i].size() << " expected";
        }
    }

    // The demo archive of the corpus generator, with its own counts beside it.
    std::string demoCorpus(const std::string& counts)
    {
        const char* source = std::getenv("YANTU_SOURCE_DIR");
        EXPECT_NE(source, nullptr);
        if (!source) return {};
        const fs::path generator = fs::path(source) / "bench" / "gen" / "make_corpus.py";
        const std::string path = (m_dir / "corpus.tar.gz").string();
        auto made = yantu::test::runProgram({"python3", generator.string(), "--demo", "--out", path, "--expected", counts});
        EXPECT_TRUE(made) << made.error().message();
        return made ? path : std::string();
    }

    fs::path m_dir;
    int m_archives = 0;
    ImportSettings m_settings;
    std::string m_port;         // empty: Dovecot's own
    std::size_t m_pipeline = 1; // APPENDs in flight
};

const char* const decompressing = "Decompressing selected archive";
const char* const decompressed = "Finished decompressing";
const char* const connected = "Successfully connected to IMAP server";

} // namespace

TEST_F(ImportDovecot, ReportSequences_Dovecot)
{
    // A message just over the quota user's limit, refused by the server for real.
    const std::size_t limit = dovecot().quotaLimit;
    ASSERT_GT(limit, 0u);
    const TestMessage big{"=?UTF-8?B?w6ljaGVj?= big", std::string(limit + 1024, 'x') + "\n"};

    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        char account; // 'p' plain, 'q' quota, 'n' nocreate, 'w' wrong password
        // The reports after the first three (or all, for stage failures): text (see matches),
        // E for error, F for finished.
        std::vector<std::string> reports;
        std::vector<std::pair<std::string, std::size_t>> stored; // mailbox under {P} -> messages
    };
    const Case cases[] = {
        {"archive without mailbox: refused before signing in",
         {{"Local/", ""}, {"Local/Inbox", mboxOf(1, "x")}, {"Other/Inbox", mboxOf(1, "y")}},
         'p',
         {"Error encountered while importing: no mailbox found in the archive E F"},
         {}},
        {"empty mbox file",
         {{"Inbox", ""}},
         'p',
         {"Created \"{P}/Inbox\" mailbox", "Imported 0 mails in \"{P}/Inbox\"", "Finished importing: 0 imported, 0 refused F"},
         {{"Inbox", 0}}},
        {"files of 3 and 2 messages",
         {{"Inbox", mboxOf(3, "in")}, {"Inbox.sbd/", ""}, {"Inbox.sbd/Travail été", mboxOf(2, "work")}},
         'p',
         {"Created \"{P}/Inbox\" mailbox", "Processed total of 1 mails", "Processed total of 2 mails",
          "Processed total of 3 mails", "Imported 3 mails in \"{P}/Inbox\"",
          "Created \"{P}/Inbox/Travail été\" mailbox", "Processed total of 4 mails", "Processed total of 5 mails",
          "Imported 2 mails in \"{P}/Inbox/Travail été\"", "Finished importing: 5 imported, 0 refused F"},
         {{"Inbox", 3}, {"Inbox/Travail été", 2}}},
        {"a message the server refuses",
         {{"Inbox", mbox({{"one"}, big, {"three"}})}},
         'q',
         {"Created \"{P}/Inbox\" mailbox", "Processed total of 1 mails",
          "Error encountered while processing mails: Failed to execute operation: * E", "Processed total of 2 mails",
          "Imported 2 mails in \"{P}/Inbox\"", "Finished importing: 2 imported, 1 refused F"},
         {{"Inbox", 2}}},
        {"a mailbox the server will not create",
         {{"Inbox", mboxOf(1, "x")}},
         'n',
         // Not there (a LIST says so): its messages are not sent only to be refused.
         {"Error encountered while creating mailbox: Failed to execute operation: * E",
          "Not imported: 1 mails of \"{P}/Inbox\", a mailbox that could not be created E",
          "Finished importing: 0 imported, 0 refused, 1 not tried F"},
         {}},
        {"wrong credentials", {{"Inbox", mboxOf(1, "x")}}, 'w', {"Error encountered while connecting: * E F"}, {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = prefix() + "/c" + std::to_string(index++);
        Account account = plain();
        if (c.account == 'q') account = {dovecot().quotaUser, dovecot().quotaPassword};
        if (c.account == 'n') account = {dovecot().nocreateUser, dovecot().nocreatePassword};
        if (c.account == 'w') account.password += "-wrong";

        LogCapture log;
        auto reports = run(archive(c.entries), account, folder);

        ASSERT_GE(reports.size(), 3u);
        EXPECT_EQ(reports[0].text, decompressing);
        EXPECT_EQ(reports[1].text, decompressed);
        std::size_t first = 2;
        if (c.account != 'w' && !c.reports.front().starts_with("Error encountered while importing")) {
            EXPECT_EQ(reports[first++].text, connected);
        }
        ASSERT_EQ(reports.size() - first, c.reports.size());
        std::size_t errors = 0;
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            const SeenReport& r = reports[first + i];
            std::string want = replaceAll(c.reports[i], "{P}", folder);
            bool wantFinished = want.ends_with(" F");
            if (wantFinished) want.resize(want.size() - 2);
            bool wantError = want.ends_with(" E");
            if (wantError) want.resize(want.size() - 2);
            SCOPED_TRACE(want);
            EXPECT_TRUE(matches(want, r.text)) << r.text;
            EXPECT_EQ(r.error, wantError);
            EXPECT_EQ(r.finished, wantFinished);
            errors += r.error;
        }
        // Every error report is preceded by the error alone in the log.
        EXPECT_EQ(log.messages(LogLevel::Error).size(), errors);

        for (const auto& [box, count] : c.stored) {
            auto messages = dovecot().fetchMessages(account.user, folder + "/" + box);
            ASSERT_TRUE(messages) << messages.error().message();
            EXPECT_EQ(messages->size(), count) << box;
        }
        if (c.stored.empty() && c.account != 'n') {
            auto boxes = dovecot().listMailboxes(account.user);
            ASSERT_TRUE(boxes) << boxes.error().message();
            EXPECT_EQ(std::count_if(boxes->begin(), boxes->end(), [&](auto& b) { return b.starts_with(folder); }), 0);
        }
        if (c.account == 'q') {
            // The refused message is described, its subject decoded.
            auto refused = std::find_if(reports.begin(), reports.end(), [](auto& r) { return !r.refused.empty(); });
            ASSERT_NE(refused, reports.end());
            EXPECT_EQ(refused->refused, "Sender <sender@example.org> | rcpt@example.org | échec big | 05 Mar 2015 09:07");
        }
    }
}

TEST_F(ImportDovecot, MissingArchiveConnectsNothing_Dovecot)
{
    auto reports = run((m_dir / "nothing-here.tar.gz").string(), plain(), prefix());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].text, decompressing);
    EXPECT_EQ(reports[1].text,
              "Error encountered while decompressing: open " + (m_dir / "nothing-here.tar.gz").string() +
                  ": No such file or directory");
    EXPECT_TRUE(reports[1].error);
    EXPECT_TRUE(reports[1].finished);
}

TEST_F(ImportDovecot, CancelDuringTheSecondOfThreeFiles_Dovecot)
{
    auto path = archive({{"A", mboxOf(2, "a")}, {"B", mboxOf(3, "b")}, {"C", mboxOf(1, "c")}});
    auto token = std::make_shared<CancellationToken>();
    auto reports = run(path, plain(), prefix(),
                       [&](const std::string& text) {
                           if (text == "Processed total of 3 mails") token->fire();
                       },
                       token);
    std::vector<std::string> texts;
    for (const auto& r : reports) texts.push_back(r.text);
    const std::string p = prefix();
    EXPECT_EQ(texts, (std::vector<std::string>{decompressing, decompressed, connected, "Created \"" + p + "/A\" mailbox",
                                               "Processed total of 1 mails", "Processed total of 2 mails",
                                               "Imported 2 mails in \"" + p + "/A\"", "Created \"" + p + "/B\" mailbox",
                                               "Processed total of 3 mails", "Import cancelled: 3 mails imported"}));
    auto boxes = dovecot().listMailboxes(dovecot().user);
    ASSERT_TRUE(boxes) << boxes.error().message();
    EXPECT_EQ(std::count(boxes->begin(), boxes->end(), p + "/B"), 1);
    EXPECT_EQ(std::count(boxes->begin(), boxes->end(), p + "/C"), 0);
    // The count reported is what the server holds.
    auto a = dovecot().fetchMessages(dovecot().user, p + "/A");
    auto b = dovecot().fetchMessages(dovecot().user, p + "/B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size() + b->size(), 3u);
    // The two messages of B never sent and C's, never reached, count as not tried.
    expectCountsAddUp(reports.back().report, {{p + "/A", 2}, {p + "/B", 3}, {p + "/C", 1}});
    EXPECT_EQ(reports.back().report.notTried, 3);
}

TEST_F(ImportDovecot, ACancelLeavesNoMailboxMadeReadyAhead_Dovecot)
{
    // With a pipeline the mailboxes after the first are created while its last
    // messages go out (here from its fifth: eight in flight at first, two
    // pipelines ahead); cancelled at the first outcome, which comes once the
    // pipeline is full, before the walk comes to them, the run deletes them
    // again. A mailbox that was there before stays, and so does one another
    // client (a phone) put a message in after it was made ready. The counts
    // add up: the messages never sent count as not tried, in their mailboxes.
    const std::string p = prefix();
    ASSERT_TRUE(dovecot().saveMessage(dovecot().user, p + "/D", "Subject: there before\r\n\r\nbody\r\n"));
    auto path = archive({{"A", mboxOf(20, "a")}, {"B", mboxOf(1, "b")}, {"C", mboxOf(1, "c")}, {"D", mboxOf(2, "d")}});
    m_pipeline = imap::kAdaptiveDepth;
    auto token = std::make_shared<CancellationToken>();
    LogCapture log;
    const std::string phone = "Subject: from the phone\r\n\r\nwritten meanwhile\r\n";
    auto reports = run(path, plain(), p,
                       [&](const std::string& text) {
                           if (text != "Processed total of 1 mails") return;
                           EXPECT_TRUE(dovecot().saveMessage(dovecot().user, p + "/B", phone));
                           token->fire();
                       },
                       token);
    ASSERT_TRUE(reports.back().text.starts_with("Import cancelled: ")) << reports.back().text;
    std::vector<std::string> removed;
    for (const auto& line : log.messages(LogLevel::Info))
        if (line.starts_with("Removed \"")) removed.push_back(line.substr(0, line.find('"', 9) + 1));
    EXPECT_EQ(removed, (std::vector<std::string>{"Removed \"" + p + "/C\""}));
    auto boxes = dovecot().listMailboxes(dovecot().user);
    ASSERT_TRUE(boxes) << boxes.error().message();
    EXPECT_EQ(std::count(boxes->begin(), boxes->end(), p + "/C"), 0);
    EXPECT_EQ(std::count(boxes->begin(), boxes->end(), p + "/D"), 1);
    auto b = dovecot().fetchMessages(dovecot().user, p + "/B");
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_EQ(b->size(), 1u) << "the phone's message, and nothing of the run's";
    EXPECT_EQ((*b)[0], phone);
    auto a = dovecot().fetchMessages(dovecot().user, p + "/A");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(reports.back().text, "Import cancelled: " + std::to_string(a->size()) + " mails imported");
    expectCountsAddUp(reports.back().report, {{p + "/A", 20}, {p + "/B", 1}, {p + "/C", 1}, {p + "/D", 2}});
    EXPECT_EQ(reports.back().report.notTried, 24 - static_cast<std::int64_t>(a->size()));
}

TEST_F(ImportDovecot, StoresEveryMessageByteForByte_Dovecot)
{
    // The awkward cases of the mbox rules, a deep tree and non-ASCII names.
    std::string crlf = "From a@b Thu Mar  5 09:07:33 2015\r\nSubject: crlf\r\n\r\nline\r\n>From quoted\r\n"
                       ">>From twice\r\n\r\n";
    std::string tricky = "\n\nFrom x Mon Jan  1 00:00:00 2001\nSubject: first\n\n\n"
                         "From " + std::string(10000, 'y') + "\nSubject: after a long separator\n\nbody\n"
                         "From empty-follows\n"
                         "From z\nSubject: no final line end\n\nlast line";
    std::string binaryish = mbox({{"bytes", std::string("\x01\x7f\xc3\xa9\xff tab\tcr\rend\n")}});
    std::string bigBody;
    for (int i = 0; i < 40000; ++i) bigBody += "line " + std::to_string(i) + " of a large message\n";
    std::vector<TarEntry> entries = {
        {"Inbox", mboxOf(5, "inbox")},
        {"Inbox.sbd/", ""},
        {"Inbox.sbd/Crlf", crlf},
        {"Inbox.sbd/Tricky", tricky},
        {"Inbox.sbd/Tricky.sbd/", ""},
        {"Inbox.sbd/Tricky.sbd/Deep & Deeper", binaryish},
        {"Envoyés", mbox({{"big", bigBody}, {"small"}})},
        {"Local/", ""},
        {"Local/Ignored", mboxOf(1, "ignored")},
    };
    auto path = archive(entries);
    auto reports = run(path, plain(), prefix());
    ASSERT_EQ(reports.back().text, "Finished importing: 12 imported, 1 refused");
    // Dovecot stores no zero-byte message: the empty one of "Tricky" is the one
    // refusal, described with empty fields and the zero date. The file outside
    // any ".sbd" folder is named at the end.
    std::vector<SeenReport> errors;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(errors), [](auto& r) { return r.error; });
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].text, "Passed over 1 file outside any \".sbd\" folder: Local/Ignored");
    EXPECT_FALSE(errors[1].finished);
    EXPECT_NE(errors[0].text.find("zero byte"), std::string::npos) << errors[0].text;
    EXPECT_EQ(errors[0].refused, " |  |  | 01 Jan 0001 00:00");

    auto expected = expectedMessages(path, prefix());
    // Independent of the splitter: the messages of "Inbox" as written above.
    ASSERT_EQ(expected[prefix() + "/Inbox"].size(), 5u);
    EXPECT_EQ(expected[prefix() + "/Inbox"][0], yantu::testing::sentBytes({"inbox 1"}));
    EXPECT_EQ(expected.size(), 5u);
    expectStored(expected);
}

TEST_F(ImportDovecot, StoresAGeneratedCorpusByteForByte_Dovecot)
{
    // The corpus generator's demo archive: nested .sbd levels, a non-ASCII name,
    // attachments, ">From " lines; its own counts are a second, independent check.
    const std::string counts = (m_dir / "corpus.json").string();
    const std::string path = demoCorpus(counts);
    ASSERT_FALSE(path.empty());

    auto reports = run(path, plain(), prefix());
    for (const auto& r : reports) EXPECT_FALSE(r.error) << r.text;
    ASSERT_TRUE(reports.back().text.starts_with("Finished importing: ")) << reports.back().text;
    ASSERT_TRUE(reports.back().text.ends_with(" imported, 0 refused")) << reports.back().text;

    auto expected = expectedMessages(path, prefix());
    std::ifstream in(counts);
    auto generated = nlohmann::json::parse(in);
    ASSERT_EQ(expected.size(), generated["mailboxes"].size());
    for (const auto& [name, info] : generated["mailboxes"].items()) {
        SCOPED_TRACE(name);
        const auto& messages = expected[prefix() + "/" + name];
        std::size_t bytes = 0;
        for (const auto& m : messages) bytes += m.size();
        EXPECT_EQ(messages.size(), info["messages"].get<std::size_t>());
        EXPECT_EQ(bytes, info["bytes"].get<std::size_t>());
    }
    expectStored(expected);
}

#ifndef _WIN32
TEST_F(ImportDovecot, PipelinedOverADistantLinkByteForByte_Dovecot)
{
    // 16 APPENDs in flight over a 20 ms round trip: every mailbox of the demo
    // archive (attachments, messages over 4096 bytes, nested levels), in order.
    const std::string path = demoCorpus((m_dir / "corpus.json").string());
    ASSERT_FALSE(path.empty());
    yantu::test::DelayProxy proxy(m_dir, dovecot().port, 20);
    ASSERT_FALSE(proxy.port().empty()) << "the delaying proxy did not start";
    m_port = proxy.port();
    m_pipeline = 16;
    auto reports = run(path, plain(), prefix());
    for (const auto& r : reports) EXPECT_FALSE(r.error) << r.text;
    ASSERT_TRUE(reports.back().text.ends_with(" imported, 0 refused")) << reports.back().text;
    const auto expected = expectedMessages(path, prefix());
    expectStored(expected);

    // Reports in order: each mailbox's messages between its "Created" and its
    // "Imported N", N being what was stored there, before the next mailbox.
    std::string box;
    std::size_t inBox = 0, total = 0, imported = 0;
    for (const auto& r : reports) {
        if (r.text.starts_with("Created \"")) {
            EXPECT_TRUE(box.empty()) << "\"" << box << "\" not finished before " << r.text;
            box = r.text.substr(9, r.text.size() - 9 - std::string("\" mailbox").size());
            inBox = 0;
        } else if (r.text.starts_with("Processed total of ")) {
            EXPECT_FALSE(box.empty()) << r.text;
            EXPECT_EQ(r.text, "Processed total of " + std::to_string(++total) + " mails");
            ++inBox;
        } else if (r.text.starts_with("Imported ")) {
            EXPECT_EQ(r.text, "Imported " + std::to_string(inBox) + " mails in \"" + box + "\"");
            EXPECT_EQ(inBox, expected.at(box).size()) << box;
            box.clear();
            ++imported;
        }
    }
    EXPECT_EQ(imported, expected.size());
}
#endif

// Shared hosting names mailboxes "INBOX.Import.Inbox.Work": the run learns the
// prefix and the separator, and the messages arrive byte for byte all the same.
TEST_F(ImportDovecot, DottedNamespaceWithInboxPrefix_Dovecot)
{
    if (dovecot().dottedUser.empty()) GTEST_SKIP() << "the test server has no dotted user";
    const Account dotted{dovecot().dottedUser, dovecot().dottedPassword};
    const char* source = std::getenv("YANTU_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string demo = (m_dir / "demo.tar.gz").string();
    auto made = yantu::test::runProgram({"python3", (fs::path(source) / "bench" / "gen" / "make_corpus.py").string(),
                                         "--demo", "--out", demo});
    ASSERT_TRUE(made) << made.error().message();
    // A level holding the separator stays one level.
    const std::string dots = archive({{"Inbox", mboxOf(1, "in")}, {"Inbox.sbd/", ""}, {"Inbox.sbd/Work.2019", mboxOf(2, "w")}});

    for (const auto& [path, folder] : {std::pair{demo, prefix() + "/demo"}, std::pair{dots, prefix() + "/dots"}}) {
        SCOPED_TRACE(folder);
        auto reports = run(path, dotted, folder);
        for (const auto& r : reports) EXPECT_FALSE(r.error) << r.text;
        // Reports keep the names as the user knows them.
        EXPECT_NE(std::find_if(reports.begin(), reports.end(),
                               [&](const SeenReport& r) { return r.text == "Created \"" + folder + "/Inbox\" mailbox"; }),
                  reports.end());
        ASSERT_TRUE(reports.back().text.ends_with(" imported, 0 refused")) << reports.back().text;

        auto boxes = dovecot().listMailboxes(dotted.user);
        ASSERT_TRUE(boxes) << boxes.error().message();
        for (const auto& [name, messages] : expectedMessages(path, folder)) {
            // The test's own prefix holds a "." too ("yt-Suite.Test-..."): it stays one level.
            std::string wire = "INBOX.";
            for (char ch : name) wire.push_back(ch == '/' ? '.' : ch == '.' ? '_' : ch);
            std::string ownLevel = prefix();
            std::replace(ownLevel.begin(), ownLevel.end(), '.', '_');
            if (name.ends_with("/Work.2019")) {
                EXPECT_EQ(wire, "INBOX." + ownLevel + ".dots.Inbox.Work_2019");
            }
            SCOPED_TRACE(wire);
            EXPECT_NE(std::find(boxes->begin(), boxes->end(), wire), boxes->end())
                << ::testing::PrintToString(*boxes);
            auto stored = dovecot().fetchMessages(dotted.user, wire);
            ASSERT_TRUE(stored) << stored.error().message();
            ASSERT_EQ(stored->size(), messages.size());
            for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE((*stored)[i] == messages[i]) << "message " << i;
        }
    }
    std::string ownLevel = prefix();
    std::replace(ownLevel.begin(), ownLevel.end(), '.', '_');
    auto removed = dovecot().deleteMailbox(dotted.user, "INBOX." + ownLevel);
    EXPECT_TRUE(removed) << removed.error().message();
}
