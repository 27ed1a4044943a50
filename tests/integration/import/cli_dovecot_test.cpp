// yantu-import-cli in-process against the private Dovecot: exit statuses, the
// JSON lines and the plain report lines of whole imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "core/archive/extract.h"
#include "core/mbox/reader.h"
#include "support/dovecot.h"
#include "unit/import/test_archive.h"

using namespace yantu;
namespace fs = std::filesystem;

namespace {

// Runs whole imports through cli::runCli inside the test process and compares exit status,
// captured output and what the server holds afterwards. A test packs its mail folders with
// archive(), hands the path to cli() together with an account and a target folder, then asks the
// Dovecot helpers for the stored messages, flags and dates. Target folders start with prefix(),
// and a test that runs several imports gives each its own subfolder, so one import's mail is not
// counted in another. The temporary directories are kept in m_dirs until TearDown.
class CliDovecot : public yantu::test::DovecotTest {
protected:
    struct Run {
        int status;
        std::string out, err;
    };

    // The password is not put among the arguments: it reaches the command line code through the
    // environment lookup below. Both streams are captured apart, since several tests check which
    // of the two a line went to.
    Run cli(std::vector<std::string> args, const std::string& password, bool terminal = false)
    {
        std::ostringstream out, err;
        cli::CliIo io(out, err);
        io.outIsTerminal = terminal;
        // Answers from this lambda and not from the real environment, so a variable set on the
        // machine running the tests cannot change a result. The password is captured by value.
        io.getEnv = [password](const std::string& k) -> std::optional<std::string> {
            if (k == "YANTU_IMPORT_PASSWORD") return password;
            return std::nullopt;
        };
        // A prompt for a secret gets no answer, so a run that asks for one cannot sit waiting for
        // a keyboard.
        io.readSecret = [](const std::string&) { return std::nullopt; };
        io.cancel = std::make_shared<CancellationToken>();
        int status = cli::runCli(args, io);
        return {status, out.str(), err.str()};
    }

    // Writes the entries to a .tar.gz and returns its path. Calls within one test share the
    // directory named after prefix(), and the number keeps the files apart: it is taken after the
    // push, so the first is backup1.tar.gz and the second backup2.tar.gz. Tests also put their
    // refused archives in this directory, to have them removed with it.
    std::string archive(const std::vector<yantu::testing::TarEntry>& entries)
    {
        auto dir = fs::temp_directory_path() / ("yantu-cli-" + prefix());
        fs::create_directories(dir);
        // Noted before the file is written, so the directory is cleaned up even if the writing
        // fails.
        m_dirs.push_back(dir);
        auto file = dir / ("backup" + std::to_string(m_dirs.size()) + ".tar.gz");
        yantu::testing::writeTarGz(file, entries);
        return file.string();
    }

    void TearDown() override
    {
        // The same directory is listed once per archive() call. remove_all on a path already gone
        // returns 0 and is no error.
        for (const auto& d : m_dirs) fs::remove_all(d);
        DovecotTest::TearDown();
    }

    std::vector<fs::path> m_dirs;
};

// Parses the output line by line. A line that is not JSON makes parse throw and fails the test, so
// using this also checks that -json mixes no plain text into standard output.
std::vector<nlohmann::json> jsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

} // namespace

