// The refused messages saved as a .tar.gz: the ".sbd" tree of their mailboxes,
// their own "From " lines, and a file made whole or not at all, never through
// a link and never over another file unless asked.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "core/archive/extract.h"
#include "core/import/refused_archive.h"
#include "core/mbox/reader.h"
#include "core/mbox/walk.h"
#include "core/paths.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

using namespace yantu;
namespace fs = std::filesystem;

namespace {

using Messages = std::vector<std::shared_ptr<const RefusedMessage>>;

// Builds the message mutable and returns it as a pointer to const, the form the archive writer
// takes. The reason is the same for each message, as no test here looks at it.
std::shared_ptr<const RefusedMessage> refused(std::string mailbox, std::string envelope, std::string bytes)
{
    auto m = std::make_shared<RefusedMessage>();
    m->mailbox = std::move(mailbox);
    m->envelope = std::move(envelope);
    m->bytes = std::move(bytes);
    m->reason = "Failed to execute operation: [LIMIT] too big";
    return m;
}

// Gives each test a folder of its own under the system's temporary directory, so a test can
// compare the folder's complete listing and notice any leftover file.
class RefusedArchive : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("yantu-refused-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        // Owner rights come back first, so that the folder can be listed and emptied whatever a
        // test did to its mode. Both calls take an error code and so report a failed cleanup there
        // instead of throwing out of TearDown.
        fs::permissions(m_dir, fs::perms::owner_all, ec);
        fs::remove_all(m_dir, ec);
    }

    // The names in the folder, links included.
    std::vector<std::string> folderNames(const fs::path& dir) const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_dir;
};

// The entry names of a .tar.gz, in archive order.
std::vector<std::string> entryNames(const fs::path& file)
{
    std::vector<std::string> names;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_filename(a, file.string().c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* entry = nullptr;
    // The loop ends at the end of the archive and at the first read problem alike, so a damaged
    // archive shows up as a shorter list in the caller's comparison.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
#ifdef _WIN32
        const char* name = archive_entry_pathname_utf8(entry);
#else
        const char* name = archive_entry_pathname(entry); // UTF-8 bytes, whatever the locale
#endif
        names.push_back(name ? name : "(unreadable name)");
    }
    archive_read_free(a);
    return names;
}

// What the import's own walk and splitter make of the archive: per mailbox, each
// message's envelope and bytes.
std::map<std::string, std::vector<std::pair<std::string, std::string>>> readBack(const fs::path& file,
                                                                                 const fs::path& into)
{
    // Unpacks, walks and splits in turn, keyed by mailbox name. The walk reports a folder item
    // before the mbox file that belongs to it, so the name set by the folder item holds for the
    // file item that follows. Messages keep the order in which the splitter hands them on.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> boxes;
    auto extracted = extractTarGz(file.string(), into.string());
    EXPECT_TRUE(extracted) << extracted.error().message();
    std::string mailbox;
    auto walked = readMboxDir(into.string(), [&](const StructuredMboxFile& item) {
        if (item.Type == FolderType) {
            mailbox = mailboxName("", item.Path);
            return;
        }
        // Indexing creates the mailbox's entry even if its file yields no message, so an empty
        // file in the archive would show up as an extra key.
        auto& box = boxes[mailbox];
        auto read = readMboxFile(item.Path, [&](MessageReader& m) { box.emplace_back(m.envelope(), m.bytes()); });
        EXPECT_TRUE(read) << read.error().message();
    });
    EXPECT_TRUE(walked) << walked.error().message();
    return boxes;
}

TEST_F(RefusedArchive, EachMessageBackInItsMailboxWithItsOwnFromLine)
{
    // The two messages of "A/B" are not next to each other: they must still end up in one entry,
    // "A.sbd/B", in their given order. The message with an empty envelope must come back with an
    // empty one.
    const Messages messages = {
        refused("Inbox", "alice@example.org Thu Mar  5 09:07:33 2015", "Subject: 1\r\n\r\nFrom the start\r\n"),
        refused("A/B", "bob@example.org Fri Jan  2 10:00:00 2009", "Subject: 2\r\n\r\nx\r\n"),
        refused("A/B/C", "", "Subject: 3 without Date nor sender\r\n\r\n"),
        refused("\xC3\x89t\xC3\xA9/Re\xC3\xA7us", "c@d Sat Jan  3 11:00:00 2009", "Subject: 4\r\n\r\n"),
        refused("A/B", "e@f Sun Jan  4 12:00:00 2009", "Subject: 5\r\n\r\n>From quoted\r\n"),
    };
    const fs::path file = m_dir / "refused.tar.gz";
    // The check runs before anything is written and must leave nothing behind that makes the write
    // refuse the path: replace is false in both calls.
    ASSERT_TRUE(checkRefusedArchive(file.string(), false));
    auto written = writeRefusedArchive(file.string(), messages, false);
    ASSERT_TRUE(written) << written.error().message();
    // Parents are directories only: no mailbox "A" is made where there was no message of it.
    EXPECT_EQ(entryNames(file),
              (std::vector<std::string>{"A.sbd/", "A.sbd/B.sbd/", "\xC3\x89t\xC3\xA9.sbd/", "A.sbd/B",
                                        "A.sbd/B.sbd/C", "Inbox", "\xC3\x89t\xC3\xA9.sbd/Re\xC3\xA7us"}));
    // Unpacked into "x" inside the test's folder, which is why the listing at the end holds "x"
    // beside the archive.
    auto boxes = readBack(file, m_dir / "x");
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> expected;
    for (const auto& m : messages) expected[m->mailbox].emplace_back(m->envelope, m->bytes);
    // What the reader hands on for a ">From " line: one ">" less, as for any archive.
    expected["A/B"][1].second = "Subject: 5\r\n\r\nFrom quoted\r\n";
    EXPECT_EQ(boxes, expected);
    EXPECT_EQ(folderNames(m_dir), (std::vector<std::string>{"refused.tar.gz", "x"}));
}

