/*
 * Checks the path functions as plain text work: no file is touched, and the separator style is an
 * argument, so Windows and Posix rules both run on any platform. Tables cover the base name of a
 * selected archive, the mailbox name built from an import folder and an item path, and the
 * cleaning of "." and ".." levels. Backslashes separate levels in the Windows style only, while
 * "/" does so in both.
 */
#include <gtest/gtest.h>

#include "core/paths.h"

using namespace yantu;

// At most two extensions go, and only from the last level: "backup.old.tar.gz" loses ".gz", then
// ".tar", and keeps ".old". The dot in "Mail.old" belongs to a folder and stays.
TEST(Paths, BasePathRemovesTwoExtensions)
{
    struct Case {
        PathStyle style;
        const char* selected;
        const char* base;
    };
    const Case cases[] = {
        {PathStyle::Windows, R"(D:\Mail\backup.tar.gz)", R"(D:\Mail\backup)"},
        {PathStyle::Windows, R"(D:\Mail\backup.old.tar.gz)", R"(D:\Mail\backup.old)"},
        {PathStyle::Windows, R"(D:\Mail\backup.tgz)", R"(D:\Mail\backup)"},
        {PathStyle::Windows, R"(D:\Mail\backup)", R"(D:\Mail\backup)"},
        {PathStyle::Windows, R"(D:\Mail.old\backup)", R"(D:\Mail.old\backup)"},
        {PathStyle::Windows, R"(D:/Mail.old/backup)", R"(D:/Mail.old/backup)"}, // "/" separates on Windows too
        {PathStyle::Windows, "", ""},
        {PathStyle::Posix, "/home/u/backup.tar.gz", "/home/u/backup"},
        {PathStyle::Posix, "/home/u/backup.old.tar.gz", "/home/u/backup.old"},
        {PathStyle::Posix, "/home/u/backup.tgz", "/home/u/backup"},
        {PathStyle::Posix, "/home/u.old/backup", "/home/u.old/backup"},
        {PathStyle::Posix, R"(/home/u.d\backup)", "/home/u"}, // a backslash is a name character here
        {PathStyle::Posix, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        EXPECT_EQ(basePath(c.selected, c.style), c.base);
    }
}

// The folder and the item path are joined, cleaned and written with "/". Cleaning runs over the
// joined path, so an item can climb out of the folder: "A" with "..\..\b" is A/../../b, which
// gives "../b". Below a leading "/" there is nothing to climb to, so "/.." with "a" gives "/a".
TEST(Paths, MailboxNameUnderTheImportFolder)
{
    struct Case {
        const char* virtroot;
        const char* itemPath;
        // The expected name for both styles, not only for Windows.
        const char* windows;
        const char* posixItemPath;
    };
    // The same mailbox path in both styles gives the same IMAP name.
    const Case cases[] = {
        {"", "Inbox", "Inbox", "Inbox"},
        {"", R"(Inbox\Work)", "Inbox/Work", "Inbox/Work"},
        {"Archives", R"(Inbox\Work)", "Archives/Inbox/Work", "Inbox/Work"},
        {"Archives/", "Sent", "Archives/Sent", "Sent"},
        {"/", "Sent", "/Sent", "Sent"},
        {"/Archives", "Sent", "/Archives/Sent", "Sent"},
        {"./Old//Mail", "Sent", "Old/Mail/Sent", "Sent"},
        {"", "/", "/", "/"},
        {"Archives", "/", "Archives", "/"},
        {"../x", "a", "../x/a", "a"},
        {"/..", "a", "/a", "a"},
        {"A", R"(..\..\b)", "../b", "../../b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.virtroot) + " | " + c.itemPath);
        EXPECT_EQ(mailboxName(c.virtroot, c.itemPath, PathStyle::Windows), c.windows);
        EXPECT_EQ(mailboxName(c.virtroot, c.posixItemPath, PathStyle::Posix), c.windows);
    }
    // A backslash is no level boundary outside Windows.
    EXPECT_EQ(mailboxName("", R"(Inbox\Work)", PathStyle::Posix), R"(Inbox\Work)");
}

// A ".." cancels the level before it. With none left it stays in a relative path, "a/../.." giving
// "..", and vanishes at a root, "/../a" giving "/a". A drive and a \\host\share pair count as
// roots. "D:" alone becomes "D:.", the current folder of that drive, and not its root.
TEST(Paths, LexicalCleaning)
{
    struct Case {
        PathStyle style;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {PathStyle::Posix, "", "."},
        {PathStyle::Posix, "a//b/./c/..", "a/b"},
        {PathStyle::Posix, "/../a", "/a"},
        {PathStyle::Posix, "../../a/../b", "../../b"},
        {PathStyle::Posix, "a/../..", ".."},
        {PathStyle::Posix, "/", "/"},
        {PathStyle::Posix, "a/", "a"},
        {PathStyle::Windows, R"(D:\Mail\\backup\.\x\..)", R"(D:\Mail\backup)"},
        {PathStyle::Windows, "D:/Mail/backup", R"(D:\Mail\backup)"},
        {PathStyle::Windows, R"(D:\..\x)", R"(D:\x)"},
        {PathStyle::Windows, "D:", "D:."},
        {PathStyle::Windows, R"(\\host\share\..\x)", R"(\\host\share\x)"},
        {PathStyle::Windows, R"(\a\b\..)", R"(\a)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanPath(c.in, c.style), c.out);
    }
    // The parent of an entry right under the root is the root itself, and a bare name or an empty
    // path has the parent ".".
    EXPECT_EQ(dirPath(R"(\Inbox.sbd\Work)", PathStyle::Windows), R"(\Inbox.sbd)");
    EXPECT_EQ(dirPath(R"(\Inbox)", PathStyle::Windows), R"(\)");
    EXPECT_EQ(dirPath("Inbox", PathStyle::Windows), ".");
    EXPECT_EQ(dirPath("", PathStyle::Posix), ".");
    // Unlike cleanPath, which turns an empty path into ".", joining two empty parts stays empty.
    EXPECT_EQ(joinPath("", "", PathStyle::Posix), "");
    EXPECT_EQ(joinPath("/r/", "x", PathStyle::Posix), "/r/x");
}
