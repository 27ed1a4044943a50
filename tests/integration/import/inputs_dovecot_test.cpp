// Every input shape of a backup imported by yantu-import-cli into the private
// Dovecot, checked message by message, and a damaged archive imported up to
// its damage: the dry run and the import's last report name what was lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "core/archive/parts.h"
#include "support/cli_run.h"
#include "support/dovecot.h"
#include "unit/import/test_archive.h"

using namespace yantu;
namespace fs = std::filesystem;
using yantu::testing::TarEntry;
using yantu::testing::TestMessage;

namespace {

using yantu::test::runCliWithPassword;

// The bodies are all alike, so only the number in the first field ("work 0", "work 1") tells the
// messages apart. That number is what makes a lost, repeated or reordered message show up when a
// whole mailbox is compared.
std::vector<TestMessage> messages(const std::string& tag, int n)
{
    std::vector<TestMessage> out;
    for (int i = 0; i < n; ++i) out.push_back({tag + " " + std::to_string(i), std::string(3000, 'q') + "\n"});
    return out;
}

// Gives what a mailbox should hold once the first n of ms are imported, in order. An n beyond the
// end gives all of them.
std::vector<std::string> sent(const std::vector<TestMessage>& ms, std::size_t n)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && i < ms.size(); ++i) out.push_back(yantu::testing::sentBytes(ms[i]));
    return out;
}

// Written in binary so that the file has exactly the bytes of text: sizes are compared later, and
// a gzip stream must not be altered. The unnamed stream closes at the end of its statement, so the
// file is complete when the function returns.
void spit(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives each test a directory of its own for the archives it builds, next to the mailbox prefix of
// the base fixture.
class InputsDovecot : public yantu::test::DovecotTest {
protected:
    void SetUp() override
    {
        DovecotTest::SetUp();
        // The hash turns prefix() into plain digits, which make a single directory name whatever
        // characters the prefix holds.
        m_dir = fs::temp_directory_path() / ("yantu-inputs-" + std::to_string(std::hash<std::string>{}(prefix())));
        // A run that was killed may have left this directory behind, and its files would mix with
        // the new ones.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        fs::remove_all(m_dir);
        DovecotTest::TearDown();
    }
    // A failed fetch is recorded as a test failure and gives an empty list, so callers can compare
    // the result without checking it first.
    std::vector<std::string> stored(const std::string& box)
    {
        auto got = dovecot().fetchMessages(dovecot().user, box);
        EXPECT_TRUE(got) << got.error().message();
        return got ? *got : std::vector<std::string>{};
    }
    // Holds the options only. Callers append the archive paths after them, and the password goes
    // separately to runCliWithPassword.
    std::vector<std::string> importArgs(const std::string& folder)
    {
        return {"-server", dovecot().host, "-port", dovecot().port, "-user", dovecot().user, "-folder", folder};
    }
    fs::path m_dir;
};

} // namespace