TEST_F(RefusedArchive, NoFileWhenNothingWasRefused)
{
    const fs::path file = m_dir / "refused.tar.gz";
    // An empty list is a success, not an error, and creates no file.
    ASSERT_TRUE(writeRefusedArchive(file.string(), Messages{}, false));
    EXPECT_TRUE(folderNames(m_dir).empty());
}

// What is at the path decides, the same way before the run and when writing.
TEST_F(RefusedArchive, ANewFileOrAnAskedReplaceNeverALink)
{
    const Messages one = {refused("Inbox", "a@b Thu Mar  5 09:07:33 2015", "Subject: s\r\n\r\n")};
    struct Case {
        const char* name;
        // Puts the case's obstacle at target, and where it needs a second path uses elsewhere, the
        // place a link points to.
        std::function<void(const fs::path& target, const fs::path& elsewhere)> before;
        bool replace;
        const char* error; // empty: written
    };
    auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
    const Case cases[] = {
        {"new file", [](const fs::path&, const fs::path&) {}, false, ""},
        {"existing file kept", [&](const fs::path& t, const fs::path&) { write(t, "mine"); }, false,
         "the file exists already; name a new file"},
        {"existing file replaced when asked", [&](const fs::path& t, const fs::path&) { write(t, "mine"); }, true, ""},
#ifndef _WIN32 // links need a privilege there
        {"link to a file", [&](const fs::path& t, const fs::path& e) { write(e, "mine"); fs::create_symlink(e, t); },
         true, "it is a symbolic link, which is never followed"},
        {"link to nowhere", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e, t); }, false,
         "it is a symbolic link, which is never followed"},
#endif
        {"a folder", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }, true,
         "it exists already and is not a file"},
        {"no such folder", [](const fs::path&, const fs::path&) {}, false, "No such file or directory"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in a numbered folder of its own, so files and links planted by one
        // cannot affect the listing of the next.
        const fs::path dir = m_dir / std::to_string(index++);
        fs::create_directory(dir);
        const fs::path elsewhere = dir / "elsewhere";
        fs::path target = dir / "refused.tar.gz";
        if (std::string_view(c.name) == "no such folder") target = dir / "missing" / "refused.tar.gz";
        c.before(target, elsewhere);
        // Taken after the obstacle is in place, so the later comparison shows only what the check
        // and the write did. A dangling link is listed too, while fs::exists(elsewhere) is false
        // for it.
        const auto namesBefore = folderNames(dir);
        const bool hadElsewhere = fs::exists(elsewhere);

        // Both calls get the same path and flag and must agree, down to the error text, so that a
        // run is not started only to find at its end that the archive cannot be written.
        auto checked = checkRefusedArchive(target.string(), c.replace);
        auto written = writeRefusedArchive(target.string(), one, c.replace);
        ASSERT_EQ(checked.has_value(), written.has_value());
        if (*c.error) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message(), "cannot write " + target.string() + ": " + c.error);
            EXPECT_EQ(checked.error().message(), written.error().message());
            // Nothing made or changed, the probe and the temporary file included.
            EXPECT_EQ(folderNames(dir), namesBefore);
            // A link's destination must be untouched: still holding "mine" if it was there, still
            // absent if the link led nowhere. Writing through the link would change one or create
            // the other.
            if (hadElsewhere) {
                std::ifstream in(elsewhere, std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
            } else {
                EXPECT_FALSE(fs::exists(elsewhere));
            }
            continue;
        }
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(readBack(target, dir / "x").at("Inbox").size(), 1u);
        // Removes what readBack unpacked, so the listing below shows the archive alone and no
        // temporary file.
        fs::remove_all(dir / "x");
        EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"refused.tar.gz"}));
    }
}

#ifndef _WIN32
// A disk that fills up while the file is written: an error, and no file at all.
TEST_F(RefusedArchive, AFullDiskLeavesNoFile)
{
    // The file size limit stands in for a full disk: writes past it fail with EFBIG.
    std::mt19937 random(7);
    // Random letters compress badly: 26 equally likely letters carry about 4.7 bits each, so
    // 1,048,576 of them need roughly 600 KiB even when packed well, far over the 64 KiB limit set
    // below. The fixed seed gives the same body on each run.
    std::string body;
    for (int i = 0; i < (1 << 20); ++i) body += static_cast<char>('a' + random() % 26);
    const Messages big = {refused("Inbox", "a@b Thu Mar  5 09:07:33 2015", "Subject: s\r\n\r\n" + body + "\r\n")};
    const fs::path file = m_dir / "refused.tar.gz";
    ASSERT_TRUE(checkRefusedArchive(file.string(), false));

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write return EFBIG, the error this test is about.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so lowering that would make the restore below fail.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = writeRefusedArchive(file.string(), big, false);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are process-wide, so both are restored before the first assertion can
    // leave the test.
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "cannot write " + file.string() + ": File too large");
    EXPECT_TRUE(folderNames(m_dir).empty());
}
#endif

} // namespace
