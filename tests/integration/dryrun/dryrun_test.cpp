// The dry run end to end, in-process: a generated archive is unpacked, walked
// and read, and every mailbox's count and size must match what the generator
// wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "support/cli_run.h"

namespace fs = std::filesystem;
using namespace yantu;

namespace {

using Run = test::CliRun;

Run runCli(const std::vector<std::string>& args) { return test::runCliQuietly(args); }

// The command is put in single quotes for bash, so it must not contain one itself; the scripts
// below use double quotes throughout. In them a C++ "\\n" reaches printf as \n. The result is
// whatever std::system() returns, which is only good for comparing with 0.
int sh(const std::string& cmd) { return std::system(("bash -c '" + cmd + "'").c_str()); }

// The final newline does not produce an empty last line: "a\nb\n" gives two entries and an empty
// text gives none, so the size is the number of lines printed.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Gives each test a folder of its own, named after the test, so that tests do not see each other's
// archives.
class DryRun : public testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("YANTU_TEST_DIR");
        m_dir = fs::path(base ? base : fs::temp_directory_path().string()) / "dryrun" /
                testing::UnitTest::GetInstance()->current_test_info()->name();
        // Cleared at the start and not at the end: leftovers of an earlier run cannot disturb this
        // one, and the files of a failed test stay there to be looked at.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    fs::path dir() const { return m_dir; }
    // What the test folder holds, sorted: the working folder must be gone.
    std::vector<std::string> besideTheArchives() const
    {
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string source() const
    {
        const char* s = std::getenv("YANTU_SOURCE_DIR");
        // Without the variable, the tests must be started from the top of the source tree, where
        // the bench folder is.
        return s ? s : ".";
    }

private:
    fs::path m_dir;
};

} // namespace

TEST_F(DryRun, CountsMatchTheGeneratedArchive)
{
    const std::string archive = (dir() / "backup.tar.gz").string();
    const std::string expectedPath = (dir() / "expected.json").string();
    // The generator writes the archive and, separately, the counts it put in. The fixed seed makes
    // the same mailboxes every time, which the names checked at the end rely on.
    ASSERT_EQ(sh("python3 " + source() + "/bench/gen/make_corpus.py --demo --seed 7 --out " + archive +
                 " --expected " + expectedPath),
              0);
    std::ifstream in(expectedPath);
    const auto expected = nlohmann::json::parse(in);

    struct Case {
        std::string folder;
        std::string prefix; // what the folder adds in front of every name
    };
    // An empty folder adds nothing and "/" stays as it is. Otherwise the path is tidied and ends
    // in one slash: "./Old//Mail/" loses the leading "./" and the doubled slash and becomes
    // "Old/Mail/".
    const Case cases[] = {{"", ""}, {"Backup/2024", "Backup/2024/"}, {"/", "/"}, {"./Old//Mail/", "Old/Mail/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("folder " + c.folder);
        auto r = runCli({"-dry-run", "-folder", c.folder, archive});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto out = lines(r.out);
        // One line for each mailbox and one for the totals. With the size settled, finding every
        // expected name below also proves that there are no others.
        ASSERT_EQ(out.size(), expected["mailboxes"].size() + 1) << r.out;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> got;
        // Stops before the last line, which holds the totals and has no tabs.
        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            std::istringstream l(out[i]);
            std::string name, messages, bytes;
            // Split at the tabs and not at blanks, because a mailbox name may contain spaces.
            std::getline(l, name, '\t');
            std::getline(l, messages, '\t');
            std::getline(l, bytes);
            got[name] = {std::stoll(messages), std::stoll(bytes)};
        }
        for (const auto& [name, v] : expected["mailboxes"].items()) {
            SCOPED_TRACE(name);
            // Fatal, because operator[] would quietly add a missing name with zero counts and hide
            // what really went wrong.
            ASSERT_TRUE(got.count(c.prefix + name)) << r.out;
            EXPECT_EQ(got[c.prefix + name].first, v["messages"].get<std::int64_t>());
            EXPECT_EQ(got[c.prefix + name].second, v["bytes"].get<std::int64_t>());
        }
        EXPECT_EQ(out.back(), std::to_string(expected["mailboxes"].size()) + " mailboxes, " +
                                  std::to_string(expected["messages"].get<std::int64_t>()) + " messages, " +
                                  std::to_string(expected["bytes"].get<std::int64_t>()) + " bytes");
    }
    // Walk order: a mailbox before its sub-mailboxes, names in byte order.
    auto r = runCli({"-dry-run", archive});
    auto out = lines(r.out);
    // The lines below read the first three entries without asking whether they exist.
    ASSERT_GE(out.size(), 5u);
    // In byte order "E" comes before "I", so "Envoyés" is first, and "Inbox" comes before its own
    // "Inbox/Work".
    EXPECT_EQ(out[0].substr(0, out[0].find('\t')), "Envoyés");
    EXPECT_EQ(out[1].substr(0, out[1].find('\t')), "Inbox");
    EXPECT_EQ(out[2].substr(0, out[2].find('\t')), "Inbox/Work");

    // The same as JSON lines.
    auto j = runCli({"-dry-run", "-json", archive});
    ASSERT_EQ(j.status, 0);
    auto jl = lines(j.out);
    ASSERT_FALSE(jl.empty());
    // Mailboxes come first and the totals last, as in the text form, so the two ends of the output
    // stand for both kinds of line.
    EXPECT_EQ(nlohmann::json::parse(jl.back())["messages"], expected["messages"]);
    EXPECT_EQ(nlohmann::json::parse(jl.front())["mailbox"], "Envoyés");
}

