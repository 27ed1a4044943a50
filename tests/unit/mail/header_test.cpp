/*
 * Feeds whole messages to readHeader and checks the fields it returns, their lookup by name, and
 * the errors for malformed input. The result holds either a header or an error, so each test
 * asserts which one it got before it uses it. Reading stops at the first empty line or at the end
 * of the message, so body lines are neither taken as fields nor reported as malformed.
 */
#include <gtest/gtest.h>

#include "core/mail/header.h"

using namespace yantu::mail;

// Continuation lines are trimmed and joined with one blank, so "one", "  two" and "\tthree  "
// become "one two three". An empty part adds no blank: an empty value continued by " two" is
// "two", not " two".
TEST(Header, ReadsFieldsOfEitherLineEnd)
{
    struct Case {
        const char* name;
        std::string message;
        // A list of pairs, not a map, so the comparison also covers the order of the fields.
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const Case cases[] = {
        {"crlf", "From: a@x\r\nTo: b@y\r\n\r\nbody\r\n", {{"From", "a@x"}, {"To", "b@y"}}},
        {"lf", "From: a@x\nTo: b@y\n\nbody\n", {{"From", "a@x"}, {"To", "b@y"}}},
        {"values trimmed", "Subject: \t hello  \t\r\n\r\n", {{"Subject", "hello"}}},
        {"empty value", "Subject:\r\nTo: b\r\n\r\n", {{"Subject", ""}, {"To", "b"}}},
        {"folded, one blank per join", "Subject: one\r\n  two\r\n\tthree  \r\n\r\n", {{"Subject", "one two three"}}},
        {"fold of an empty value", "Subject:\r\n two\r\n\r\n", {{"Subject", "two"}}},
        {"blank continuation ignored", "Subject: one\r\n \r\n two\r\n\r\n", {{"Subject", "one two"}}},
        {"no body, no empty line", "From: a\r\nTo: b", {{"From", "a"}, {"To", "b"}}},
        {"body not read", "From: a\r\n\r\nTo: not-a-header\r\nno colon here\r\n", {{"From", "a"}}},
        {"colon in value", "Date: Thu, 5 Mar 2015 09:07:33 +0100\r\n\r\n",
         {{"Date", "Thu, 5 Mar 2015 09:07:33 +0100"}}},
        {"no field at all", "\r\nbody only\r\n", {}},
        {"blank before colon", "Subject : x\r\n\r\n", {{"Subject", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = readHeader(c.message);
        ASSERT_TRUE(h.has_value()) << h.error().message();
        EXPECT_EQ(h->fields, c.fields);
    }
}

TEST(Header, LooksUpTheFirstValueWithoutRegardToCase)
{
    auto h = readHeader("TO: first@x\r\nfrom: me\r\nTo: second@x\r\n\r\n");
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->get("To"), "first@x");
    EXPECT_EQ(h->get("to"), "first@x");
    EXPECT_EQ(h->get("From"), "me");
    // get() gives "" for a missing field, just as for an empty one; only find() tells the two
    // apart, with nullptr.
    EXPECT_EQ(h->get("Subject"), "");
    EXPECT_EQ(h->find("Subject"), nullptr);
}

// An empty message is an error, while one that starts with an empty line, as in the first test, is
// a valid header without fields.
TEST(Header, RejectsMalformedHeaders)
{
    struct Case {
        const char* name;
        std::string message;
        std::string error;
    };
    const Case cases[] = {
        {"empty message", "", "mail: message ends before any header line"},
        {"first line starts with a blank", " From: a\r\n\r\n", "mail: malformed header initial line: \" From: a\""},
        {"first line starts with a tab", "\tFrom: a\r\n\r\n", "mail: malformed header initial line: \"\tFrom: a\""},
        {"line without colon", "From: a\r\nnonsense\r\n\r\n", "mail: malformed header line: \"nonsense\""},
        {"nothing before the colon", ": value\r\n\r\n", "mail: malformed header line: \": value\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = readHeader(c.message);
        ASSERT_FALSE(h.has_value());
        // The full text is compared: the bad line is quoted without its line end, and a leading
        // blank or tab stays visible.
        EXPECT_EQ(h.error().message(), c.error);
    }
}

// The line has no colon, so the error quotes it; the limit of 200 characters holds only if the
// quote is cut.
TEST(Header, ShortensAHugeBadLineInTheError)
{
    auto h = readHeader(std::string(100000, 'x') + "\r\n\r\n");
    ASSERT_FALSE(h.has_value());
    EXPECT_LT(h.error().message().size(), 200u);
}
