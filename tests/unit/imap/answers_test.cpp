// The server's answers read without a connection: each interpreter on real
// answers and on the malformed ones a server may send.
#include <gtest/gtest.h>

#include "core/imap/answers.h"
#include "core/imap/parser.h"

using namespace yantu;
using namespace yantu::imap;

namespace {

// Turns raw text into the Response the interpreters take. A text the parser refuses is reported as
// a failure, but the test goes on with an empty Response instead of dereferencing a missing
// result.
Response parsed(std::string_view raw)
{
    auto r = parseResponse(raw);
    EXPECT_TRUE(r.has_value()) << raw;
    return r ? *r : Response{};
}

} // namespace

// A row whose name is nullopt is one where listEntry must give nothing: another kind of answer
// (LSUB), flags that are not a list, or a missing mailbox name. In the fourth row the name arrives
// as a literal: {5} counts the bytes A"b c, so the quote inside is plain data.
TEST(ImapAnswers, List)
{
    struct Case {
        const char* raw;
        std::optional<std::string> name;
        bool nonExistent, noSelect;
    } cases[] = {
        {R"(* LIST (\HasNoChildren) "/" "Archives/2019")", "Archives/2019", false, false},
        {R"(* LIST (\NonExistent \HasChildren) "." INBOX.Old)", "INBOX.Old", true, false},
        {R"(* LIST (\Noselect) "/" Level)", "Level", false, true},
        {"* LIST (\\HasNoChildren) \"/\" {5}\r\nA\"b c", "A\"b c", false, false},
        {R"(* LSUB () "/" Inbox)", std::nullopt, false, false},
        {R"(* LIST NIL "/" Inbox)", std::nullopt, false, false}, // flags not a list
        {R"(* LIST (\HasNoChildren) "/")", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto entry = listEntry(parsed(c.raw));
        // An ASSERT because the lines below dereference both optionals, which is valid only if
        // they agree. A mismatch ends the whole test, so later rows are not tried.
        ASSERT_EQ(entry.has_value(), c.name.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->name, *c.name);
        EXPECT_EQ(entry->nonExistent, c.nonExistent);
        EXPECT_EQ(entry->noSelect, c.noSelect);
    }
}

TEST(ImapAnswers, StatusAndSearch)
{
    // The name must come back as the server sent it, still in IMAP's modified UTF-7, and MESSAGES
    // is found by its name although UIDNEXT stands before it. Among the bad answers, 99999999999
    // is beyond the 32-bit limit of 4294967295 and must be refused, not wrapped to a smaller
    // count.
    auto status = statusMessages(parsed(R"(* STATUS "Sent &AOk-t&AOk-" (UIDNEXT 9 MESSAGES 17))"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, "Sent &AOk-t&AOk-");
    EXPECT_EQ(status->messages, 17u);
    for (const char* bad : {"* STATUS Inbox (UIDNEXT 9)", "* STATUS Inbox (MESSAGES x)", "* STATUS Inbox MESSAGES",
                            "* STATUS Inbox (MESSAGES 99999999999)", "* 3 EXISTS"})
        EXPECT_FALSE(statusMessages(parsed(bad))) << bad;

    EXPECT_EQ(searchNumbers(parsed("* SEARCH 3 5 8")), (std::vector<std::uint32_t>{3, 5, 8}));
    // A SEARCH without numbers is a valid answer meaning no match, so it gives an empty list. No
    // value at all is kept for answers that are not a SEARCH, such as the ESEARCH below.
    EXPECT_EQ(searchNumbers(parsed("* SEARCH")), std::vector<std::uint32_t>{});
    EXPECT_EQ(searchNumbers(parsed("* SEARCH 4 junk 6")), (std::vector<std::uint32_t>{4, 6}));
    EXPECT_FALSE(searchNumbers(parsed("* ESEARCH (TAG \"a\") UID ALL 1:3")));
}

TEST(ImapAnswers, Fetch)
{
    // {21} is the 17 characters of the field plus two CRLFs: the blank line that ends the header
    // block belongs to the literal and must be kept in header. The second literal starts right
    // after it, so a wrong count would misread the rest.
    const Response withBody = parsed("* 2 FETCH (UID 7 RFC822.SIZE 321 BODY[HEADER.FIELDS (MESSAGE-ID)] {21}\r\n"
                                     "Message-ID: <a@b>\r\n\r\n BODY[TEXT] {5}\r\nHello)");
    // The second argument tells whether the body was asked for too, and so whether an answer
    // without BODY[TEXT] counts as whole.
    auto header = fetchedHeader(withBody, true);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->uid, 7u);
    EXPECT_EQ(header->size, 321u);
    EXPECT_EQ(header->header, "Message-ID: <a@b>\r\n\r\n");
    EXPECT_EQ(header->text, "Hello");

    // NIL in place of the header fields is read as an empty header, not as a missing one, so the
    // message's UID and size remain usable.
    const Response headerOnly = parsed("* 2 FETCH (UID 7 RFC822.SIZE 321 BODY[HEADER.FIELDS (MESSAGE-ID)] NIL)");
    ASSERT_TRUE(fetchedHeader(headerOnly, false));
    EXPECT_EQ(fetchedHeader(headerOnly, false)->header, "");
    // Asked with its body and sent without: not a whole answer.
    EXPECT_FALSE(fetchedHeader(headerOnly, true));
    // A flag change, or an answer without a UID, is no answer to the FETCH.
    EXPECT_FALSE(fetchedHeader(parsed("* 2 FETCH (FLAGS (\\Seen))"), false));
    EXPECT_FALSE(fetchedHeader(parsed("* 2 FETCH (BODY[HEADER.FIELDS (MESSAGE-ID)] NIL)"), false));
}

TEST(ImapAnswers, QuotaRoom)
{
    // STORAGE counts units of 1024 bytes: 512 used of 1024 leaves 512 * 1024 bytes, which an exact
    // fit may fill and one byte more may not. MESSAGE counts messages, so 9 of 10 leaves room for
    // one. No value means the answer names no readable limit, which differs from a full quota.
    struct Case {
        const char* raw;
        std::uint64_t bytes;
        std::optional<bool> room;
    } cases[] = {
        {"* QUOTA \"\" (STORAGE 512 1024)", 512 * 1024, true},
        {"* QUOTA \"\" (STORAGE 512 1024)", 512 * 1024 + 1, false},
        {"* QUOTA \"\" (MESSAGE 9 10)", 1, true},
        {"* QUOTA \"\" (MESSAGE 10 10)", 1, false},
        {"* QUOTA \"\" (STORAGE 1 1024 MESSAGE 10 10)", 1, false}, // every resource must have room
        {"* QUOTA \"\" ()", 1, std::nullopt},
        {"* QUOTA \"\" (STORAGE x 1024)", 1, std::nullopt},
        {"* QUOTAROOT INBOX \"\"", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(quotaRoomFor(parsed(c.raw), c.bytes), c.room);
    }
}

TEST(ImapAnswers, OkOrTheServersRefusal)
{
    EXPECT_TRUE(okOr(parsed("a1 OK done")));
    // The bracketed word becomes the error's code, and OVERQUOTA gives it account scope rather
    // than that of a single message or connection.
    const auto refused = okOr(parsed("a1 NO [OVERQUOTA] Quota exceeded (mailbox for user is full) (0.001 + 0.000 secs)."));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "OVERQUOTA");
    EXPECT_EQ(refused.error().scope(), ErrorScope::Account);
    // The server's words stay, its timing note goes: two alike refusals read alike.
    EXPECT_EQ(refused.error().message(), "[OVERQUOTA] Quota exceeded (mailbox for user is full).");
    // A command that got no answer already carries an error. okOr must hand it on with its scope,
    // so that a lost connection is not taken for a refusal by the server.
    const Result<Response> lost = std::unexpected(Error("gone", ErrorKind::RetryNow, ErrorScope::Connection));
    ASSERT_FALSE(okOr(lost));
    EXPECT_EQ(okOr(lost).error().scope(), ErrorScope::Connection);
}

TEST(ImapAnswers, ServerTextWithoutTimingNote)
{
    // The timing note is known by its form, numbers joined by + and followed by secs, not by its
    // parentheses alone. Both two and three numbers occur, and a full stop after the note is kept.
    // The tag and the NO are dropped, while a bracketed code stays in the text.
    struct Case {
        const char* raw;
        const char* text;
    } cases[] = {
        {"a1 NO Mailbox doesn't exist: X (0.001 + 0.000 secs).", "Mailbox doesn't exist: X."},
        {"a1 NO Failed (0.001 + 0.000 + 0.002 secs).", "Failed."},
        {"a1 NO Failed (0.001 + 0.000 secs)", "Failed"},
        // Parentheses that are not a timing note stay.
        {"a1 NO Too large (maximum 10 secs)", "Too large (maximum 10 secs)"},
        {"a1 NO Failed (see log)", "Failed (see log)"},
        {"a1 NO [LIMIT] Too large (0.000 + 0.000 secs).", "[LIMIT] Too large."},
    };
    for (const auto& c : cases) EXPECT_EQ(serverText(parsed(c.raw)), c.text) << c.raw;
}
