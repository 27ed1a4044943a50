#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <utility>

#include "core/mbox/reader.h"
#include "core/mbox/walk.h"

namespace fs = std::filesystem;
using namespace yantu;

namespace {

} // namespace

namespace yantu {
void PrintTo(const StructuredMboxFile& f, std::ostream* os)
{
    *os << (f.Type == FolderType ? "FolderType " : "MboxType ") << f.Path;
}
} // namespace yantu

namespace {

// Mailbox paths are written with "/" here and carry the platform's separator.
StructuredMboxFile folder(std::string p)
{
    if (p != "/")
        std::replace(p.begin(), p.end(), '/', separatorOf(nativePathStyle()));
    return {FolderType, std::move(p)};
}
StructuredMboxFile mbox(std::string p) { return {MboxType, std::move(p)}; }

} // namespace

// The path logic alone, in both separator styles: the Windows rows are those of a
// tree rooted at D:\Mail\backup, the Posix rows the same tree at /mail/backup.
TEST(MailboxOfFile, SbdRulesInBothStyles)
{
    struct Case {
        const char* below; // the entry below the root, with "\" between levels
        std::optional<MailboxOfFile> expected; // Windows form; Posix has "/" instead
    };
    const Case cases[] = {
        {R"(Inbox)", MailboxOfFile{"Inbox", true}},
        {R"(Inbox.sbd\Work)", MailboxOfFile{R"(Inbox\Work)", true}},
        {R"(Inbox.sbd\Work.sbd\Old)", MailboxOfFile{R"(Inbox\Work\Old)", true}},
        {R"(notes.txt)", MailboxOfFile{"notes.txt", true}},
        {R"(Local\Inbox)", std::nullopt},
        {R"(Inbox.SBD\Work)", std::nullopt},
        {R"(Inbox.sbd\Local\Old)", std::nullopt},
        {R"(.sbd\Work)", MailboxOfFile{"Work", true}}, // a level named ".sbd" is left out
        // "." and ".." levels never climb: they are left out, not resolved.
        {R"(..sbd\INBOX)", MailboxOfFile{"INBOX", true}},
        {R"(...sbd\INBOX)", MailboxOfFile{"INBOX", true}},
        {R"(a.sbd\...sbd\b.sbd\..sbd\c)", MailboxOfFile{R"(a\b\c)", true}},
        {R"(....sbd\x)", MailboxOfFile{R"(...\x)", true}}, // "..." is a name like any other
        {R"(a.sbd\.sbd\b.sbd\c)", MailboxOfFile{R"(a\b\c)", true}},
        {R"(Work.sbd\Old)", MailboxOfFile{R"(Work\Old)", true}},
        // Apple Mail: a bundle "X.mbox" holds the mailbox X in its file "mbox" and
        // its sub-mailboxes as bundles; a plain file "X.mbox" is the mailbox X.
        {R"(Archive.mbox\mbox)", MailboxOfFile{"Archive", true}},
        {R"(Archive.mbox\Clients.mbox\mbox)", MailboxOfFile{R"(Archive\Clients)", true}},
        {R"(Archive.mbox\Other)", MailboxOfFile{R"(Archive\Other)", true}},
        {R"(Sent.mbox)", MailboxOfFile{"Sent", true}},
        {R"(Inbox.sbd\Old.mbox\mbox)", MailboxOfFile{R"(Inbox\Old)", true}}, // the two layouts mixed
        {R"(Old.mbox\Inbox.sbd\Work)", MailboxOfFile{R"(Old\Inbox\Work)", true}},
        {R"(Inbox.sbd\mbox)", MailboxOfFile{R"(Inbox\mbox)", true}}, // only a bundle's "mbox" is the bundle
        {R"(Local\Archive.mbox\mbox)", std::nullopt},
        // readpst -r: plain folders, each with its mail in "mbox" (so "Archive.MBOX" is a folder's name).
        {R"(Archive.MBOX\mbox)", MailboxOfFile{"Archive.MBOX", true}},
        {R"(Inbox\mbox)", MailboxOfFile{"Inbox", true}},
        {R"(Inbox\Clients\mbox)", MailboxOfFile{R"(Inbox\Clients)", true}},
        {R"(Inbox\calendar)", std::nullopt},
        {R"(Inbox.sbd\Clients\mbox)", std::nullopt}, // the layouts are not mixed
        // readpst -k (KMail): the sub-folders of X in ".X.directory".
        {R"(.Inbox.directory\Clients.mbox)", MailboxOfFile{R"(Inbox\Clients)", true}},
        {R"(.Inbox.directory\.Clients.directory\Acme)", MailboxOfFile{R"(Inbox\Clients\Acme)", true}},
        {R"(..directory\x)", std::nullopt},
        // readpst's flat output: a second folder of one name.
        {R"(Inbox.mbox00000001)", MailboxOfFile{"Inbox (2)", true}},
        {R"(Inbox.mbox0001)", MailboxOfFile{"Inbox.mbox0001", true}},
        // Nothing climbs: ".mbox", "..mbox" and "...mbox" name no level.
        {R"(.mbox)", MailboxOfFile{".mbox", true}},
        {R"(...mbox)", MailboxOfFile{"...mbox", true}},
        {R"(..mbox\mbox)", MailboxOfFile{"mbox", true}},
        {R"(a.sbd\...mbox\mbox)", MailboxOfFile{R"(a\mbox)", true}},
    };
    struct Style {
        PathStyle style;
        const char* root;
        char sep;
    };
    const Style styles[] = {{PathStyle::Windows, R"(D:\Mail\backup)", '\\'}, {PathStyle::Posix, "/mail/backup", '/'}};
    for (const auto& s : styles) {
        for (const auto& c : cases) {
            std::string below = c.below;
            std::replace(below.begin(), below.end(), '\\', s.sep);
            const std::string entry = std::string(s.root) + s.sep + below;
            SCOPED_TRACE(entry);
            auto expected = c.expected;
            if (expected)
                std::replace(expected->mailboxPath.begin(), expected->mailboxPath.end(), '\\', s.sep);
            EXPECT_EQ(mailboxOfFile(s.root, entry, s.style), expected);
        }
    }
}

