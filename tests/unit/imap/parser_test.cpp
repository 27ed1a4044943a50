// Framing the server's byte stream into responses, and parsing each one.
#include <gtest/gtest.h>

#include "core/imap/parser.h"

namespace yantu::imap {
namespace {

// Takes every complete response the framer holds. next() has three results: an error, an empty
// optional when more bytes are needed, or one response. It uses EXPECT because a fatal ASSERT
// cannot be used in a function that returns a value.
std::vector<std::string> frameAll(ResponseFramer& framer)
{
    std::vector<std::string> out;
    for (;;) {
        auto next = framer.next();
        EXPECT_TRUE(next) << next.error().message();
        // An error has to end the loop as well, since a framer that has failed goes on failing and
        // the loop would never finish.
        if (!next || !*next) return out;
        out.push_back(**next);
    }
}

TEST(ImapFramer, SplitsAtLineEndsAndCarriesLiterals)
{
    // The 12 bytes of the literal are "line", a line end, "{3}", a line end and the "a". Neither
    // the line ends nor the "{3}" inside it may be read as framing; the response ends only at the
    // line end after "b)".
    const std::string stream = "* OK ready\r\n"
                               "* 1 FETCH (BODY[] {12}\r\nline\r\n{3}\r\nab)\r\n"
                               "+ \r\n"
                               "A1 OK done\n" // a bare LF is accepted
                               "* 2 EXISTS\r\n";
    // The line end that closes a response is removed, those around and inside a literal stay, and
    // so does the space after "+".
    const std::vector<std::string> want = {"* OK ready", "* 1 FETCH (BODY[] {12}\r\nline\r\n{3}\r\nab)", "+ ",
                                           "A1 OK done", "* 2 EXISTS"};
    // Whole, and one byte at a time: the result must not depend on how it arrives.
    ResponseFramer whole;
    whole.feed(stream);
    EXPECT_EQ(frameAll(whole), want);

    ResponseFramer bytewise;
    std::vector<std::string> got;
    for (char c : stream) {
        bytewise.feed(std::string_view(&c, 1));
        // Draining after every byte makes the framer stop at every possible point, also between CR
        // and LF and inside the literal; an incomplete response must count as "not yet", not as an
        // error.
        auto part = frameAll(bytewise);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, want);
    // The stream ends with a complete line, so nothing may be left over.
    EXPECT_EQ(bytewise.buffered(), 0u);
}

// Every limit must be enforced from what has arrived so far, without waiting for the rest, or a
// server could make the client buffer without end.
TEST(ImapFramer, CapsWhatAServerCanMakeUsHold)
{
    // The limits are small and distinct so that each input breaks just one: 102 characters against
    // a line of 64, a literal of 101 against 100, and two literals of 90, each allowed, that make
    // 180 against a response of 150.
    ParserLimits limits;
    limits.maxLine = 64;
    limits.maxLiteral = 100;
    limits.maxResponse = 150;
    struct Case {
        const char* name;
        std::string input;
        const char* error;
    } cases[] = {
        {"long complete line", "* " + std::string(100, 'x') + "\r\n", "imap: response line too long"},
        {"long line still arriving", "* " + std::string(100, 'x'), "imap: response line too long"},
        {"literal over the cap", "* 1 FETCH (BODY[] {101}\r\n", "imap: literal too large (101 bytes)"},
        {"literals adding up", "* X {90}\r\n" + std::string(90, 'a') + " {90}\r\n", "imap: response too large"},
    };
    // The second and third inputs stop short: one has no line end, the other announces a literal
    // whose bytes never come. The error must come all the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseFramer framer(limits);
        framer.feed(c.input);
        auto next = framer.next();
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().message(), c.error);
        // Once out of step, the stream stays unusable.
        framer.feed("* OK fine\r\n");
        EXPECT_FALSE(framer.next());
    }
}