TEST_F(CliDovecot, ExitStatusTellsWhetherEveryMessageWasImported_Dovecot)
{
    const auto& d = dovecot();
    // The body alone is 100 bytes over the limit, so the message is too large whatever its headers
    // add.
    const std::string big(d.quotaLimit + 100, 'x');
    // One archive for the three cases: the outcome differs only by the account. The plain user
    // takes both messages, the quota user refuses the second.
    auto path = archive({{"Inbox", yantu::testing::mbox({{"small"}, {"big", big + "\n"}})}});
    struct Case {
        const char* name;
        std::string user, password;
        int status;
        std::size_t errors; // error lines among the JSON objects
    };
    const Case cases[] = {
        {"every message imported", d.user, d.password, 0, 0},
        {"one message refused", d.quotaUser, d.quotaPassword, 1, 1},
        {"wrong password", d.user, "not-the-password", 1, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first and the last case use the same account, so the index keeps their folders apart
        // (c0, c2).
        auto folder = prefix() + "/c" + std::to_string(index++);
        auto r = cli({"-json", "-server", d.host, "-port", d.port, "-user", c.user, "-folder", folder, path},
                     c.password);
        EXPECT_EQ(r.status, c.status) << r.err;
        auto lines = jsonLines(r.out);
        // Needed before lines.back() below, which is undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        std::size_t errors = 0, finished = 0;
        for (const auto& l : lines) {
            ASSERT_TRUE(l.contains("text") && l.contains("longtext") && l.contains("error") && l.contains("finished"));
            // Adding a bool counts the lines where it is true.
            errors += l["error"].get<bool>();
            finished += l["finished"].get<bool>();
        }
        EXPECT_EQ(errors, c.errors);
        // Even the run that fails to sign in has to end with one finished line, and it has to be
        // the last, so a program reading the output knows when to stop.
        EXPECT_EQ(finished, 1u);
        EXPECT_TRUE(lines.back()["finished"].get<bool>());
    }
}

TEST_F(CliDovecot, PlainLinesAndRefusalDetailsAsText_Dovecot)
{
    const auto& d = dovecot();
    auto path = archive({{"Inbox", yantu::testing::mbox({{"small"}, {"Too big", std::string(d.quotaLimit + 100, 'x') + "\n"}})}});
    // Next to the archive, so TearDown removes it too.
    const std::string refused = (fs::path(path).parent_path() / "refused.tar.gz").string();
    auto r = cli({"-server", d.host, "-port", d.port, "-user", d.quotaUser, "-folder", prefix(), "-refused", refused, path},
                 d.quotaPassword);
    // One message went in, but a single refusal is enough for status 1.
    EXPECT_EQ(r.status, 1);
    // Compared whole, so an extra line fails as well as a missing one. The archive holds two
    // messages, yet the processed and imported counts both say 1: the refused one shows up only in
    // the last line.
    EXPECT_EQ(r.out, "Decompressing selected archive\nFinished decompressing\nSuccessfully connected to IMAP server\n"
                     "Created \"" + prefix() + "/Inbox\" mailbox\nProcessed total of 1 mails\nImported 1 mails in \"" +
                         prefix() + "/Inbox\"\nFinished importing: 1 imported, 1 refused\n");
    // The server's own reason with its code, without its timing note; the
    // message named in English; each said once.
    EXPECT_EQ(r.err, "Error encountered while processing mails: Failed to execute operation: [LIMIT] Mail size is "
                     "larger than the maximum size allowed by server configuration.\n"
                     "The following message could not be imported:\n- From: Sender <sender@example.org>\n"
                     "- To: rcpt@example.org\n- Subject: Too big\n- Date: 05 Mar 2015 09:07\n"
                     "What to do: The server takes no message this large.\n"
                     "1 refused message written to " + refused + "\n");
    // The refused archive is unpacked and read with the project's own extractor and mbox reader.
    // Its mailbox sits at the top as Inbox, without the import folder in front.
    std::vector<std::string> saved;
    const fs::path unpacked = fs::path(path).parent_path() / "refused";
    auto extracted = yantu::extractTarGz(refused, unpacked.string());
    ASSERT_TRUE(extracted) << extracted.error().message();
    auto read = yantu::readMboxFile((unpacked / "Inbox").string(),
                                    [&](yantu::MessageReader& m) { saved.push_back(m.bytes()); });
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(saved.size(), 1u);
    // The reader has to give back the message in the form in which it would have been sent, so
    // saving it lost nothing.
    EXPECT_EQ(saved[0], yantu::testing::sentBytes({"Too big", std::string(d.quotaLimit + 100, 'x') + "\n"}));
}

// The saved refusals imported again once the server takes them: every message
// back in its own mailbox of the tree, byte for byte, dated by its own From line.
TEST_F(CliDovecot, RefusedArchiveImportsBackIntoEachMailbox_Dovecot)
{
    const auto& d = dovecot();
    using yantu::testing::TestMessage;
    const std::string big(d.quotaLimit + 100, 'x');
    const TestMessage inboxBig{"Inbox big", big + "\n"}, cBig1{"C big 1", big + "\n"}, cBig2{"C big 2", big + "\n"};
    // No Date field: its date is its From line's. A quoted body line stays one line of the message.
    const std::string undated = "From a@b Tue Jul  1 10:52:37 2003\nSubject: B big\n\n" + big + "\n>From me.\n\n";
    // What the server should hold for the undated message: the From line and the blank line that
    // ends an mbox entry are gone, line ends are CR LF, and ">From me." has lost its quoting mark.
    const std::string undatedSent = "Subject: B big\r\n\r\n" + big + "\r\nFrom me.\r\n";
    // Seven messages on three levels. "in 1", the one in A and the first in B are small; "Inbox
    // big", "B big", "C big 1" and "C big 2" are over the limit. Folder B mixes both kinds, C
    // holds only refusals and A none, so each way a folder can end up in the refused archive is
    // covered.
    auto path = archive({
        {"Inbox", yantu::testing::mbox({{"in 1"}, inboxBig})},
        {"A", yantu::testing::mboxOf(1, "a")},
        {"A.sbd/", ""},
        {"A.sbd/B", yantu::testing::mboxOf(1, "b") + undated},
        {"A.sbd/B.sbd/", ""},
        {"A.sbd/B.sbd/C", yantu::testing::mbox({cBig1, cBig2})},
    });
    const std::string refused = (fs::path(path).parent_path() / "refused.tar.gz").string();
    // Pipelined, a refusal may be answered once the next mailbox has begun: it still goes to its own.
    auto first = cli({"-server", d.host, "-port", d.port, "-user", d.quotaUser, "-folder", prefix() + "/q",
                      "-pipeline", "8", "-refused", refused, path},
                     d.quotaPassword);
    EXPECT_EQ(first.status, 1);
    // Of the seven, the three small ones go in and the four big ones are refused.
    EXPECT_NE(first.out.find("Finished importing: 3 imported, 4 refused\n"), std::string::npos) << first.out;
    EXPECT_NE(first.err.find("4 refused messages written to " + refused), std::string::npos) << first.err;

    // The refused archive is now the input, with an account that accepts the large messages. This
    // is an ordinary import: no option says that the archive came from an earlier run.
    auto again = cli({"-json", "-server", d.host, "-port", d.port, "-user", d.user, "-folder", prefix() + "/again",
                      refused},
                     d.password);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(jsonLines(again.out).back()["text"], "Finished importing: 4 imported, 0 refused");
    // The .sbd directories have turned into levels of the mailbox path, so A.sbd/B.sbd/C is read
    // back as A/B/C. C's two messages must also keep their order.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"Inbox", {yantu::testing::sentBytes(inboxBig)}},
        {"A/B", {undatedSent}},
        {"A/B/C", {yantu::testing::sentBytes(cBig1), yantu::testing::sentBytes(cBig2)}},
    };
    for (const auto& [box, messages] : expected) {
        SCOPED_TRACE(box);
        auto stored = d.fetchMessages(d.user, prefix() + "/again/" + box);
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_EQ(*stored, messages);
    }
    auto dates = d.receivedDates(d.user, prefix() + "/again/A/B");
    ASSERT_TRUE(dates) << dates.error().message();
    // The date in the From line read as UTC: 1 July 2003 00:00:00 is 1057017600, and 10:52:37 adds
    // 39157 seconds, which makes 1057056757.
    EXPECT_EQ(*dates, std::vector<long long>{1057056757});
    // "A" held nothing refused: no messages of it come back.
    auto parent = d.fetchMessages(d.user, prefix() + "/again/A");
    // A may be missing, which makes the fetch fail, or exist only as the parent of A/B, which
    // gives an empty list. Both are right; a message in it is not.
    EXPECT_TRUE(!parent || parent->empty());
}