TEST_F(DryRun, StageErrorsUseTheImportRunsTexts)
{
    // A tree with one good mbox, one file that is not an mbox and a ".sbd" file.
    ASSERT_EQ(sh("cd " + dir().string() +
                 " && mkdir -p t/A.sbd && printf \"From a\\nx\\n\" > t/A"
                 " && printf \"Subject: no separator\\n\" > t/B && printf \"From c\\n\\nFrom d\\ny\\n\" > t/A.sbd/C"
                 " && tar --format=pax -czf tree.tgz -C t A A.sbd B"),
              0);
    auto r = runCli({"-dry-run", (dir() / "tree.tgz").string()}); // the file chosen, whatever its extension
    // A file that had to be passed over makes the status 1, though the rest is counted and printed
    // as usual.
    EXPECT_EQ(r.status, 1);
    // Separator lines are not counted and each line end counts as two bytes, so "x" and its
    // newline make 3. In C the blank line before the next separator is not counted either: the
    // first message has 0 bytes and the second 3, which gives 2 messages and 3 bytes.
    EXPECT_EQ(r.out, "A\t1\t3\nA/C\t2\t3\n2 mailboxes, 3 messages, 6 bytes\n");
    EXPECT_EQ(r.err, "Not an mbox file: B\n");
    // Only what the test made is left, so the folder the archive was unpacked into has been
    // removed, even though the run ended with status 1.
    EXPECT_EQ(besideTheArchives(), (std::vector<std::string>{"t", "tree.tgz"}));

    auto missing = runCli({"-dry-run", (dir() / "nothing.tar.gz").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error encountered while decompressing: open " + (dir() / "nothing.tar.gz").string() +
                               ": No such file or directory\n");
    EXPECT_EQ(missing.out, "");
}

TEST_F(DryRun, TraversalArchiveIsRefusedWithoutWritingOutside)
{
    // Python's tarfile stores the names as given, where GNU tar would strip the leading "../" when
    // making the archive. The good entry comes first, so something has already been unpacked when
    // the bad one is met. The backslashes carry double quotes through C++ and then through bash to
    // Python.
    ASSERT_EQ(sh("cd " + dir().string() + " && python3 -c \"\nimport tarfile, io\n"
                 "with tarfile.open(\\\"evil.tar.gz\\\", \\\"w:gz\\\") as t:\n"
                 "    for name in (\\\"Inbox\\\", \\\"../escaped\\\"):\n"
                 "        i = tarfile.TarInfo(name); d = b\\\"From x\\\\nhi\\\\n\\\"; i.size = len(d)\n"
                 "        t.addfile(i, io.BytesIO(d))\n\""),
              0);
    auto r = runCli({"-dry-run", (dir() / "evil.tar.gz").string()});
    EXPECT_EQ(r.status, 1);
    // rfind() with position 0 can match only at the start, so this asks whether the message begins
    // with the text and leaves the rest of it open.
    EXPECT_EQ(r.err.rfind("Error encountered while decompressing: refusing archive entry \"../escaped\"", 0), 0u)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir() / "escaped"));
    EXPECT_EQ(besideTheArchives(), std::vector<std::string>{"evil.tar.gz"}); // what came before is removed too
}

