// Every input shape of a backup unpacked for a run: the same mailboxes whatever
// the layout, parts found beside the one chosen, and what a damaged archive
// keeps. Archives are written here with libarchive (zip and tar.gz).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/archive/parts.h"
#include "core/import/unpacked.h"
#include "core/mbox/reader.h"
#include "unit/import/test_archive.h"

namespace fs = std::filesystem;
using namespace yantu;
using yantu::testing::TarEntry;

namespace {

// Reads in binary mode so that archive bytes and line ends come back unchanged on every platform.
// A file that cannot be opened gives the same empty string as an empty one.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders first and replaces a file already there. The stream is a
// temporary, closed at the end of the statement, so the bytes are written out before the next line
// reads them.
void spit(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Subjects count from 0, so box("work", 40) runs from "work 0" to "work 39", and a message's place
// in the mailbox equals its number. The damage test relies on this. The 2000-byte bodies give the
// archives enough data to be cut inside a message.
std::string box(const std::string& tag, int n)
{
    std::vector<yantu::testing::TestMessage> messages;
    for (int i = 0; i < n; ++i) messages.push_back({tag + " " + std::to_string(i), std::string(2000, 'b') + "\n"});
    return yantu::testing::mbox(messages);
}

class Unpacked : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One folder per test name keeps tests apart when they run at the same time. It is emptied
        // first because a run that was aborted never reached TearDown.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() / ("yantu-unpacked-" + std::string(info->name()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path dir() const { return m_dir; }

    // Mailbox path and message count, in walk order; and the damage reports.
    static std::pair<std::vector<std::pair<std::string, std::int64_t>>, std::vector<std::string>>
    survey(const UnpackedArchive& unpacked)
    {
        // An EXPECT, not an ASSERT, because an ASSERT can only be used in a function returning
        // void. After a failed survey the mailbox list therefore stays empty and the caller's own
        // comparison fails too.
        auto found = surveyTree(unpacked, SurveyOptions{true, false, nullptr});
        EXPECT_TRUE(found) << found.error().message();
        std::vector<std::pair<std::string, std::int64_t>> boxes;
        if (found)
            for (const auto& b : found->walkOrder) boxes.emplace_back(b.path, b.messages);
        std::vector<std::string> damage;
        for (const auto& d : unpacked.damage()) damage.push_back(damageReport(d));
        return {boxes, damage};
    }

private:
    fs::path m_dir;
};

// Three, two and four messages: the differing counts show it when two mailboxes are swapped or a
// part is read twice.
const std::string kInbox = box("in", 3), kWork = box("work", 2), kSent = box("sent", 4);
// The expected paths carry neither the leading "Mail" folder nor the ".sbd" suffix:
// "Mail/Inbox.sbd/Work" becomes Work under Inbox. Building that path with fs::path gives it the
// platform's own separator.
const std::vector<std::pair<std::string, std::int64_t>> kThree = {
    {"Inbox", 3}, {(fs::path("Inbox") / "Work").string(), 2}, {"Sent", 4}};

} // namespace