TEST_F(CliDovecot, LiveLineCountsFromTheFirstPass_Dovecot)
{
    const auto& d = dovecot();
    // Two mailboxes of different sizes, so the total of 5 cannot be mistaken for the count of
    // either one.
    auto path = archive({{"A", yantu::testing::mboxOf(3, "a")}, {"B", yantu::testing::mboxOf(2, "b")}});
    // The last argument makes the output count as a terminal, which the live line needs; the other
    // tests leave it false.
    auto r = cli({"-server", d.host, "-port", d.port, "-user", d.user, "-folder", prefix(), path}, d.password, true);
    EXPECT_EQ(r.status, 0) << r.err;
    // The last line is the final state of the live line: every message of the total done.
    EXPECT_NE(r.out.find("Finished importing: 5 imported, 0 refused\n" + prefix() + "/B  5/5 msgs"), std::string::npos) << r.out;
}

// Trees as mail programs leave them: exactly their mail folders become mailboxes,
// and a file that is neither a mailbox nor a mail program's own is named.
TEST_F(CliDovecot, MailProgramTreesImportIntoExactlyTheirMailFolders_Dovecot)
{
    const auto& d = dovecot();
    // One message per mailbox, so a folder that was merged with another or read twice shows as a
    // count other than 1.
    const std::string box = yantu::testing::mboxOf(1, "m");
    // Three mailboxes among files that mail programs and desktop systems leave beside them. The
    // binary ones are built with an explicit length, because a plain C string would end at its
    // first zero byte.
    const std::vector<yantu::testing::TarEntry> localFolders = {
        {"Inbox", box},           {"Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n"},
        {"Inbox.sbd/", ""},       {"Inbox.sbd/Work", box},
        {"Inbox.sbd/Work.msf", "x"}, {"Trash", box},
        {"Trash.msf", "x"},       {"msgFilterRules.dat", "version=\"9\"\nlogging=\"no\"\n"},
        {"filterlog.html", "<html></html>"}, {"popstate.dat", "# POP3 State File\n"},
        {"Thumbs.db", std::string("\xd0\xcf\x11\xe0", 4)}, {".DS_Store", std::string("\0\0\0\1Bud1", 8)},
        {"._Inbox", std::string("\0\5\26\7", 4)},
    };
    // The same tree plus one file, so the error line and status 1 can only come from notes.txt.
    auto withStray = localFolders;
    withStray.push_back({"notes.txt", "Shopping list\n"});
    // Here a mailbox is a directory with the messages in a file named mbox inside it, and a child
    // mailbox is a directory within its parent's. The .mbox ending is dropped from each level, so
    // Archive.mbox/Clients.mbox/mbox becomes Archive/Clients. Sent.mbox is a plain file and loses
    // its ending the same way.
    const std::vector<yantu::testing::TarEntry> appleExport = {
        {"Archive.mbox/", ""},
        {"Archive.mbox/Info.plist", "<?xml version=\"1.0\"?>\n"},
        {"Archive.mbox/table_of_contents", std::string("\0\1", 2)},
        {"Archive.mbox/mbox", box},
        {"Archive.mbox/Clients.mbox/", ""},
        {"Archive.mbox/Clients.mbox/Info.plist", "<?xml version=\"1.0\"?>\n"},
        {"Archive.mbox/Clients.mbox/mbox", box},
        {"Sent.mbox", box},
    };
    struct Case {
        const char* name;
        std::vector<yantu::testing::TarEntry> entries;
        int status;
        std::vector<std::string> mailboxes; // below the import folder
        std::vector<std::string> errors;    // the error lines' texts
    };
    const Case cases[] = {
        {"Thunderbird's Local Folders with the systems' files", localFolders, 0, {"Inbox", "Inbox/Work", "Trash"}, {}},
        {"the same with a stray text file", withStray, 1, {"Inbox", "Inbox/Work", "Trash"},
         {"Not imported: 1 file that is not an mbox file: notes.txt"}},
        {"an Apple Mail export", appleExport, 0, {"Archive", "Archive/Clients", "Sent"}, {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, t0 to t2, as all of them sign in as the same user.
        const std::string folder = prefix() + "/t" + std::to_string(index++);
        auto r = cli({"-json", "-server", d.host, "-port", d.port, "-user", d.user, "-folder", folder,
                      archive(c.entries)},
                     d.password);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::vector<std::string> errors;
        for (const auto& l : jsonLines(r.out))
            if (l["error"].get<bool>()) errors.push_back(l["text"]);
        // An empty expected list means no error line at all: the known companion files must be
        // passed over without an error.
        EXPECT_EQ(errors, c.errors);
        auto boxes = d.listMailboxes(d.user);
        ASSERT_TRUE(boxes) << boxes.error().message();
        std::vector<std::string> ours;
        // The listing covers the whole account. The slash in the comparison leaves out the import
        // folder itself and any folder whose name merely begins the same way; the cut then leaves
        // the path below it.
        for (const auto& b : *boxes)
            if (b.starts_with(folder + "/")) ours.push_back(b.substr(folder.size() + 1));
        // Compared as a whole and by position, so a mailbox made from, say, Inbox.msf would fail
        // here.
        EXPECT_EQ(ours, c.mailboxes);
        for (const auto& name : c.mailboxes) {
            auto stored = d.fetchMessages(d.user, folder + "/" + name);
            ASSERT_TRUE(stored) << stored.error().message();
            EXPECT_EQ(stored->size(), 1u) << name;
        }
    }
}

// The state Thunderbird and the classic mbox tools keep in each message's header
// reaches the server as flags; the message's bytes do not change.
TEST_F(CliDovecot, MessageStateBecomesFlagsAndDeletedMailStaysOut_Dovecot)
{
    const auto& d = dovecot();
    struct Case {
        const char* headers; // each line ending in "\n"
        std::vector<std::string> flags;
    };
    // X-Mozilla-Status is a hexadecimal set of bits: 0001 gives \Seen, 0003 adds \Answered with
    // its 2, 0005 adds \Flagged with its 4, and 1001 adds $Forwarded with its 1000. In the classic
    // fields R stands for seen, A for answered, F for flagged and T for draft, while O gives no
    // flag. The last case has no state and must get no flags.
    const Case cases[] = {
        {"X-Mozilla-Status: 0001\n", {"\\Seen"}},
        {"X-Mozilla-Status: 0003\n", {"\\Answered", "\\Seen"}},
        {"X-Mozilla-Status: 0005\n", {"\\Flagged", "\\Seen"}},
        {"X-Mozilla-Status: 1001\n", {"$Forwarded", "\\Seen"}},
        {"X-Mozilla-Status: 0000\nX-Mozilla-Status2: 00000000\n"
         "X-Mozilla-Keys: $label1 projet_x                                        \n",
         {"$label1", "projet_x"}},
        {"X-Mozilla-Status: 0000\nX-Mozilla-Keys: bad(tag) caf\xc3\xa9 ok\n", {"ok"}}, // only IMAP atoms
        {"X-Mozilla-Status: 0001\nStatus: O\nX-Status: F\n", {"\\Seen"}},           // Thunderbird's field wins
        {"Status: RO\nX-Status: AF\n", {"\\Answered", "\\Flagged", "\\Seen"}},
        {"Status: O\nX-Status: T\n", {"\\Draft"}},
        {"X-Mozilla-Status: zz\nStatus: R\n", {"\\Seen"}}, // unreadable: the classic fields
        {"", {}},
    };
    // 0009 is 0001 with 0008, so this message is both read and deleted. The read part matters at
    // the end of the test, where the message is imported after all.
    const std::string deletedHeaders = "X-Mozilla-Status: 0009\n";
    // messages is what a normal import should store; everything also has the deleted one and is
    // what the archive contains.
    std::vector<yantu::testing::TestMessage> messages, everything;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        messages.push_back({"state " + std::to_string(i), "Hello.\n", cases[i].headers});
    everything = messages;
    // Put in the middle and not at an end: if the skipped message upset the pairing of flags with
    // messages, the cases after it would show it.
    everything.insert(everything.begin() + 2, {"deleted", "Gone.\n", deletedHeaders});
    const auto path = archive({{"Inbox", yantu::testing::mbox(everything)}});

    // Pipelined and one by one must give the same result, so both runs use the same archive and
    // the same checks.
    for (const bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one at a time");
        const std::string folder = prefix() + (pipelined ? "/p" : "/s");
        std::vector<std::string> args = {"-json", "-server", d.host, "-port", d.port, "-user", d.user,
                                         "-folder", folder, path};
        // Put at the front, so the archive path stays the last argument.
        if (pipelined) args.insert(args.begin(), {"-pipeline", "8"});
        auto r = cli(args, d.password);
        // Mail left out because it was deleted is no failure, so the status is still 0.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto lines = jsonLines(r.out);
        std::vector<std::string> texts;
        for (const auto& l : lines) texts.push_back(l["text"]);
        const std::string report = "Left out 1 messages deleted in the mail program from \"" + folder + "/Inbox\"";
        EXPECT_NE(std::find(texts.begin(), texts.end(), report), texts.end()) << r.out;
        EXPECT_EQ(texts.back(), "Finished importing: " + std::to_string(messages.size()) +
                                    " imported, 0 refused, 1 deleted left out");
        EXPECT_EQ(lines.back()["deleted"], 1);

        auto flags = d.messageFlags(d.user, folder + "/Inbox");
        ASSERT_TRUE(flags) << flags.error().message();
        // Checked before the loop indexes both lists by case number; the same goes for the stored
        // messages below.
        ASSERT_EQ(flags->size(), std::size(cases));
        auto stored = d.fetchMessages(d.user, folder + "/Inbox");
        ASSERT_TRUE(stored) << stored.error().message();
        ASSERT_EQ(stored->size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].headers);
            // Sorted in a copy, since the cases are const and the comparison goes by position.
            auto want = cases[i].flags;
            std::sort(want.begin(), want.end());
            EXPECT_EQ((*flags)[i], want);
            EXPECT_EQ((*stored)[i], yantu::testing::sentBytes(messages[i]));
        }
    }

    // Asked for, deleted mail comes back, without any mark of its deletion.
    const std::string folder = prefix() + "/all";
    auto r = cli({"-server", d.host, "-port", d.port, "-user", d.user, "-folder", folder, "-include-deleted", path},
                 d.password);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The line end right after "refused" is part of the check: the tail about deleted messages
    // left out must not appear in this run.
    EXPECT_NE(r.out.find("Finished importing: " + std::to_string(everything.size()) + " imported, 0 refused\n"),
              std::string::npos)
        << r.out;
    auto flags = d.messageFlags(d.user, folder + "/Inbox");
    ASSERT_TRUE(flags) << flags.error().message();
    ASSERT_EQ(flags->size(), everything.size());
    // Index 2 is where the deleted message was inserted. It keeps \Seen from its 0001 bit, and its
    // 0008 bit must not turn into \Deleted.
    EXPECT_EQ((*flags)[2], std::vector<std::string>{"\\Seen"});
}