// Splits status lines into tag, status, code, code arguments and text. Parts that are absent come
// out empty, and the status is upper-cased, as "bye" shows. The "]" within the quoted "a]b" does
// not close the code. A continuation keeps all that follows "+ " as text, and a bare "+" is
// accepted too.
TEST(ImapParser, StatusResponses)
{
    struct Case {
        const char* raw;
        ResponseKind kind;
        const char* tag;
        const char* status;
        const char* code;
        const char* codeArguments;
        const char* text;
    } cases[] = {
        {"* OK [CAPABILITY IMAP4rev1 LITERAL+] Dovecot ready.", ResponseKind::Untagged, "", "OK", "CAPABILITY",
         "IMAP4rev1 LITERAL+", "Dovecot ready."},
        {"* PREAUTH welcome", ResponseKind::Untagged, "", "PREAUTH", "", "", "welcome"},
        {"* bye Logging out", ResponseKind::Untagged, "", "BYE", "", "", "Logging out"},
        {"a1B2c3 NO [UNAVAILABLE] Server Unavailable. 15", ResponseKind::Tagged, "a1B2c3", "NO", "UNAVAILABLE", "",
         "Server Unavailable. 15"},
        {"x_-9 BAD", ResponseKind::Tagged, "x_-9", "BAD", "", "", ""},
        {"t1 NO [ALREADYEXISTS] Mailbox already exists", ResponseKind::Tagged, "t1", "NO", "ALREADYEXISTS", "",
         "Mailbox already exists"},
        {"t2 OK [READ-WRITE] Select completed.", ResponseKind::Tagged, "t2", "OK", "READ-WRITE", "",
         "Select completed."},
        {"t3 NO [BADCHARSET (\"a]b\" UTF-8)] no", ResponseKind::Tagged, "t3", "NO", "BADCHARSET", "(\"a]b\" UTF-8)",
         "no"},
        {"t4 OK [APPENDUID 38505 3955]", ResponseKind::Tagged, "t4", "OK", "APPENDUID", "38505 3955", ""},
        {"+ ", ResponseKind::Continuation, "", "", "", "", ""},
        {"+", ResponseKind::Continuation, "", "", "", "", ""},
        {"+ eyJzdGF0dXMiOjQwMX0=", ResponseKind::Continuation, "", "", "", "", "eyJzdGF0dXMiOjQwMX0="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = parseResponse(c.raw);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->tag, c.tag);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->codeArguments, c.codeArguments);
        EXPECT_EQ(r->text, c.text);
    }
}

TEST(ImapParser, UntaggedData)
{
    // The fields include the response's own name, hence four for three capabilities. Their case is
    // kept here; upper-casing is left to splitCapabilities.
    auto caps = parseResponse("* CAPABILITY IMAP4rev1 literal+ AUTH=PLAIN");
    ASSERT_TRUE(caps);
    EXPECT_FALSE(caps->isStatus());
    ASSERT_EQ(caps->fields.size(), 4u);
    EXPECT_EQ(caps->fields[2].text, "literal+");

    // The literal is the 7 bytes A "b" c: its quotes and spaces are data and do not split it into
    // further fields.
    auto list = parseResponse("* LIST (\\HasNoChildren) \"/\" {7}\r\nA \"b\" c");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->fields.size(), 4u);
    EXPECT_EQ(list->fields[1].type, Value::Type::List);
    ASSERT_EQ(list->fields[1].items.size(), 1u);
    EXPECT_EQ(list->fields[1].items[0].text, "\\HasNoChildren");
    EXPECT_EQ(list->fields[2].type, Value::Type::String);
    EXPECT_EQ(list->fields[2].text, "/");
    EXPECT_EQ(list->fields[3].text, "A \"b\" c");

    // The number, FETCH and the bracketed list make three fields. The list has five items because
    // the section in BODY[...] stays in one piece despite its space and brackets.
    auto fetch = parseResponse("* 12 FETCH (FLAGS (\\Seen) BODY[HEADER.FIELDS (FROM)] \"q\\\"x\" NIL)");
    ASSERT_TRUE(fetch) << fetch.error().message();
    ASSERT_EQ(fetch->fields.size(), 3u);
    ASSERT_EQ(fetch->fields[2].items.size(), 5u);
    EXPECT_EQ(fetch->fields[2].items[2].text, "BODY[HEADER.FIELDS (FROM)]");
    // The backslash that escapes the quote is removed from the value.
    EXPECT_EQ(fetch->fields[2].items[3].text, "q\"x");
}

// Malformed input must come back as an error, not as a partly filled response. "A1 CAPABILITY"
// fails because a tagged response has to carry a status, and {5} with two bytes behind it because
// the literal is cut short.
TEST(ImapParser, RejectsMalformedResponses)
{
    ParserLimits limits;
    limits.maxDepth = 4;
    struct Case {
        std::string raw;
    } cases[] = {
        {""},
        {"garbage here"},
        {"A1 CAPABILITY IMAP4rev1"},
        {"* LIST (unclosed"},
        {"* LIST closed)"},
        {"* X \"unterminated"},
        {"* X {5}\r\nab"},
        {"* X {x}\r\nab"},
        {"* OK [CAPABILITY IMAP4rev1 unterminated code"},
        {"* X ((((((deep))))))"},
        {"*"},
        // Lists may sit side by side ("(...)(...)", as NAMESPACE has them); nothing else may.
        {"* X (a)b"},
        {"* X a(b)"},
        {"* X \"a\"(b)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_FALSE(parseResponse(c.raw, limits));
    }
    // Four levels are exactly the limit and still pass, so the six-level case above is refused for
    // its depth and not for nesting as such.
    EXPECT_TRUE(parseResponse("* X ((((ok))))", limits));
}

// The doubled space must not yield an empty name, nor an empty string a list with one empty entry.
TEST(ImapParser, CapabilityNamesAreUpperCased)
{
    EXPECT_EQ(splitCapabilities("IMAP4rev1  literal+ sasl-ir"),
              (std::vector<std::string>{"IMAP4REV1", "LITERAL+", "SASL-IR"}));
    EXPECT_TRUE(splitCapabilities("").empty());
}

} // namespace
} // namespace yantu::imap