TEST(MailboxOfFile, RootForms)
{
    struct Case {
        PathStyle style;
        const char* root;
        const char* entry;
        std::optional<MailboxOfFile> expected;
    };
    const Case cases[] = {
        // A root ending with a separator: files right under it stand for the import folder.
        {PathStyle::Posix, "/mail/backup/", "/mail/backup/Inbox", MailboxOfFile{"/", false}},
        {PathStyle::Posix, "/mail/backup/", "/mail/backup/Inbox.sbd/Work", MailboxOfFile{"Inbox/Work", true}},
        {PathStyle::Windows, R"(D:\Mail\backup\)", R"(D:\Mail\backup\Inbox)", MailboxOfFile{"/", false}},
        // The root itself a file.
        {PathStyle::Posix, "/mail/backup", "/mail/backup", MailboxOfFile{"/", false}},
        {PathStyle::Windows, R"(D:\Mail\backup)", R"(D:\Mail\backup)", MailboxOfFile{"/", false}},
        // A root the joining changed: its text is no prefix, and "mail" lacks ".sbd".
        {PathStyle::Posix, "/mail/./backup", "/mail/backup/Inbox", std::nullopt},
        {PathStyle::Posix, "/mail//backup", "/mail/backup/Inbox", std::nullopt},
        {PathStyle::Windows, "D:/Mail/backup", R"(D:\Mail\backup\Inbox)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.entry);
        EXPECT_EQ(mailboxOfFile(c.root, c.entry, c.style), c.expected);
    }
}

class Walk : public testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("YANTU_TEST_DIR");
        m_root = fs::path(base ? base : fs::temp_directory_path().string()) / "walk" /
                 testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::permissions(m_root, fs::perms::all, ec);
        for (auto& e : fs::recursive_directory_iterator(m_root, fs::directory_options::skip_permission_denied, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    void file(const std::string& rel, std::string_view content = "From x\n\nbody\n")
    {
        const fs::path p = m_root / pathFromUtf8(rel);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // In the form the walk gives paths: cleaned, with the platform's separator.
    std::string root() const { return cleanPath(pathToUtf8(m_root), nativePathStyle()); }
    std::string at(const std::string& rel) const { return joinPath(root(), rel, nativePathStyle()); }
    Result<void> walk(std::vector<StructuredMboxFile>& items, const std::string& from)
    {
        return readMboxDir(from, [&](const StructuredMboxFile& f) { items.push_back(f); });
    }

private:
    fs::path m_root;
};

TEST_F(Walk, DepthFirstInByteOrder)
{
    for (auto rel : {"Trash", "Sent", "Inbox.sbd/Work", "Inbox.sbd/Archive", "Inbox", "Inbox-old", "Inbox.sbd/Work.sbd/Old",
                     "Local/Inbox", "Gone.sbd/Child", "Envoyés", "archive", ".sbd/Hidden"})
        file(rel);
#ifndef _WIN32
    file("Inbox.SBD/Work"); // a case-insensitive file system makes it Inbox.sbd/Work
#endif
    fs::create_directories(fs::path(root()) / "empty.sbd");
#ifdef _WIN32
    // Creating links needs a privilege that Windows users do not have.
    file("Link.sbd");
#else
    fs::create_symlink(at("Inbox.sbd"), at("Link.sbd")); // a link is no directory: it is an mbox file
#endif

    std::vector<StructuredMboxFile> items;
    auto r = walk(items, root());
    ASSERT_TRUE(r) << r.error().message();
    const std::vector<StructuredMboxFile> expected = {
        folder("Hidden"),       mbox(at(".sbd/Hidden")),
        folder("Envoyés"),      mbox(at("Envoyés")),
        folder("Gone/Child"),   mbox(at("Gone.sbd/Child")),
        folder("Inbox"),        mbox(at("Inbox")),
        folder("Inbox-old"),    mbox(at("Inbox-old")),
        folder("Inbox/Archive"), mbox(at("Inbox.sbd/Archive")),
        folder("Inbox/Work"),   mbox(at("Inbox.sbd/Work")),
        folder("Inbox/Work/Old"), mbox(at("Inbox.sbd/Work.sbd/Old")),
        folder("Link.sbd"),     mbox(at("Link.sbd")),
        folder("Sent"),         mbox(at("Sent")),
        folder("Trash"),        mbox(at("Trash")),
        folder("archive"),      mbox(at("archive")),
    };
    EXPECT_EQ(items, expected);
}

TEST_F(Walk, RootForms)
{
    file("Inbox");
    file("Inbox.sbd/Work");
    // However the root is written (a trailing separator, "." or doubled
    // separators, "/" on Windows, relative with "./"), the walk finds the same
    // mailboxes, with paths under the root in its cleaned form.
    std::string slashes = root();
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    const std::string relative = "./" + fs::relative(fs::path(root())).generic_string();
    for (const std::string& form : {root() + "/", root() + "/.", root() + "//", slashes, relative}) {
        SCOPED_TRACE(form);
        const std::string clean = cleanPath(form, nativePathStyle());
        auto under = [&](const char* rel) { return joinPath(clean, rel, nativePathStyle()); };
        std::vector<StructuredMboxFile> items;
        auto r = walk(items, form);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(items, (std::vector<StructuredMboxFile>{folder("Inbox"), mbox(under("Inbox")),
                                                          folder("Inbox/Work"),
                                                          mbox(under("Inbox.sbd/Work"))}));
    }
    // The root a file, or a ".sbd" directory itself.
    struct Case {
        std::string root;
        std::vector<StructuredMboxFile> expected;
    };
    const Case cases[] = {
        {at("Inbox"), {folder("/")}},
        {at("Inbox.sbd"), {folder("Work"), mbox(at("Inbox.sbd/Work"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        std::vector<StructuredMboxFile> items;
        auto r = walk(items, c.root);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(items, c.expected);
    }
}

TEST_F(Walk, EmptyAndMissingRoots)
{
    std::vector<StructuredMboxFile> items;
    EXPECT_TRUE(walk(items, root()));
    EXPECT_TRUE(items.empty());

    auto r = walk(items, at("missing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lstat " + at("missing") + ": No such file or directory");
    EXPECT_TRUE(items.empty());
}

TEST_F(Walk, EntryVanishingMidWalkStopsIt)
{
    file("A");
    file("B");
    file("C");
    std::vector<StructuredMboxFile> items;
    auto r = readMboxDir(root(), [&](const StructuredMboxFile& f) {
        items.push_back(f);
        if (f.Type == MboxType && f.Path == at("A"))
            fs::remove(at("B")); // listed already, gone when its turn comes
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lstat " + at("B") + ": No such file or directory");
    EXPECT_EQ(items, (std::vector<StructuredMboxFile>{folder("A"), mbox(at("A"))}));
}

TEST_F(Walk, UnlistableDirectoryStopsTheWalk)
{
#ifdef _WIN32
    GTEST_SKIP() << "permission bits do not make a directory unlistable on Windows";
#else
    file("A");
    file("B.sbd/x");
    file("C");
    fs::permissions(at("B.sbd"), fs::perms::none);
    auto check = [&] {
        std::vector<StructuredMboxFile> items;
        auto r = walk(items, root());
        return !r && r.error().message() == "open " + at("B.sbd") + ": Permission denied" &&
               items == std::vector<StructuredMboxFile>{folder("A"), mbox(at("A"))};
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // Permission bits do not keep root out: walk as "nobody" in a child process.
    for (fs::path p = root(); p != p.root_path(); p = p.parent_path())
        if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << "running as root and " << p << " is closed to other users";
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                std::_Exit(3);
            std::_Exit(check() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
#endif
}

TEST_F(Walk, RealNamesOrderAndNameTheMailboxesAndPassedOverFilesAreNamed)
{
    // On disk as the working folder stores them; the real names come back through realName.
    for (auto rel : {"Inbox", "Inbox.sbd/Work", "Inbox.SBD~2/Work", "CO%4E", "Local/Inbox", "Local/x.sbd/y", "b"})
        file(rel);
    const std::map<std::string, std::string> real = {{"Inbox.SBD~2", "Inbox.SBD"}, {"CO%4E", "CON"}, {"b", "A0"}};
    WalkOptions options;
    options.realName = [&](const std::string &diskPath) {
        const std::string name = fs::path(diskPath).filename().string();
        auto it = real.find(name);
        return it == real.end() ? name : it->second;
    };
    std::vector<std::string> passed;
    options.passedOver = [&](const std::string &rel) { passed.push_back(rel); };
    std::vector<StructuredMboxFile> items;
    auto r = readMboxDir(
        root(), [&](const StructuredMboxFile &f) { items.push_back(f); }, options);
    ASSERT_TRUE(r) << r.error().message();
    const std::vector<StructuredMboxFile> expected = {
        folder("A0"),    mbox(at("b")),     folder("CON"),        mbox(at("CO%4E")),
        folder("Inbox"), mbox(at("Inbox")), folder("Inbox/Work"), mbox(at("Inbox.sbd/Work")),
    };
    EXPECT_EQ(items, expected);
    EXPECT_EQ(passed, (std::vector<std::string>{"Inbox.SBD/Work", "Local/Inbox", "Local/x.sbd/y"}));
}

TEST_F(Walk, MailboxRootIsInsideOneWrappingFolder)
{
#ifdef _WIN32
    GTEST_SKIP() << "plants symbolic links, which Windows users cannot create";
#endif
    struct Case {
        std::vector<std::string> files; // below the root; a trailing "/" makes an empty folder
        std::string path;               // below the root
        std::string realPrefix;
    };
    const Case cases[] = {
        {{"Mail/Inbox", "Mail/Inbox.sbd/Work"}, "Mail", "Mail/"},
        {{"home/zoe/Mail/Inbox"}, "home/zoe/Mail", "home/zoe/Mail/"},
        {{"Mail/Local Folders/Inbox", "Mail/Local Folders/Sent"}, "Mail/Local Folders", "Mail/Local Folders/"},
        {{"Inbox.sbd/Work"}, "", ""},            // a sub-mailbox folder is part of the tree
        {{"Mail/Inbox", "Other/Inbox"}, "", ""}, // two folders: nothing to enter
        {{"Mail/Inbox", "notes"}, "", ""},       // a file beside it
        {{"Inbox"}, "", ""},
        {{"Mail/"}, "Mail", "Mail/"},
        // What macOS and Windows leave beside the folder does not count.
        {{"Mail/Inbox", ".DS_Store", "._Mail", "Thumbs.db"}, "Mail", "Mail/"},
        {{"Archive.mbox/mbox"}, "", ""}, // an Apple Mail bundle is a mailbox, never a wrapper
        {{"Mail/Archive.mbox/mbox"}, "Mail", "Mail/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files.front());
        fs::remove_all(root());
        fs::create_directories(root());
        for (const auto &f : c.files) {
            if (f.ends_with("/"))
                fs::create_directories(fs::path(root()) / f);
            else
                file(f);
        }
        const MailboxRoot found = findMailboxRoot(root());
        EXPECT_EQ(found.path, c.path.empty() ? root() : at(c.path));
        EXPECT_EQ(found.realPrefix, c.realPrefix);
    }
    // A link to a folder is not entered.
    fs::remove_all(root());
    fs::create_directories(fs::path(root()).parent_path() / "elsewhere");
    fs::create_directories(root());
    fs::create_directory_symlink(fs::path(root()).parent_path() / "elsewhere", at("Mail"));
    EXPECT_EQ(findMailboxRoot(root()).path, root());
}

// What the walk makes of each file of a mail program's tree: mailboxes, the
// program's and the systems' own files, and files that are no mbox file.
TEST_F(Walk, MailProgramTreesYieldExactlyTheirMailboxes)
{
    const std::string mboxText = "From - Mon Jan  1 00:00:00 2024\nSubject: s\n\nbody\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // path, content
        std::vector<std::string> mailboxes;                     // FolderType paths, with "/"
        std::vector<std::string> companions, notMbox, passedOver;
    };
    const Case cases[] = {
        {"Thunderbird Local Folders",
         {{"Inbox", mboxText},
          {"Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n"},
          {"Inbox.sbd/Work", mboxText},
          {"Inbox.sbd/Work.msf", "x"},
          {"Trash", mboxText},
          {"Trash.msf", "x"},
          {"Unsent Messages", ""}, // an empty folder is an empty mbox file
          {"Drafts", "\r\n\r\n" + mboxText}, // empty lines before the first separator
          {"msgFilterRules.dat", "version=\"9\"\nlogging=\"no\"\n"},
          {"filterlog.html", "<html></html>"},
          {"junklog.html", "<html></html>"},
          {"popstate.dat", "# POP3 State File\n"},
          {"virtualFolders.dat", "version=1\n"},
          {"folderTree.json", "{}"},
          {"Thumbs.db", "\xd0\xcf\x11\xe0"},
          {"Desktop.ini", "[.ShellClassInfo]\n"},
          {".DS_Store", "\x00\x00\x00\x01Bud1"},
          {"._Inbox", "\x00\x05\x16\x07"},
          {"notes.txt", "Shopping list\n"},
          {"Inbox.sbd/From", "From"}, // a line too short to be a separator
          {"Local/Inbox.msf", "x"}}, // a companion anywhere is no passed-over file
         {"Drafts", "Inbox", "Inbox/Work", "Trash", "Unsent Messages"},
         {"._Inbox", ".DS_Store", "Desktop.ini", "Inbox.msf", "Inbox.sbd/Work.msf", "Local/Inbox.msf", "Thumbs.db",
          "Trash.msf", "filterlog.html", "folderTree.json", "junklog.html", "msgFilterRules.dat",
          "popstate.dat", "virtualFolders.dat"},
         {"Inbox.sbd/From", "notes.txt"},
         {}},
        {"Apple Mail export beside a Thunderbird folder",
         {{"Archive.mbox/Info.plist", "<?xml version=\"1.0\"?>\n"},
          {"Archive.mbox/table_of_contents", "\x00\x01"},
          {"Archive.mbox/mbox", mboxText},
          {"Archive.mbox/Clients.mbox/Info.plist", "<?xml version=\"1.0\"?>\n"},
          {"Archive.mbox/Clients.mbox/mbox", mboxText},
          {"Archive.mbox/Clients.mbox/Acme.mbox/mbox", mboxText},
          {"Archive.mbox/Clients.mbox/Acme.mbox/table_of_contents", "\x00"},
          {"Projects.mbox/Old.mbox/mbox", mboxText}, // a bundle without its own mailbox
          {"Sent.mbox", mboxText},
          {"Inbox", mboxText},
          {"Inbox.sbd/Old.mbox/mbox", mboxText},
          {"Stray/x.mbox/mbox", mboxText}},
         {"Archive", "Archive/Clients", "Archive/Clients/Acme", "Inbox", "Inbox/Old", "Projects/Old", "Sent"},
         {"Archive.mbox/Clients.mbox/Acme.mbox/table_of_contents", "Archive.mbox/Clients.mbox/Info.plist",
          "Archive.mbox/Info.plist", "Archive.mbox/table_of_contents"},
         {},
         {"Stray/x.mbox/mbox"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::create_directories(root());
        for (const auto& [path, content] : c.files) file(path, content);
        std::vector<std::string> mailboxes, mboxFiles, companions, notMbox, passedOver;
        WalkOptions options;
        options.companion = [&](const std::string& rel) { companions.push_back(rel); };
        options.notMbox = [&](const std::string& rel) { notMbox.push_back(rel); };
        options.passedOver = [&](const std::string& rel) { passedOver.push_back(rel); };
        auto r = readMboxDir(
            root(),
            [&](const StructuredMboxFile& f) {
                std::string p = f.Path;
                if (f.Type == FolderType) {
                    std::replace(p.begin(), p.end(), separatorOf(nativePathStyle()), '/');
                    mailboxes.push_back(p);
                } else {
                    mboxFiles.push_back(p);
                }
            },
            options);
        ASSERT_TRUE(r) << r.error().message();
        // In walk order: a mailbox always comes before its sub-mailboxes.
        EXPECT_EQ(mailboxes, c.mailboxes);
        EXPECT_EQ(mboxFiles.size(), mailboxes.size()) << "one mbox file per mailbox";
        std::vector<std::string> wantCompanions = c.companions;
        std::sort(companions.begin(), companions.end());
        std::sort(wantCompanions.begin(), wantCompanions.end());
        EXPECT_EQ(companions, wantCompanions);
        EXPECT_EQ(notMbox, c.notMbox);
        EXPECT_EQ(passedOver, c.passedOver);
    }
}

// The same folders and messages in the layouts that mail programs and converters
// write: each must give the same mailboxes with byte-identical messages, and
// leave out exactly the files that hold no mail.
TEST_F(Walk, EveryLayoutGivesTheSameMailboxesAndMessages)
{
    // Three folders; the first message has a body line "From here" (quoted in an
    // mbox file, as it is in a message file) and read state; the second ends in
    // an empty line.
    const std::string one = "From: a@example.org\nSubject: one\nStatus: RO\n\nbody\nFrom here\n";
    const std::string two = "From: b@example.org\nSubject: two\n\nthere\n\nend\n\n";
    const std::string three = "From: c@example.org\nSubject: three\n\nthree\n";
    auto quoted = [](std::string m) {
        for (std::size_t at = 0; (at = m.find("\nFrom ", at)) != std::string::npos; at += 2) m.insert(at + 1, ">");
        return m;
    };
    auto mbox = [&](std::initializer_list<std::string> messages, std::string_view from = "x@y Mon Jan  1 10:00:00 2024") {
        std::string out;
        for (const auto& m : messages) out += "From " + std::string(from) + "\n" + quoted(m) + "\n";
        return out;
    };
    const std::string readpstFrom = "\"Jean Dupont\" Mon Jan  1 10:00:00 2024";
    auto crOnly = [](std::string s) {
        std::replace(s.begin(), s.end(), '\n', '\r');
        return s;
    };
    auto crlf = [](const std::string& lf) {
        std::string out;
        for (char c : lf) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    };
    const std::map<std::string, std::vector<std::string>> expected = {
        {"Inbox", {crlf(one), crlf(two)}},
        {"Inbox/Clients", {crlf(three)}},
        {"Sent", {crlf(three)}},
    };
    struct Layout {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> notMail;
    };
    const std::string inbox = mbox({one, two});
    const Layout layouts[] = {
        {"Thunderbird",
         {{"Inbox", inbox}, {"Inbox.msf", "x"}, {"Inbox.sbd/Clients", mbox({three})}, {"Sent", mbox({three})}},
         {}},
        {"Thunderbird, old Mac line ends",
         {{"Inbox", crOnly(inbox)}, {"Inbox.sbd/Clients", crOnly(mbox({three}))}, {"Sent", crOnly(mbox({three}))}},
         {}},
        {"Thunderbird maildir store",
         {{"Inbox/cur/1700000000000.eml", "From - Mon Jan  1 10:00:00 2024\n" + one},
          {"Inbox/cur/1700000000001.eml", two},
          {"Inbox/tmp/1700000000002.eml", "From: partial"},
          {"Inbox.msf", "x"},
          {"Inbox.sbd/Clients/cur/1.eml", three},
          {"Sent/cur/1.eml", three},
          {"Sent/cur/.DS_Store", "x"}},
         {}},
        {"readpst -r",
         {{"Inbox/mbox", mbox({one, two}, readpstFrom)},
          {"Inbox/calendar", mbox({three}, readpstFrom)},
          {"Inbox/Clients/mbox", mbox({three}, readpstFrom)},
          {"Sent/mbox", mbox({three}, readpstFrom)},
          {"Sent/contacts", ""},
          {"Sent/journal", ""},
          {"Sent/.type", "mail"},
          {"Sent/.size", "1"}},
         {"Inbox/calendar", "Sent/.size", "Sent/.type", "Sent/contacts", "Sent/journal"}},
        {"readpst -k",
         {{"Inbox.mbox", mbox({one, two}, readpstFrom)},
          {".Inbox.directory/Clients.mbox", mbox({three}, readpstFrom)},
          {"Sent.mbox", mbox({three}, readpstFrom)}},
         {}},
        {"Apple Mail",
         {{"Inbox.mbox/mbox", inbox},
          {"Inbox.mbox/Info.plist", "<plist/>"},
          {"Inbox.mbox/Clients.mbox/mbox", mbox({three})},
          {"Sent.mbox/mbox", mbox({three})}},
         {}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        fs::remove_all(root());
        fs::create_directories(root());
        for (const auto& [path, content] : layout.files) file(path, content);
        std::map<std::string, std::vector<std::string>> got;
        std::string current;
        std::vector<std::string> notMail, passedOver, notMbox;
        WalkOptions options;
        options.notMail = [&](const std::string& rel) { notMail.push_back(rel); };
        options.passedOver = [&](const std::string& rel) { passedOver.push_back(rel); };
        options.notMbox = [&](const std::string& rel) { notMbox.push_back(rel); };
        auto walked = readMboxDir(
            root(),
            [&](const StructuredMboxFile& f) {
                if (f.Type == FolderType) {
                    current = f.Path;
                    std::replace(current.begin(), current.end(), separatorOf(nativePathStyle()), '/');
                    got[current];
                    return;
                }
                auto r = readMboxFile(f.Path, [&](MessageReader& m) { got[current].push_back(m.bytes()); });
                EXPECT_TRUE(r) << f.Path << ": " << r.error().message();
            },
            options);
        ASSERT_TRUE(walked) << walked.error().message();
        EXPECT_EQ(got, expected);
        EXPECT_EQ(notMail, layout.notMail);
        EXPECT_TRUE(passedOver.empty()) << passedOver.front();
        EXPECT_TRUE(notMbox.empty()) << notMbox.front();
    }
}

// Only the content tells a companion file from a mailbox: one that begins with a
// "From " line and a header field is a mailbox whatever its name, and its
// ".sbd" folder has its parent.
TEST_F(Walk, FilesNamedLikeCompanionsThatHoldMailAreMailboxes)
{
    const std::string mail = "From - Mon Jan  1 00:00:00 2024\r\nSubject: s\r\n\r\nbody\r\n";
    const char* names[] = {"Notes.json", "popstate.dat", "Thumbs.db", "._Inbox", "Archive.msf", "desktop.ini",
                           "Info.plist", "filterlog.html", "virtualFolders.dat", "table_of_contents", "JUNKLOG.HTML"};
    for (const char* name : names) file(name, mail);
    file("Notes.json.sbd/Child", mail);
    file("Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    file("folderTree.json", "{\"From \": 1}\n");
    file("Other.msf", "From nobody\n"); // a "From " line and nothing after it
    std::vector<std::string> mailboxes, companions;
    WalkOptions options;
    options.companion = [&](const std::string& rel) { companions.push_back(rel); };
    ASSERT_TRUE(readMboxDir(root(), [&](const StructuredMboxFile& f) {
        if (f.Type == FolderType) mailboxes.push_back(f.Path);
    }, options));
    std::vector<std::string> want(std::begin(names), std::end(names));
    want.push_back(folder("Notes.json/Child").Path);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(mailboxes, want);
    EXPECT_EQ(companions, (std::vector<std::string>{"Inbox.msf", "Other.msf", "folderTree.json"}));
}
