/*
 * Checks how an mbox stream is cut into messages, whatever the size of the pieces it arrives in,
 * and how files and maildir folders are read through the same callback. The helpers run an input
 * through MboxSplitter directly, with and without spooling to files, and through readMboxFile, and
 * collect the messages as strings to compare. The later tests look at what surrounds the
 * splitting: errors from the file system, rewinding a message, the lifetime of spool files, and
 * memory reused between files. Test files go below YANTU_TEST_DIR, or the system's temporary
 * folder if that is not set.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/mbox/reader.h"

namespace fs = std::filesystem;
using namespace yantu;

namespace {

// With ok false, error holds the text, and messages may still hold what was handed on before the
// failure.
struct Split {
    bool ok;
    std::string error;
    std::vector<std::string> messages;
};

// Feeds `input` in pieces of `piece` bytes (all at once for 0); with `spool`,
// messages larger than its bound come from their files.
Split splitInPieces(const std::string& input, std::size_t piece, const SpoolOptions& spool = {})
{
    Split out{true, {}, {}};
    MboxSplitter splitter([&](MessageReader& m) {
        EXPECT_EQ(m.remaining(), m.size()); // handed on at its first byte
        // whole() can fail, since a spooled message is read back from its file. The text is copied
        // out here, so no reader outlives the callback and spool files can go at once.
        auto whole = m.whole();
        EXPECT_TRUE(whole) << whole.error().message();
        // One direction only: a spooled message must be above the bound, but a large one left in
        // memory would not fail here.
        if (m.spooled()) {
            EXPECT_GT(m.size(), spool.above);
        }
        out.messages.push_back(whole.value_or(""));
    });
    // Set before the first feed, so that the bound holds from the first message on.
    splitter.spoolTo(spool);
    // One more than the size hands everything over in a single feed; left at 0, the step would
    // never advance i. An empty input is not fed at all and meets only finish().
    if (piece == 0)
        piece = input.size() + 1;
    for (std::size_t i = 0; i < input.size(); i += piece) {
        // substr cuts the last piece short at the end of the input. After an error the splitter is
        // given nothing more, not even finish().
        if (auto r = splitter.feed(std::string_view(input).substr(i, piece)); !r) {
            out.ok = false;
            out.error = r.error().message();
            return out;
        }
    }
    // No separator follows the last message, so only finish() can tell that it is complete and
    // hand it on.
    if (auto r = splitter.finish(); !r) {
        out.ok = false;
        out.error = r.error().message();
    }
    return out;
}

std::string testDir()
{
    const char* base = std::getenv("YANTU_TEST_DIR");
    auto dir = fs::path(base ? base : fs::temp_directory_path().string()) / "mbox-reader";
    fs::create_directories(dir);
    return dir.string();
}

Split readFile(const std::string& input)
{
    // Named after the running test, so tests running side by side do not overwrite each other's
    // input.
    const std::string path = testDir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read. Binary mode keeps Windows from turning LF into CR LF, which would change the
    // case under test.
    std::ofstream(path, std::ios::binary) << input;
    Split out{true, {}, {}};
    auto r = readMboxFile(path, [&](MessageReader& m) { out.messages.push_back(m.bytes()); });
    if (!r) {
        out.ok = false;
        out.error = r.error().message();
    }
    return out;
}

// Each test its own: tests run side by side.
std::string spoolDir()
{
    const std::string dir = testDir() + "/spool-" + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    return dir;
}

// For short inputs only: every piece size up to the input's length splits the whole input twice,
// so the work grows with the square of the length. An ASSERT here leaves this helper, not the
// calling test, which goes on with its next case.
void expectSplits(const std::string& input, const std::vector<std::string>& expected)
{
    // Every piece size, so each rule is also met across a boundary; and the
    // same with every message over two bytes going to a file as it is split.
    for (std::size_t piece = 0; piece <= input.size(); ++piece) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        auto s = splitInPieces(input, piece);
        ASSERT_TRUE(s.ok) << s.error;
        ASSERT_EQ(s.messages, expected);
        // With a bound of 2, "x\r\n" goes to a file, while "" and a lone "\r\n" stay in memory.
        auto spooled = splitInPieces(input, piece, SpoolOptions{spoolDir(), 2});
        ASSERT_TRUE(spooled.ok) << spooled.error;
        ASSERT_EQ(spooled.messages, expected) << "spooled";
        ASSERT_TRUE(fs::is_empty(spoolDir())) << "each file goes with its message";
    }
    auto f = readFile(input);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.messages, expected);
}

// Expects LF line ends only: a CR already before an LF would be doubled.
std::string crlf(const std::string& lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

// Messages come out with CR LF whatever the input had, and a last line without an end gets one.
// One empty line before a separator or the end belongs to the mbox format and is dropped:
// "x\n\n\n" gives "x\r\n\r\n". Quoting loses one level only from ">From "; ">>From " stays as it
// is.
TEST(MboxSplitter, SplittingRules)
{
    struct Case {
        const char* name;
        std::string input; // LF form; each case also runs in CR LF form
        std::vector<std::string> messages;
    };
    const Case cases[] = {  // each case also runs with CR alone for line ends
        {"separator body empty separator x", "From a\nbody\n\nFrom b\nx", {"body\r\n", "x\r\n"}},
        {"two empties before a separator", "From a\nbody\n\n\nFrom b\n", {"body\r\n\r\n", ""}},
        {"leading empties, unquoting one level",
         "\n\nFrom a\nSubject: s\n\n>From me\n>>From you\nend",
         {"Subject: s\r\n\r\nFrom me\r\n>>From you\r\nend\r\n"}},
        {"separator alone", "From a\n", {""}},
        {"separator alone without line end", "From a", {""}},
        {"separators back to back", "From a\nFrom b\nFrom c\nx\n", {"", "", "x\r\n"}},
        {"nothing", "", {}},
        {"only empty lines", "\n\n\n", {}},
        {"unquoted From in a body splits", "From a\nhi\nFrom the start\nrest\n", {"hi\r\n", "rest\r\n"}},
        {"From not at the start, or without blank", "From a\nsaid From x\nFrom:y\nFromage\n>From\n",
         {"said From x\r\nFrom:y\r\nFromage\r\n>From\r\n"}},
        {"empty line at a message start kept", "From a\n\nbody\n", {"\r\nbody\r\n"}},
        {"empty lines in a row kept", "From a\nx\n\n\n\ny\n", {"x\r\n\r\n\r\n\r\ny\r\n"}},
        {"one empty line before the end dropped", "From a\nx\n\n", {"x\r\n"}},
        {"two empty lines before the end", "From a\nx\n\n\n", {"x\r\n\r\n"}},
        {"short lines near a boundary", "From a\nF\n>\nFr\n>Fro\nFrom\n", {"F\r\n>\r\nFr\r\n>Fro\r\nFrom\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSplits(c.input, c.messages);
        // Traces pile up until the end of the loop body, so a failure in the CR run names "CR LF"
        // as well; the latest trace is the form that failed.
        SCOPED_TRACE("CR LF");
        expectSplits(crlf(c.input), c.messages);
        // Old Mac files end every line in CR alone: the same messages.
        SCOPED_TRACE("CR");
        std::string cr = c.input;
        std::replace(cr.begin(), cr.end(), '\n', '\r');
        expectSplits(cr, c.messages);
    }
}

TEST(MboxSplitter, CarriageReturnsNotBeforeALineFeedStay)
{
    // The first line ends in LF, so a CR alone is content here, unlike in the CR-only files above.
    // In "b\r\r\n" just the second CR belongs to the line end, and the final "c\r" keeps its CR
    // and gets a CR LF of its own: "c\r\r\n".
    expectSplits("From a\na\rb\r\r\nc\r", {"a\rb\r\r\nc\r\r\n"});
    expectSplits("From a\n\r", {"\r\r\n"}); // a lone CR at the end is a line, not an empty one
    // Empty lines before the first separator are skipped even when their line ends differ.
    expectSplits("\r\n\nFrom a\r\nx\r\n", {"x\r\n"});
}

// The first line that is not empty must start with "From ". Blanks make a line non-empty, ">From "
// is no separator, and neither is the lone CR after "\r\n". Input of empty lines only is no error,
// as the splitting rules show: it has no messages.
TEST(MboxSplitter, NotAnMbox)
{
    const std::string cases[] = {"x\nFrom a\n", "Subject: hi\n\nbody\n", "  \nFrom a\n", "\n>From a\n", "\r\n\r"};
    for (const auto& input : cases) {
        SCOPED_TRACE(testing::PrintToString(input));
        // Pieces of 1 and 3 bytes cut through the five bytes of "From ", so the verdict cannot
        // rest on seeing them in one feed.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            auto s = splitInPieces(input, piece);
            EXPECT_FALSE(s.ok);
            EXPECT_EQ(s.error, "invalid mbox format");
            EXPECT_TRUE(s.messages.empty());
        }
        auto f = readFile(input);
        EXPECT_EQ(f.error, "invalid mbox format");
        EXPECT_TRUE(f.messages.empty());
    }
}

TEST(MboxSplitter, LongLinesAndBigMessagesWhole)
{
    const std::string longSeparator = "From " + std::string(10000, 's') + "\n";
    // An odd length, so the line's end cannot fall on the edge of a block of even size.
    const std::string hugeLine(3 * 1024 * 1024 + 7, 'b'); // no line end for megabytes
    std::string bigBody;
    // The lines are numbered, so one lost, doubled or out of order changes the text.
    for (int i = 0; bigBody.size() < 5 * 1024 * 1024; ++i)
        bigBody += "line " + std::to_string(i) + " of a big attachment, base64-like text AAAA\n";

    const std::string input = "From a\n" + hugeLine + "\n\n" + longSeparator + "after\n" + ">From " + hugeLine +
                              "\n\nFrom c\n" + bigBody;
    // The long separator leaves no trace in the messages, and the ">" before the second huge line
    // is gone, since the quoting rule holds for a line of any length.
    const std::vector<std::string> expected = {hugeLine + "\r\n", "after\r\nFrom " + hugeLine + "\r\n",
                                               crlf(bigBody)};
    for (std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{4096}, std::size_t{4093}}) {
        SCOPED_TRACE(piece);
        auto s = splitInPieces(input, piece);
        ASSERT_TRUE(s.ok);
        // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes on a failure.
        EXPECT_TRUE(s.messages == expected);
    }
    auto f = readFile(input);
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(f.messages == expected);
    auto f2 = readFile(crlf(input));
    ASSERT_TRUE(f2.ok);
    EXPECT_TRUE(f2.messages == expected);
}

TEST(ReadMboxFile, FileSystemErrors)
{
    const std::string missing = testDir() + "/no-such-file";
    // Counts calls for the missing file only; it must still be 0 at the end, as a failed open
    // hands on no message.
    int calls = 0;
    auto r = readMboxFile(missing, [&](MessageReader&) { ++calls; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + missing + ": No such file or directory");

    // A directory is a maildir folder's "cur": its files are the messages, in name order.
    const std::string cur = testDir() + "/cur";
    // Files left by an earlier run would be read as further messages.
    fs::remove_all(cur);
    fs::create_directories(cur + "/sub");
    // Written before 1.eml, so creation order differs from name order. No mbox rule applies inside
    // a message file: "From two" does not split, ">From x" keeps its ">", and the empty line at
    // the end stays. Only the line ends become CR LF.
    std::ofstream(cur + "/2.eml", std::ios::binary) << "From: b\n\nFrom two\n>From x\n\n";
    std::ofstream(cur + "/1.eml", std::ios::binary) << "Subject: one\r\n\r\nbody";
    std::ofstream(cur + "/.hidden", std::ios::binary) << "Subject: no\n";
    std::vector<std::string> messages;
    r = readMboxFile(cur, [&](MessageReader& m) { messages.push_back(m.bytes()); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(messages, (std::vector<std::string>{"Subject: one\r\n\r\nbody\r\n",
                                                  "From: b\r\n\r\nFrom two\r\n>From x\r\n\r\n"}));
    EXPECT_EQ(calls, 0);
}

TEST(ReadMboxFile, MessagesArriveOneAtATimeAndCanBeRewound)
{
    std::string input;
    for (int i = 0; i < 50; ++i)
        input += "From sender" + std::to_string(i) + "\nSubject: " + std::to_string(i) + "\n\nbody\n\n";
    const std::string path = testDir() + "/fifty";
    std::ofstream(path, std::ios::binary) << input;
    int seen = 0;
    auto r = readMboxFile(path, [&](MessageReader& m) {
        // Message 0 is "Subject: 0\r\n\r\nbody\r\n", 20 bytes: skipping 8 leaves 12, and rewinding
        // gives all 20 again.
        const std::string expected = "Subject: " + std::to_string(seen++) + "\r\n\r\nbody\r\n";
        m.skip(8);
        EXPECT_EQ(m.remaining(), expected.size() - 8);
        m.rewind();
        EXPECT_EQ(m.remaining(), expected.size());
        EXPECT_EQ(m.bytes(), expected);
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(seen, 50);
}

TEST(ReadMboxFile, LargeMessagesAreSentFromTheirFilesWithTheirHeaderAtHand)
{
    // Three messages: a large one between two small ones. Only the large one
    // goes to a file; its header stays in memory; its file lasts as long as a
    // reader of it, wherever the reader was copied to.
    const std::string large(3u << 20, 'q');
    const std::string input = "From a\nSubject: one\n\nx\n\nFrom b\nSubject: big\nMessage-ID: <b@x>\n\n" + large +
                              "\n>From quoted\n\nFrom c\nSubject: three\n\ny\n";
    const std::string path = testDir() + "/large";
    std::ofstream(path, std::ios::binary) << input;
    std::vector<MessageReader> kept;
    // The copies in kept outlive the callback. The bound is 1 MiB, so only the message of 3 MiB is
    // spooled.
    auto r = readMboxFile(path, [&](MessageReader& m) { kept.push_back(m); }, SpoolOptions{spoolDir(), 1u << 20});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_FALSE(kept[0].spooled());
    EXPECT_FALSE(kept[2].spooled());
    EXPECT_EQ(kept[2].bytes(), "Subject: three\r\n\r\ny\r\n") << "the buffer serves the next message again";
    // Refers into kept, so it must not be used once kept is cleared below.
    const MessageReader& big = kept[1];
    ASSERT_TRUE(big.spooled());
    const std::string expected = "Subject: big\r\nMessage-ID: <b@x>\r\n\r\n" + large + "\r\nFrom quoted\r\n";
    EXPECT_EQ(big.size(), expected.size());
    // For a spooled message bytes() is just its beginning, enough for the header; the full text
    // comes from whole() or forEachPiece().
    EXPECT_TRUE(expected.starts_with(big.bytes()));
    EXPECT_LT(big.bytes().size(), expected.size());
    EXPECT_GE(big.bytes().size(), 64u * 1024) << "the header and more";
    auto whole = big.whole();
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_TRUE(*whole == expected);
    std::string pieces;
    ASSERT_TRUE(big.forEachPiece([&](std::string_view piece) -> Result<void> {
        pieces.append(piece);
        return {};
    }));
    EXPECT_TRUE(pieces == expected);
    EXPECT_FALSE(fs::is_empty(spoolDir()));

    // Only counted (a survey): the same sizes and header, no file, no body.
    std::vector<MessageReader> counted;
    // The third option has large messages counted without storing them: size() and the beginning
    // are as before, but whole() fails, as there is no body to read back.
    r = readMboxFile(path, [&](MessageReader& m) { counted.push_back(m); }, SpoolOptions{{}, 1u << 20, true});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(counted.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(counted[i].size(), kept[i].size());
    EXPECT_EQ(counted[1].bytes(), big.bytes());
    EXPECT_FALSE(counted[1].whole());

    // The copy in kept is the last reader of the spooled message, so its file must go now. The
    // counted readers are still alive but never had one.
    kept.clear();
    EXPECT_TRUE(fs::is_empty(spoolDir())) << "removed with the last reader";
}

TEST(ReadMboxFile, LaterFilesSeeNothingOfEarlierOnes)
{
    // Memory is reused from one file to the next; no byte of it may leak through.
    const std::string big = "From a\n" + std::string(1 << 20, 'z') + "\n";
    const std::string dir = testDir();
    std::ofstream(dir + "/big", std::ios::binary) << big;
    std::ofstream(dir + "/small", std::ios::binary) << "From b\nx\n";
    std::ofstream(dir + "/bad", std::ios::binary) << "not an mbox\n";
    std::vector<std::string> got;
    auto keep = [&](MessageReader& m) { got.push_back(m.bytes()); };
    ASSERT_TRUE(readMboxFile(dir + "/big", keep));
    // Fails between two good files: it must add nothing to got, and the next read must start
    // afresh, not from the state the failure left.
    EXPECT_FALSE(readMboxFile(dir + "/bad", keep));
    ASSERT_TRUE(readMboxFile(dir + "/small", keep));
    ASSERT_TRUE(readMboxFile(dir + "/big", keep));
    ASSERT_EQ(got.size(), 3u);
    // The line of 1 MiB plus its CR LF.
    EXPECT_EQ(got[0].size(), (1u << 20) + 2);
    EXPECT_EQ(got[1], "x\r\n");
    EXPECT_EQ(got[2], got[0]);
}