TEST_F(InputsDovecot, EveryShapeImportsEveryMessage_Dovecot)
{
    // Three mailboxes with 3 + 2 + 2 = 7 messages, the totals the dry run must print.
    const auto inbox = messages("in", 3), work = messages("work", 2), sentBox = messages("sent", 2);
    using yantu::testing::mbox;
    const std::vector<TarEntry> first = {{"Takeout/Mail/Inbox", mbox(inbox)}};
    // An "Inbox.sbd" directory holds the subfolders of Inbox, so this entry is expected as the
    // mailbox Inbox/Work, without the leading Takeout/Mail.
    const std::vector<TarEntry> second = {{"Takeout/Mail/Inbox.sbd/Work", mbox(work)}, {"Takeout/Mail/Sent", mbox(sentBox)}};
    std::vector<TarEntry> whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    const fs::path d = m_dir;
    yantu::testing::writeTarGz(d / "backup.zip", whole, true);
    // Both split sets lie in one directory, so they carry different numbers, 1 and 2, to stay
    // separate sets.
    yantu::testing::writeTarGz(d / "takeout-1-001.zip", first, true);
    yantu::testing::writeTarGz(d / "takeout-1-002.zip", second, true);
    yantu::testing::writeTarGz(d / "takeout-2-001.tgz", first);
    yantu::testing::writeTarGz(d / "takeout-2-002.tgz", second);
    spit(d / "folder" / "Inbox", mbox(inbox));
    spit(d / "folder" / "Inbox.sbd" / "Work", mbox(work));
    spit(d / "folder" / "Sent", mbox(sentBox));
    spit(d / "Inbox.mbox", mbox(inbox));
    struct Case {
        const char* name;
        std::vector<std::string> chosen;
        // True when the input holds Inbox alone: the dry run must then count 1 mailbox and 3
        // messages, and the other two mailboxes are not looked up.
        bool onlyInbox;
    };
    // In the second case only part 002 is named, yet all 7 messages are expected, so part 001 has
    // to be found beside it.
    const Case cases[] = {
        {"zip", {(d / "backup.zip").string()}, false},
        {"zip parts, the second given", {(d / "takeout-1-002.zip").string()}, false},
        {"tgz parts given together", {(d / "takeout-2-001.tgz").string(), (d / "takeout-2-002.tgz").string()}, false},
        {"folder", {(d / "folder").string()}, false},
        {"plain mbox", {(d / "Inbox.mbox").string()}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case imports into its own folder, s0 to s4, so messages stored by one case cannot
        // satisfy the checks of the next.
        const std::string folder = prefix() + "/s" + std::to_string(n++);
        // The dry run gets no server, user or password: it has to work from the files alone.
        std::vector<std::string> args = {"-dry-run"};
        args.insert(args.end(), c.chosen.begin(), c.chosen.end());
        auto dry = runCliWithPassword(args, "");
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_NE(dry.out.find(c.onlyInbox ? "1 mailboxes, 3 messages" : "3 mailboxes, 7 messages"), std::string::npos)
            << dry.out;

        args = importArgs(folder);
        args.insert(args.end(), c.chosen.begin(), c.chosen.end());
        auto run = runCliWithPassword(args, dovecot().password);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // Compares the whole list, so number, order and bytes of the messages must all match.
        EXPECT_EQ(stored(folder + "/Inbox"), sent(inbox, 3));
        if (c.onlyInbox) continue;
        EXPECT_EQ(stored(folder + "/Inbox/Work"), sent(work, 2));
        EXPECT_EQ(stored(folder + "/Sent"), sent(sentBox, 2));
    }
    // The user's files are as they were.
    EXPECT_EQ(fs::file_size(d / "folder" / "Inbox"), mbox(inbox).size());
}

TEST_F(InputsDovecot, DamagedArchiveImportsWhatCameBeforeTheDamage_Dovecot)
{
    using yantu::testing::mbox;
    // Work is made much larger than its neighbours so that a cut by archive size falls inside it.
    const auto inbox = messages("in", 3), work = messages("work", 30), sentBox = messages("sent", 2);
    // The order of the entries matters: Inbox lies before the cut, Work across it and Sent after
    // it.
    yantu::testing::writeTarGz(m_dir / "good.tar.gz",
                               {{"Inbox", mbox(inbox)}, {"Inbox.sbd/Work", mbox(work)}, {"Sent", mbox(sentBox)}});
    std::ifstream in(m_dir / "good.tar.gz", std::ios::binary);
    // The extra parentheses around the first iterator are needed; without them this line would
    // declare a function.
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cut in the middle of Work (compressed, it is most of the archive).
    spit(m_dir / "cut.tar.gz", good.substr(0, good.size() * 6 / 10));
    const std::string path = (m_dir / "cut.tar.gz").string();

    // The dry run says what will be lost before anything is sent.
    auto dry = runCliWithPassword({"-dry-run", path}, "");
    // Messages were found, but the loss alone makes the exit status 1.
    EXPECT_EQ(dry.status, 1);
    // The expected text stops after "work " because the number of the message that was cut depends
    // on how the archive compressed.
    EXPECT_NE(dry.err.find("Damaged archive cut.tar.gz (gzip: unexpected end of file): \"Inbox.sbd/Work\" was damaged, "
                           "its last message left out (From: Sender <sender@example.org>, Subject: work "),
              std::string::npos)
        << dry.err;
    EXPECT_NE(dry.err.find("; nothing after it could be read"), std::string::npos) << dry.err;
    // The count is taken from the dry run, not fixed here, and the real import is then held to it.
    std::size_t workKept = 0;
    {
        std::istringstream lines(dry.out);
        // The prefix "Inbox/Work" and its tab are 11 characters, so substr(11) starts at the
        // count, and stoul stops at the first character that is not a digit.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("Inbox/Work\t")) workKept = std::stoul(line.substr(11));
    }
    // With 0 or all 30 messages kept, the cut would have missed the middle of Work and the checks
    // below would prove little.
    ASSERT_GT(workKept, 0u);
    ASSERT_LT(workKept, work.size());

    auto run = runCliWithPassword([&] {
        auto args = importArgs(prefix());
        args.insert(args.begin(), "-json");
        args.push_back(path);
        return args;
    }(), dovecot().password);
    EXPECT_EQ(run.status, 1);
    std::string last;
    {
        std::istringstream lines(run.out);
        // Leaves the last line of the output in last, which is the import's closing report.
        for (std::string line; std::getline(lines, line);) last = line;
    }
    const auto lastLine = nlohmann::json::parse(last);
    EXPECT_TRUE(lastLine["finished"].get<bool>());
    const std::string text = lastLine["text"].get<std::string>();
    // The total is Inbox's 3 plus what was kept of Work: with 17 kept, the text must begin
    // "Finished importing: 20 imported".
    EXPECT_TRUE(text.starts_with("Finished importing: " + std::to_string(3 + workKept) + " imported")) << text;
    EXPECT_NE(text.find("\"Inbox.sbd/Work\" was damaged"), std::string::npos) << text;
    // Named by what reached the disk of it: its subject may be cut too.
    EXPECT_NE(text.find("its last message left out (From: Sender <sender@example.org>, Subject: work "),
              std::string::npos)
        << text;
    // Before the damage: whole; the cut file: its whole messages; after it: nothing.
    EXPECT_EQ(stored(prefix() + "/Inbox"), sent(inbox, 3));
    // The messages kept must be the first ones of Work, in order and unchanged, as many as the dry
    // run announced.
    EXPECT_EQ(stored(prefix() + "/Inbox/Work"), sent(work, workKept));
    // Looks in the list of mailboxes instead of fetching, because Sent must not even have been
    // created.
    auto boxes = dovecot().listMailboxes(dovecot().user);
    ASSERT_TRUE(boxes);
    EXPECT_EQ(std::count(boxes->begin(), boxes->end(), prefix() + "/Sent"), 0);
}