TEST_F(Unpacked, ShapesThatDifferOnlyInLayoutGiveTheSameMailboxes)
{
    using yantu::testing::writeTarGz;
    const std::vector<TarEntry> whole = {
        {"Mail/Inbox", kInbox}, {"Mail/Inbox.sbd/Work", kWork}, {"Mail/Sent", kSent}};
    // The entries of `whole` split over two archives, in the same order, so that reading both
    // parts must add up to kThree.
    const std::vector<TarEntry> first = {{"Mail/Inbox", kInbox}};
    const std::vector<TarEntry> second = {{"Mail/Inbox.sbd/Work", kWork}, {"Mail/Sent", kSent}};
    const fs::path d = dir();
    struct Case {
        const char* name;
        // A function rather than a ready path, because the loop empties the folder before each
        // case and the input has to be written after that.
        std::function<std::string()> make; // writes the input, gives what is chosen
        std::vector<std::string> inputs;   // the files read, by name
    };
    const Case cases[] = {
        {"tar.gz", [&] { writeTarGz(d / "a.tar.gz", whole); return (d / "a.tar.gz").string(); }, {"a.tar.gz"}},
        {"zip", [&] { writeTarGz(d / "a.zip", whole, true); return (d / "a.zip").string(); }, {"a.zip"}},
        {"zip under another name", [&] { writeTarGz(d / "backup", whole, true); return (d / "backup").string(); },
         {"backup"}},
        {"tgz parts found beside the second",
         [&] {
             // Only part 002 is chosen, yet 001 must be found and read before it. The "y" file has
             // the next number but another stem; were it taken in, a mailbox "Other" would appear.
             writeTarGz(d / "takeout-x-001.tgz", first);
             writeTarGz(d / "takeout-x-002.tgz", second);
             writeTarGz(d / "takeout-y-003.tgz", {{"Mail/Other", kSent}}); // another series
             return (d / "takeout-x-002.tgz").string();
         },
         {"takeout-x-001.tgz", "takeout-x-002.tgz"}},
        {"zip parts chosen together",
         [&] {
             // The names share no stem or number, so nothing but the joined choice links these two
             // files.
             writeTarGz(d / "one.zip", first, true);
             writeTarGz(d / "two.zip", second, true);
             return joinChosenPaths({(d / "one.zip").string(), (d / "two.zip").string()});
         },
         {"one.zip", "two.zip"}},
        {"one mbox file continued in the next part",
         [&] {
             // The search starts at 1 to pass over the separator at offset 0. "From: Sender" does
             // not match because of its colon, so the cut falls at the start of the second
             // message. Part one then holds message 0 and part two messages 1 and 2, which must
             // end up as one Inbox of 3.
             const std::size_t cut = kInbox.find("From ", 1);
             writeTarGz(d / "export-001.zip", {{"Mail/Inbox", kInbox.substr(0, cut)}, second[0]}, true);
             writeTarGz(d / "export-002.zip", {{"Mail/Inbox", kInbox.substr(cut)}, second[1]}, true);
             return (d / "export-001.zip").string();
         },
         {"export-001.zip", "export-002.zip"}},
        {"joined tar streams",
         [&] {
             writeTarGz(d / "p1.tgz", first);
             writeTarGz(d / "p2.tgz", second);
             // Two complete gzip streams back to back. The first tar's end marker now lies in the
             // middle of the data, so Work and Sent are found only if reading goes on past it.
             spit(d / "joined.tgz", slurp(d / "p1.tgz") + slurp(d / "p2.tgz"));
             return (d / "joined.tgz").string();
         },
         {"joined.tgz"}},
        {"folder",
         [&] {
             spit(d / "src" / "Mail" / "Inbox", kInbox);
             spit(d / "src" / "Mail" / "Inbox.sbd" / "Work", kWork);
             spit(d / "src" / "Mail" / "Sent", kSent);
             // The inner folder is chosen, not "src", so the one input is reported as "Mail".
             return (d / "src" / "Mail").string();
         },
         {"Mail"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share the folder, and parts are looked up beside the chosen file, so leftovers of
        // an earlier case could be taken for parts of this one.
        for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
        const std::string chosen = c.make();
        std::map<std::string, std::string> before;
        // Directories are recorded as well as file contents, so an added, removed or altered path
        // makes the two maps differ.
        for (const auto& e : fs::recursive_directory_iterator(d))
            before[e.path().string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
        {
            // The inner block ends the life of the unpacked archive before the second snapshot is
            // taken. Without it, files that go away only on destruction would still be there to be
            // counted.
            auto unpacked = UnpackedArchive::unpack(chosen);
            ASSERT_TRUE(unpacked) << unpacked.error().message();
            std::vector<std::string> inputs;
            for (const auto& i : (*unpacked)->inputs()) inputs.push_back(fs::path(i).filename().string());
            EXPECT_EQ(inputs, c.inputs);
            auto [boxes, damage] = survey(**unpacked);
            EXPECT_EQ(boxes, kThree);
            // The message is evaluated only when the check fails, that is when the list has a
            // first element.
            EXPECT_TRUE(damage.empty()) << damage.front();
        }
        // Nothing of the user's changed, and the working folder is gone.
        std::map<std::string, std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(d))
            after[e.path().string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
        EXPECT_EQ(after, before);
    }
}

TEST_F(Unpacked, PlainMboxFileIsOneMailboxNamedAfterIt)
{
    // The ".mbox" ending must go from the mailbox name, while the blank and the year stay; "Inbox"
    // has no ending to lose.
    spit(dir() / "Archives 2019.mbox", kInbox);
    spit(dir() / "Inbox", kWork);
    spit(dir() / "notes.txt", "not mail\n");
    struct Case {
        std::string chosen;
        std::vector<std::pair<std::string, std::int64_t>> boxes;
    };
    const Case cases[] = {
        {(dir() / "Archives 2019.mbox").string(), {{"Archives 2019", 3}}},
        {joinChosenPaths({(dir() / "Archives 2019.mbox").string(), (dir() / "Inbox").string()}),
         {{"Archives 2019", 3}, {"Inbox", 2}}},
    };
    for (const auto& c : cases) {
        auto unpacked = UnpackedArchive::unpack(c.chosen);
        ASSERT_TRUE(unpacked) << unpacked.error().message();
        EXPECT_EQ(survey(**unpacked).first, c.boxes);
    }
    // An existing file that is neither archive nor mbox has to fail with an error, not give an
    // empty result.
    auto refused = UnpackedArchive::unpack((dir() / "notes.txt").string());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Unrecognized archive format"), std::string::npos);
}

TEST_F(Unpacked, PartsOfASeriesInNumberOrderAndTheMissingOnesNamed)
{
    // One byte of content is no archive, so the grouping is tested on file names alone.
    for (const char* name : {"takeout-20240101T000000Z-003.zip", "takeout-20240101T000000Z-001.zip",
                             "takeout-20240101T000000Z-001.tgz", "mail-2023.tar.gz", "mail-2024.tar.gz"})
        spit(dir() / name, "x");
    // Choosing 003 must bring in 001 and put it first, and report the gap at 002. The 001 with
    // ".tgz" stays out although its stem and number fit, since its ending differs.
    auto parts = exportParts({(dir() / "takeout-20240101T000000Z-003.zip").string()});
    EXPECT_EQ(parts.inputs, (std::vector<std::string>{(dir() / "takeout-20240101T000000Z-001.zip").string(),
                                                      (dir() / "takeout-20240101T000000Z-003.zip").string()}));
    EXPECT_EQ(parts.missing, std::vector<std::string>{(dir() / "takeout-20240101T000000Z-002.zip").string()});
    // A year is no part number: the backups of other years stay apart.
    parts = exportParts({(dir() / "mail-2024.tar.gz").string()});
    EXPECT_EQ(parts.inputs, std::vector<std::string>{(dir() / "mail-2024.tar.gz").string()});
    EXPECT_TRUE(parts.missing.empty());
    // The blank in "a b.zip" must not be taken for the boundary between two paths.
    EXPECT_EQ(splitChosenPaths(joinChosenPaths({"a b.zip", "c.zip"})), (std::vector<std::string>{"a b.zip", "c.zip"}));
    EXPECT_EQ(splitChosenPaths("one.zip"), std::vector<std::string>{"one.zip"});
}

// A damaged archive: every file before the damage whole, the file it cut with
// its whole messages only (its last one left out and named), the rest gone.
TEST_F(Unpacked, DamagedArchiveKeepsWhatCameBeforeIt)
{
    const std::string work = box("work", 40); // large enough to be cut in the middle
    const std::vector<TarEntry> entries = {{"Mail/Inbox", kInbox}, {"Mail/Inbox.sbd/Work", work}, {"Mail/Sent", kSent}};
    yantu::testing::writeTarGz(dir() / "good.tgz", entries);
    yantu::testing::writeTarGz(dir() / "good.zip", entries, true);
    const std::string tgz = slurp(dir() / "good.tgz"), zip = slurp(dir() / "good.zip");
    struct Case {
        const char* name;
        std::string bytes;
        const char* file;
        // The first mailbox must match exactly. The second count is an upper limit, because how
        // many messages survive depends on how the compressor spread them; 39 of 40 is the most,
        // as the cut always costs at least one.
        std::vector<std::pair<std::string, std::int64_t>> atMost; // each mailbox: no more than these
        std::vector<std::string> inReport;
    };
    const std::string work0 = (fs::path("Inbox") / "Work").string();
    const Case cases[] = {
        {"tar.gz cut short", tgz.substr(0, tgz.size() / 2), "cut.tgz", {{"Inbox", 3}, {work0, 39}},
         {"Damaged archive cut.tgz (gzip: unexpected end of file)", "\"Mail/Inbox.sbd/Work\" was damaged",
          "nothing after it could be read"}},
        {"zip cut short", zip.substr(0, zip.size() / 2), "cut.zip", {{"Inbox", 3}, {work0, 39}},
         {"Damaged archive cut.zip", "\"Mail/Inbox.sbd/Work\" was damaged", "nothing after it could be read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir() / c.file, c.bytes);
        auto unpacked = UnpackedArchive::unpack((dir() / c.file).string());
        ASSERT_TRUE(unpacked) << unpacked.error().message();
        auto [boxes, damage] = survey(**unpacked);
        ASSERT_EQ(damage.size(), 1u);
        for (const auto& part : c.inReport) EXPECT_NE(damage[0].find(part), std::string::npos) << damage[0];
        // Two mailboxes, so Sent, which lay after the cut, must not appear, not even empty.
        ASSERT_EQ(boxes.size(), c.atMost.size());
        EXPECT_EQ(boxes[0], c.atMost[0]); // before the damage: whole
        EXPECT_EQ(boxes[1].first, c.atMost[1].first);
        EXPECT_GT(boxes[1].second, 0);
        EXPECT_LE(boxes[1].second, c.atMost[1].second);
        // The cut file's messages are its first ones, whole; the next one is named as left out.
        const auto& lost = (*unpacked)->damage()[0].lostMessage;
        // Named by what reached the disk of it: its subject may be cut short too.
        EXPECT_TRUE(lost.starts_with("From: Sender <sender@example.org>")) << lost;
        // "Subject: work " is 14 characters long, so the number starts at `at` + 14 and runs to
        // the next comma or the end. With 12 messages kept, numbered 0 to 11, the lost one is
        // number 12. A subject cut after its first digit leaves "1", hence the prefix comparison.
        if (const auto at = lost.find("Subject: work "); at != std::string::npos) {
            const std::string number = lost.substr(at + 14, lost.find(',', at) - at - 14);
            EXPECT_TRUE(std::to_string(boxes[1].second).starts_with(number)) << lost;
        }
        std::vector<std::string> kept;
        // Reads the unpacked file itself, because the survey only counts messages and would not
        // notice one with a shortened body.
        ASSERT_TRUE(readMboxFile((fs::path((*unpacked)->root()) / "Inbox.sbd" / "Work").string(), [&](MessageReader& m) {
            kept.push_back(m.bytes());
        }));
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(kept[i], yantu::testing::sentBytes({"work " + std::to_string(i), std::string(2000, 'b') + "\n"}));
    }
}

// A byte spoiled inside the compressed stream: whatever the decompressor or the
// tar reader makes of it, the damage is named and what came before is there.
TEST_F(Unpacked, CorruptedArchiveNamesTheDamage)
{
    const std::vector<TarEntry> entries = {{"Mail/Inbox", kInbox}, {"Mail/Inbox.sbd/Work", box("work", 40)},
                                           {"Mail/Sent", kSent}};
    yantu::testing::writeTarGz(dir() / "good.tgz", entries);
    std::string bytes = slurp(dir() / "good.tgz");
    // XOR with a nonzero mask always changes the byte, whatever value the compressor put there.
    bytes[bytes.size() / 2] ^= 0x55;
    spit(dir() / "bad.tgz", bytes);
    auto unpacked = UnpackedArchive::unpack((dir() / "bad.tgz").string());
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    auto [boxes, damage] = survey(**unpacked);
    ASSERT_EQ(damage.size(), 1u);
    // The text stops at the parenthesis because the reason depends on which layer notices the
    // damage first.
    EXPECT_TRUE(damage[0].starts_with("Damaged archive bad.tgz (")) << damage[0];
    ASSERT_FALSE(boxes.empty());
    // Only the first mailbox is compared: how much of Work survives is not fixed.
    EXPECT_EQ(boxes[0], (std::pair<std::string, std::int64_t>{"Inbox", 3}));
}