// A Gmail export (Google Takeout), English and French labels in two mbox files
// (the second one per label, so a message comes twice): each message lands in
// the folders its labels give, byte for byte, with its state and its date, by
// either choice; Spam, Trash and Chat stay out and are named; a second run of
// the same export adds nothing.
TEST_F(CliDovecot, GmailExportIntoLabelFoldersBothWaysAndNothingTwice_Dovecot)
{
    const auto& d = dovecot();
    struct Message {
        std::string labels; // the X-Gmail-Labels value as written, folded or encoded
        std::string subject;
        // The folders expected with one folder per message and with a copy per label, then the
        // flags. Empty folder lists mean that the message stays out of both imports.
        std::vector<std::string> oneFolder, perLabel, flags;
        bool dated = true;
    };
    // The labels mix real folders with states. For "a", Opened becomes \Seen, the quoted label
    // keeps its comma, and Inbox counts as a folder only when each label gets a copy. Likewise "b"
    // goes to Famille été alone or also to Envoyés. "d" has no label but Sent, so it lands there
    // either way, and "e" has none that names a folder of its own and goes to Archives.
    const Message messages[] = {
        {"Inbox,Opened,\r\n \"Clients, grands\"", "a", {"Clients, grands"}, {"Clients, grands", "Inbox"}, {"\\Seen"}},
        {"=?UTF-8?Q?Famille_=C3=A9t=C3=A9?=, =?UTF-8?Q?Envoy=C3=A9s?=,Starred", "b", {"Famille été"},
         {"Envoyés", "Famille été"}, {"\\Flagged"}},
        {"Travail/Clients,Boîte de réception,IMAP_$Forwarded", "c", {"Travail/Clients"},
         {"Boîte de réception", "Travail/Clients"}, {"$Forwarded"}},
        {"Sent,Ouvert", "d", {"Sent"}, {"Sent"}, {"\\Seen"}, false}, // dated by its From line only
        {"Archived,Important,Category Updates", "e", {"Archives"}, {"Archives"}, {}},
        {"Spam,Unread", "spam", {}, {}, {}},
        {"Corbeille,Ouvert", "trash", {}, {}, {}},
        {"Chat", "chat", {}, {}, {}},
    };
    // Builds a message as the server should hold it, with CR LF line ends. The labels field goes
    // in as written, folds and encoding included, and the body has a line starting with "From " to
    // test the quoting. The subject also makes the Message-ID, so it differs from message to
    // message.
    auto bytesOf = [](const Message& m) {
        return "X-GM-THRID: 1614052608291360005\r\nX-Gmail-Labels: " + m.labels +
               "\r\nFrom: Ami <ami@example.org>\r\nTo: moi@example.org\r\nSubject: " + m.subject + "\r\n" +
               (m.dated ? "Date: Thu, 5 Mar 2015 09:07:33 +0100\r\n" : "") + "Message-ID: <" + m.subject +
               "@example.org>\r\n\r\nFrom the start of a line\r\nend\r\n";
    };
    // Wraps a message as one mbox entry: a From line in front, a blank line behind, and body lines
    // that start with "From " quoted. It works on its own copy of the bytes.
    auto inMbox = [](std::string bytes) {
        // The mark goes in after the line feed, and moving on by 2 lands on the F of the quoted
        // line, so the same place is not found again. The header "From: Ami" is left alone because
        // a colon and not a space follows the word.
        for (std::size_t at = 0; (at = bytes.find("\nFrom ", at)) != std::string::npos; at += 2) bytes.insert(at + 1, ">");
        return "From 1614052608291360005@xxx Thu Oct 11 17:55:17 +0000 2018\r\n" + bytes + "\r\n";
    };
    std::string all, clients;
    for (const auto& m : messages) all += inMbox(bytesOf(m));
    // The messages "a" and "c" once more, byte for byte the same as in the first file.
    clients = inMbox(bytesOf(messages[0])) + inMbox(bytesOf(messages[2]));
    const auto path = archive({{"Takeout/", ""},
                               {"Takeout/archive_browser.html", "<html></html>"},
                               {"Takeout/Mail/", ""},
                               {"Takeout/Mail/Tous les messages, y compris ceux du dossier Spam.mbox", all},
                               {"Takeout/Mail/Clients.mbox", clients},
                               {"Takeout/Mail/User Settings/Filters.xml", "<feed/>"}});

    // Asked for, Spam, Trash and Chat come too, each in its label's folder.
    auto withSpam = cli({"-dry-run", "-include-spam-trash", path}, d.password);
    // A dry run is given no server, user or folder, so what it reports comes from the archive
    // alone.
    ASSERT_EQ(withSpam.status, 0) << withSpam.err;
    // The tab after the 1 ends the count, so a count such as 10 would not match.
    for (const char* box : {"Chat\t1\t", "Corbeille\t1\t", "Spam\t1\t"})
        EXPECT_NE(withSpam.out.find(box), std::string::npos) << withSpam.out;
    // The two files hold ten messages, but "a" and "c" are repeated, which leaves 8. Each goes to
    // one folder of its own: five from the ordinary labels, and Spam, Corbeille and Chat. With a
    // copy per label there would be 11 of each, so this also shows that one folder per message is
    // the default.
    EXPECT_NE(withSpam.out.find("8 mailboxes, 8 messages"), std::string::npos) << withSpam.out;

    for (const bool perLabel : {false, true}) {
        SCOPED_TRACE(perLabel ? "a copy per label" : "one folder per message");
        const std::string folder = prefix() + (perLabel ? "/each" : "/one");
        std::vector<std::string> args = {"-server", d.host, "-port", d.port, "-user", d.user, "-folder", folder, path};
        if (perLabel) args.insert(args.begin(), "-copy-per-label");

        // The option is written out both ways here, while the real import below simply leaves it
        // out for one folder per message. Both spellings have to lead to the same choice.
        auto dry = cli({"-dry-run", perLabel ? "-copy-per-label" : "-copy-per-label=false", path}, d.password);
        ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
        // In a dry run these notes go to standard error; the real import below prints the Gmail
        // one on standard output.
        EXPECT_NE(dry.err.find("Left out of the Gmail export: 1 Spam, 1 Corbeille, 1 Chat messages"), std::string::npos)
            << dry.err;
        EXPECT_NE(dry.err.find("Left out, holds no mail: Takeout/Mail/User Settings/Filters.xml"), std::string::npos)
            << dry.err;

        // Which messages each folder should hold. The pointers refer to the messages array, which
        // outlives the map.
        std::map<std::string, std::vector<const Message*>> want;
        std::size_t copies = 0;
        for (const auto& m : messages)
            for (const auto& f : perLabel ? m.perLabel : m.oneFolder) {
                // Added in the order of the export, since the stored messages are compared by
                // index. The total comes to 5 with one folder per message and to 8 with a copy per
                // label.
                want[f].push_back(&m);
                ++copies;
            }
        auto r = cli(args, d.password);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Finished importing: " + std::to_string(copies) + " imported, 0 refused"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Left out of the Gmail export: 1 Spam, 1 Corbeille, 1 Chat messages"), std::string::npos)
            << r.out;

        auto boxes = d.listMailboxes(d.user);
        ASSERT_TRUE(boxes);
        std::vector<std::string> ours, wantBoxes;
        // Travail is left out of the comparison: it is there only as the parent of
        // Travail/Clients, and no message has it as a label.
        for (const auto& b : *boxes)
            if (b.starts_with(folder + "/") && b != folder + "/Travail") ours.push_back(b.substr(folder.size() + 1));
        // The map yields its keys in byte order, and the comparison below goes by position, so the
        // listing has to come in that order too.
        for (const auto& [box, _] : want) wantBoxes.push_back(box);
        EXPECT_EQ(ours, wantBoxes);
        for (const auto& [box, list] : want) {
            SCOPED_TRACE(box);
            auto stored = d.fetchMessages(d.user, folder + "/" + box);
            auto flags = d.messageFlags(d.user, folder + "/" + box);
            auto dates = d.receivedDates(d.user, folder + "/" + box);
            ASSERT_TRUE(stored && flags && dates);
            ASSERT_EQ(stored->size(), list.size());
            for (std::size_t i = 0; i < list.size(); ++i) {
                // As sent: "From the start" was ">From" in the export.
                EXPECT_EQ((*stored)[i], bytesOf(*list[i]));
                auto wantFlags = list[i]->flags;
                std::sort(wantFlags.begin(), wantFlags.end());
                EXPECT_EQ((*flags)[i], wantFlags);
                // The Date field, 5 March 2015 09:07:33 +0100, is 08:07:33 UTC and gives
                // 1425542853. Message "d" has no such field and takes the date of its From line,
                // 11 October 2018 17:55:17 UTC, which is 1539280517.
                EXPECT_EQ((*dates)[i], list[i]->dated ? 1425542853 : 1539280517);
            }
        }

        // The same export again: every message is there already.
        auto again = cli(args, d.password);
        ASSERT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("Finished importing: 0 imported"), std::string::npos) << again.out;
        // The report saying 0 imported is not enough: the server's own count per folder must not
        // have grown.
        for (const auto& [box, list] : want) {
            auto stored = d.fetchMessages(d.user, folder + "/" + box);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->size(), list.size()) << box;
        }
    }
}