TEST_F(DryRun, OddTreesAreListedOrRefused)
{
    // Each archive from a small tree made with GNU tar; -C t, all of t's top level.
    struct Case {
        // Shown in the trace when a case fails; it plays no part in the run.
        const char *name;
        const char *make; // shell, in t/
        // Put between -dry-run and the archive's path, so a case can add options but not replace
        // either.
        std::vector<std::string> args;
        // Being left out as a companion file or as holding no mail keeps the status at 0. A file
        // passed over or not an mbox makes it 1, as does an archive with no mailbox or with
        // several accounts and none chosen.
        int status;
        // In JSON the notes about files are lines of this output, between the mailboxes and the
        // totals, and stderr stays empty. In text they go to stderr. The keys of each object are
        // in alphabetical order.
        std::string out;
        std::string err;
    };
    // Sizes follow from two bytes for each line end: "hi" makes 4, and "Subject: a", a blank line
    // and "hi" make 12 + 2 + 4 = 18, so the maildir Inbox with two such messages has 36. With
    // deleted mail included, the Thunderbird Inbox has 24 + 2 + 4 for the first message and 4 for
    // the second, 34 in all; without it only the last 4 remain. Octal 351 is the byte E9, which is
    // no UTF-8 here: text prints it raw, JSON puts the replacement character EF BF BD in its
    // place.
    const Case cases[] = {
        {"a name that is not UTF-8, as JSON",
         "printf \"From a\\nhi\\n\" > \"$(printf \"caf\\351\")\"",
         {"-json"},
         0,
         "{\"bytes\":4,\"mailbox\":\"caf\xef\xbf\xbd\",\"messages\":1}\n"
         "{\"bytes\":4,\"mailboxes\":1,\"messages\":1}\n",
         ""},
        {"a name that is not UTF-8, as text: the raw bytes",
         "printf \"From a\\nhi\\n\" > \"$(printf \"caf\\351\")\"",
         {},
         0,
         "caf\xe9\t1\t4\n1 mailboxes, 1 messages, 4 bytes\n",
         ""},
        {"files outside .sbd folders are listed",
         "printf \"From a\\nhi\\n\" > In && mkdir L && printf x > L/one && printf x > L/two",
         {},
         1,
         "In\t1\t4\n1 mailboxes, 1 messages, 4 bytes\n",
         "Passed over: L/one\nPassed over: L/two\n"},
        {"files outside .sbd folders, as JSON",
         "printf \"From a\\nhi\\n\" > In && mkdir L && printf x > L/one",
         {"-json"},
         1,
         "{\"bytes\":4,\"mailbox\":\"In\",\"messages\":1}\n{\"passedOver\":\"L/one\"}\n"
         "{\"bytes\":4,\"mailboxes\":1,\"messages\":1}\n",
         ""},
        {"one wrapping folder is entered",
         "mkdir -p Mail/In.sbd && printf \"From a\\nhi\\n\" > Mail/In.sbd/Box",
         {},
         0,
         "In/Box\t1\t4\n1 mailboxes, 1 messages, 4 bytes\n",
         ""},
        {"a Thunderbird folder with its own files, a stray text file and a deleted message",
         "printf \"From a\\nX-Mozilla-Status: 0009\\n\\nhi\\nFrom b\\nyo\\n\" > Inbox && printf x > Inbox.msf"
         " && printf \"version=9\\n\" > msgFilterRules.dat && printf \"Liste\\n\" > notes.txt && : > Thumbs.db",
         {},
         1,
         "Inbox\t1\t4\n1 mailboxes, 1 messages, 4 bytes\n",
         "Left out 1 messages deleted in the mail program from \"Inbox\"\nNot an mbox file: notes.txt\n"
         "Left out, kept by a mail program or system: Inbox.msf\n"
         "Left out, kept by a mail program or system: Thumbs.db\n"
         "Left out, kept by a mail program or system: msgFilterRules.dat\n"},
        {"the same as JSON, deleted mail included",
         "printf \"From a\\nX-Mozilla-Status: 0009\\n\\nhi\\nFrom b\\nyo\\n\" > Inbox && printf x > Inbox.msf"
         " && printf \"Liste\\n\" > notes.txt",
         {"-json", "-include-deleted"},
         1,
         "{\"bytes\":34,\"mailbox\":\"Inbox\",\"messages\":2}\n{\"notMbox\":\"notes.txt\"}\n"
         "{\"companion\":\"Inbox.msf\"}\n{\"bytes\":34,\"mailboxes\":1,\"messages\":2}\n",
         ""},
        {"an Apple Mail export",
         "mkdir -p Archive.mbox/Sub.mbox && printf \"From a\\nhi\\n\" > Archive.mbox/mbox"
         " && printf \"<plist/>\\n\" > Archive.mbox/Info.plist && printf \"From a\\nhi\\n\" > Archive.mbox/Sub.mbox/mbox",
         {},
         0,
         "Archive\t1\t4\nArchive/Sub\t1\t4\n2 mailboxes, 2 messages, 8 bytes\n",
         "Left out, kept by a mail program or system: Archive.mbox/Info.plist\n"},
        {"readpst -r: folders with their mail in \"mbox\", calendars and contacts left out",
         "mkdir -p Inbox/Sub Sent && printf \"From a\\nhi\\n\" > Inbox/mbox && printf \"From a\\nhi\\n\" > Inbox/Sub/mbox"
         " && printf \"From a\\nhi\\n\" > Inbox/calendar && printf \"From a\\nhi\\n\" > Sent/mbox && : > Sent/contacts",
         {},
         0,
         "Inbox\t1\t4\nInbox/Sub\t1\t4\nSent\t1\t4\n3 mailboxes, 3 messages, 12 bytes\n",
         "Left out, holds no mail: Inbox/calendar\nLeft out, holds no mail: Sent/contacts\n"},
        {"Thunderbird's maildir store: tmp is never read",
         "mkdir -p Inbox/cur Inbox/tmp Inbox.sbd/Sub/cur && printf \"Subject: a\\n\\nhi\\n\" > Inbox/cur/1.eml"
         " && printf \"Subject: b\\n\\nyo\\n\" > Inbox/cur/2.eml && printf x > Inbox/tmp/3.eml"
         " && printf \"Subject: c\\n\\nhi\\n\" > Inbox.sbd/Sub/cur/1.eml && printf x > Inbox.msf",
         {},
         0,
         "Inbox\t2\t36\nInbox/Sub\t1\t18\n2 mailboxes, 3 messages, 54 bytes\n",
         "Left out, kept by a mail program or system: Inbox.msf\n"},
        {"Thunderbird folders of messages once exported from Gmail are no export",
         "printf \"From a\\nX-Gmail-Labels: Travail\\n\\nhi\\n\" > Inbox && cp Inbox Old.mbox",
         {},
         0,
         "Inbox\t1\t31\nOld\t1\t31\n2 mailboxes, 2 messages, 62 bytes\n",
         ""},
        {"old Mac line ends",
         "printf \"From a\\rSubject: s\\r\\rhi\\rFrom b\\ryo\\r\" > Inbox",
         {},
         0,
         "Inbox\t2\t22\n1 mailboxes, 2 messages, 22 bytes\n",
         ""},
        {"a profile backup with two accounts and none chosen",
         "mkdir -p \"p/Mail/Local Folders\" p/ImapMail/imap.example.com && printf x > p/prefs.js"
         " && printf \"From a\\nhi\\n\" > \"p/Mail/Local Folders/Inbox\""
         " && printf \"From a\\nhi\\n\" > p/ImapMail/imap.example.com/INBOX",
         {},
         1,
         "",
         "Error encountered while decompressing: the backup holds the mail of several accounts "
         "(ImapMail/imap.example.com, Local Folders): choose the one to import\n"},
        {"a profile backup, the local account chosen",
         "mkdir -p \"p/Mail/Local Folders\" p/ImapMail/imap.example.com && printf x > p/prefs.js"
         " && printf \"From a\\nhi\\n\" > \"p/Mail/Local Folders/Inbox\""
         " && printf \"From a\\nhi\\n\" > p/ImapMail/imap.example.com/INBOX",
         {"-mail-account", "Local Folders"},
         0,
         "Inbox\t1\t4\n1 mailboxes, 1 messages, 4 bytes\n",
         "Mail accounts in the backup: ImapMail/imap.example.com, Local Folders; importing Local Folders\n"},
        {"a profile backup, the IMAP account chosen by its server",
         "mkdir -p \"p/Mail/Local Folders\" p/ImapMail/imap.example.com && printf x > p/prefs.js"
         " && printf \"From a\\nhi\\n\" > \"p/Mail/Local Folders/Inbox\""
         " && printf \"From a\\nhi\\n\" > p/ImapMail/imap.example.com/INBOX",
         {"-mail-account", "imap.example.com"},
         0,
         "INBOX\t1\t4\n1 mailboxes, 1 messages, 4 bytes\n",
         "Mail accounts in the backup: ImapMail/imap.example.com, Local Folders; importing ImapMail/imap.example.com\n"
         "Warning: these are the folders of an IMAP account (ImapMail): they may hold only the messages that were "
         "downloaded\n"},
        {"no mailbox",
         "mkdir A B && printf x > A/x",
         {},
         1,
         "",
         "Error encountered while importing: no mailbox found in the archive\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same archive name, so the folder is emptied first and nothing of the
        // previous case can be counted or listed.
        fs::remove_all(dir());
        fs::create_directories(dir() / "t");
        // The archive is written outside t, so it cannot include itself. The shell's star names
        // the top-level entries without a leading "./" and would skip names that start with a dot.
        // A failure here ends the whole test, not just this case.
        ASSERT_EQ(sh("cd " + (dir() / "t").string() + " && " + c.make + " && tar -czf ../a.tar.gz *"), 0);
        // The tree is removed before the run, so the mail can come only from the archive, and the
        // archive is all that may be left at the end.
        fs::remove_all(dir() / "t");
        auto args = c.args;
        args.insert(args.begin(), "-dry-run");
        args.push_back((dir() / "a.tar.gz").string());
        auto r = runCli(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Holds for refused archives as well: whatever was unpacked is gone after success and
        // failure alike.
        EXPECT_EQ(besideTheArchives(), std::vector<std::string>{"a.tar.gz"});
    }
}