// The same three folders in every layout a backup comes in: each import gives
// the same mailboxes holding the same bytes with the same state; only the names
// of readpst's flat output differ, as it keeps no hierarchy.
TEST_F(CliDovecot, EveryLayoutImportsTheSameMessages_Dovecot)
{
    const auto& d = dovecot();
    // The only one of the three with a state, which should become \Seen, and with a body line that
    // needs quoting in an mbox file.
    const std::string one = "From: a@example.org\nSubject: one\nStatus: RO\n\nbody\nFrom the start\n";
    const std::string two = "From: b@example.org\nSubject: two\n\nthere\n";
    const std::string three = "From: c@example.org\nSubject: three\n\nthree\n";
    // Joins messages into one mbox text with LF line ends, quoting lines that start with "From ".
    // Each message is copied in the loop because the elements of an initializer_list are const.
    // The From line can be replaced, as readpst writes a different one.
    auto mbox = [](std::initializer_list<std::string> messages, const std::string& from = "x@y Mon Jan  1 10:00:00 2024") {
        std::string out;
        for (std::string m : messages) {
            for (std::size_t at = 0; (at = m.find("\nFrom ", at)) != std::string::npos; at += 2) m.insert(at + 1, ">");
            out += "From " + from + "\n" + m + "\n";
        }
        return out;
    };
    // Applied to the finished mbox text, so the From lines and the blank lines between messages
    // end in a lone CR as well.
    auto crOnly = [](std::string s) {
        std::replace(s.begin(), s.end(), '\n', '\r');
        return s;
    };
    // Gives the form expected on the server. It takes LF text only; a CR already there would be
    // doubled.
    auto crlf = [](const std::string& lf) {
        std::string out;
        for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // The sender is a quoted name with a space in it, not an address, and the line must still be
    // recognised as the start of a message.
    const std::string readpstFrom = "\"Jean Dupont\" Mon Jan  1 10:00:00 2024";
    const std::vector<std::string> nested = {"Inbox", "Inbox/Clients", "Sent"};
    struct Layout {
        const char* name;
        std::vector<yantu::testing::TarEntry> entries;
        // The order is fixed, because the checks pair these names by index with the groups of
        // messages below.
        std::vector<std::string> mailboxes; // of Inbox (one, two), Clients (three), Sent (three)
        std::vector<std::string> args = {};
    };
    // Some layouts carry a trap. The maildir has a partly delivered file in tmp that must stay
    // out. In readpst's flat output Inbox.mbox00000001 is a second folder of the same name and
    // becomes "Inbox (2)". Notes.json and Thumbs.db have names of files that are not mail, but
    // contain messages and so must be imported. The profile has a Trash in another account, which
    // the -mail-account option has to keep out.
    const Layout layouts[] = {
        {"tb", {{"Inbox", mbox({one, two})}, {"Inbox.sbd/Clients", mbox({three})}, {"Sent", mbox({three})}}, nested},
        {"mac",
         {{"Inbox", crOnly(mbox({one, two}))}, {"Inbox.sbd/Clients", crOnly(mbox({three}))}, {"Sent", crOnly(mbox({three}))}},
         nested},
        {"maildir",
         {{"Inbox/cur/1.eml", one}, {"Inbox/cur/2.eml", two}, {"Inbox/tmp/3.eml", "From: partial"},
          {"Inbox.sbd/Clients/cur/1.eml", three}, {"Sent/cur/1.eml", three}},
         nested},
        {"readpst-r",
         {{"Personal Folders/Inbox/mbox", mbox({one, two}, readpstFrom)},
          {"Personal Folders/Inbox/calendar", ""},
          {"Personal Folders/Inbox/Clients/mbox", mbox({three}, readpstFrom)},
          {"Personal Folders/Sent/mbox", mbox({three}, readpstFrom)},
          {"Personal Folders/Sent/contacts", ""}},
         nested},
        {"readpst-k",
         {{"Inbox.mbox", mbox({one, two}, readpstFrom)},
          {".Inbox.directory/Clients.mbox", mbox({three}, readpstFrom)},
          {"Sent.mbox", mbox({three}, readpstFrom)}},
         nested},
        {"readpst-flat",
         {{"Inbox.mbox", mbox({one, two}, readpstFrom)},
          {"Inbox.mbox00000001", mbox({three}, readpstFrom)},
          {"Sent.mbox", mbox({three}, readpstFrom)}},
         {"Inbox", "Inbox (2)", "Sent"}},
        {"companion-names",
         {{"Notes.json", mbox({one, two})}, {"Notes.json.sbd/Clients", mbox({three})}, {"Thumbs.db", mbox({three})}},
         {"Notes.json", "Notes.json/Clients", "Thumbs.db"}},
        {"profile",
         {{"p/prefs.js", "user_pref();\n"},
          {"p/Mail/Local Folders/Trash", mbox({three})},
          {"p/ImapMail/imap.example.com/INBOX", mbox({one, two})},
          {"p/ImapMail/imap.example.com/INBOX.sbd/Clients", mbox({three})},
          {"p/ImapMail/imap.example.com/Sent", mbox({three})}},
         {"INBOX", "INBOX/Clients", "Sent"},
         {"-mail-account", "ImapMail/imap.example.com"}},
    };
    // What each of the three mailboxes should hold, in the order used by the mailboxes lists.
    const std::vector<std::vector<std::string>> groups = {{crlf(one), crlf(two)}, {crlf(three)}, {crlf(three)}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string folder = prefix() + "/" + layout.name;
        std::vector<std::string> args = layout.args;
        // The c_str() calls make every element a const char*; literals mixed with std::string
        // would leave the braced list without a single type to deduce.
        for (std::string a : {"-server", d.host.c_str(), "-port", d.port.c_str(), "-user", d.user.c_str(), "-folder"})
            args.push_back(a);
        args.push_back(folder);
        args.push_back(archive(layout.entries));
        auto r = cli(args, d.password);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Four and not three: the third message lies in two folders and has to be stored in both.
        // One more would mean that the partial maildir file or the other account's Trash got in.
        EXPECT_NE(r.out.find("Finished importing: 4 imported, 0 refused"), std::string::npos) << r.out;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const std::string box = folder + "/" + layout.mailboxes[g];
            SCOPED_TRACE(box);
            auto stored = d.fetchMessages(d.user, box);
            auto flags = d.messageFlags(d.user, box);
            ASSERT_TRUE(stored && flags);
            EXPECT_EQ(*stored, groups[g]);
            // Guards the index 0 on the next line.
            ASSERT_EQ(flags->size(), groups[g].size());
            // Looks at the first message of each mailbox. Only in the first group is that the one
            // with "Status: RO"; in the other two it must have no flags.
            EXPECT_EQ((*flags)[0], g == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{});
        }
    }
}
