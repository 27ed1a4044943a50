// When two messages count as the same one: the server's copy of the four
// fields must give the fingerprint of the whole message it came from, whatever
// the server did to the bytes on the way in.
#include <gtest/gtest.h>

#include "core/mail/fingerprint.h"

using namespace yantu::mail;
using namespace std::string_literals;

// parseMessageId gets the raw field value. Comments in parentheses are skipped even when nested,
// blanks and folds inside the brackets are dropped, and the first bracketed id wins: "<a@b> <c@d>"
// gives "a@b".
TEST(Fingerprint, MessageIdsAsWritten)
{
    struct Case {
        const char* value;
        // No id is nullopt, not an empty string: the two last rows would fail if the parser
        // returned "" for them.
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"<abc@example.org>", "abc@example.org"},
        {"  <abc@example.org>  (a comment)", "abc@example.org"},
        {"(lead (nested)) <abc@\r\n example.org>", "abc@example.org"},
        {"<ABC@example.org>", "ABC@example.org"}, // ids compare case-sensitively
        {"abc@example.org", "abc@example.org"},   // no brackets: the cleaned value
        {"<a@b> <c@d>", "a@b"},
        {"", std::nullopt},
        {" (only a comment) ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseMessageId(c.value), c.want);
    }
}

// A message as the archive gives it (CR LF line ends) and what a server returns
// for BODY[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)] of a stored copy.
struct Pair {
    const char* name;
    // Must be a std::string, since some rows hold a NUL byte. Their literals need the s suffix
    // too, as a plain literal would end at the NUL and lose the rest of the message.
    std::string archive;
    std::string stored;
};

// Both sides go through the same fingerprint(), so equality holds only if it levels out what
// servers do: a bare CR counts for nothing, while NUL, an 8-bit byte and "X" count as one and the
// same byte. "\xe2\x82\xac\0" is four such bytes and so equals "XXXX".
TEST(Fingerprint, ServersCopyMatchesTheArchivedMessage)
{
    // "\x80" stands apart from the "b" after it because a hex escape takes in every hex digit that
    // follows, and "\x80b" would be read as one number.
    const Pair pairs[] = {
        {"only the four fields come back, in order",
         "Received: from x\r\nSubject: Hello\r\n again\r\nFrom: A <a@example.org>\r\nX-Other: 1\r\n"
         "Date: Thu, 5 Mar 2015 09:07:33 +0100\r\n\r\nSubject: in the body\r\n",
         "Subject: Hello\r\n again\r\nFrom: A <a@example.org>\r\nDate: Thu, 5 Mar 2015 09:07:33 +0100\r\n\r\n"},
        {"with a Message-ID only the id counts", "Message-ID: <x@y>\r\nSubject: one\r\n\r\nbody",
         "message-id:   <x@y> (copy)\r\n\r\n"},
        {"a stray line without colon is passed over",
         "garbage line without colon\r\nSubject: s\r\nDate: d\r\n\r\nbody\r\n", "Subject: s\r\nDate: d\r\n\r\n"},
        {"no header at all", "\r\nbody", ""},
        {"Courier drops a bare CR in the Subject", "Subject: a\rb\r\nDate: d\r\n\r\nbody\r\n",
         "Subject: ab\r\nDate: d\r\n\r\n"},
        {"Courier drops bare CRs in the body (the size changes)", "Subject: s\r\n\r\nline\rline\r\n\r\r\n",
         "Subject: s\r\n\r\n"},
        {"Courier drops a bare CR before a folding blank", "Subject: a\r\n\r b\r\n\r\n", "Subject: a\r\n b\r\n\r\n"},
        {"Dovecot turns a bare LF into CR LF", "Subject: a\n b\r\nFrom: f\r\n\r\n", "Subject: a\r\n b\r\nFrom: f\r\n\r\n"},
        {"Dovecot turns NUL into 0x80 in the Subject", "Subject: a\0b\r\n\r\n"s, "Subject: a\x80" "b\r\n\r\n"},
        {"Dovecot turns NUL into 0x80 in the Message-ID", "Message-ID: <a\0b@c>\r\n\r\n"s,
         "Message-ID: <a\x80" "b@c>\r\n\r\n"},
        {"Cyrus turns 8-bit From bytes into X", "From: \xc3\x89lodie <e@example.org>\r\nDate: d\r\n\r\n",
         "From: XXlodie <e@example.org>\r\nDate: d\r\n\r\n"},
        {"Cyrus turns 8-bit Message-ID bytes into X", "Message-ID: <\xc3\xa9t\xc3\xa9@x>\r\n\r\n",
         "Message-ID: <XXtXX@x>\r\n\r\n"},
        {"Cyrus after Dovecot-style NUL: any rewritten byte is the same", "Subject: \xe2\x82\xac\0\r\n\r\n"s,
         "Subject: XXXX\r\n\r\n"},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        // The body and the size of the message must stay out of the fingerprint: the stored side
        // has no body, and one row loses CRs from it.
        EXPECT_EQ(fingerprint(p.archive), fingerprint(p.stored));
    }
}

// The counterpart of the test above: levelling out must not go so far that distinct messages
// merge, or one would pass for a copy of the other. Field borders have to count, for instance:
// "Date: a" with "From: b" joined bare would equal "Date: ab".
TEST(Fingerprint, DifferentMessagesStayApart)
{
    // Here the two members are simply two messages; neither is a server's answer to the other.
    const Pair pairs[] = {
        {"another Message-ID", "Message-ID: <x@y>\r\n\r\n", "Message-ID: <x@z>\r\n\r\n"},
        {"ids differ in case", "Message-ID: <abc@y>\r\n\r\n", "Message-ID: <aBc@y>\r\n\r\n"},
        {"one id, the other none", "Message-ID: <x@y>\r\nSubject: s\r\n\r\n", "Subject: s\r\n\r\n"},
        {"another sender", "Subject: Hello\r\nFrom: A <a@example.org>\r\nDate: d\r\n\r\n",
         "Subject: Hello\r\nFrom: A <b@example.org>\r\nDate: d\r\n\r\n"},
        {"another date", "Date: Thu, 5 Mar 2015 09:07:33 +0100\r\n\r\n", "Date: Thu, 5 Mar 2015 09:07:34 +0100\r\n\r\n"},
        {"the values do not run into each other", "Date: a\r\nFrom: b\r\n\r\n", "Date: ab\r\n\r\n"},
        {"the Subject in one is the From in the other", "Subject: s\r\n\r\n", "From: s\r\n\r\n"},
        {"a placeholder stands for one byte only", "Subject: \xc3\xa9t\xc3\xa9\r\n\r\n", "Subject: XtX\r\n\r\n"},
        {"a rewritten byte is not a missing one", "Subject: a\0b\r\n\r\n"s, "Subject: ab\r\n\r\n"},
        {"8-bit bytes are not other ASCII letters", "Subject: \xc3\xa9\r\n\r\n", "Subject: YY\r\n\r\n"},
        {"a CR dropped is not a blank dropped", "Subject: a b\r\n\r\n", "Subject: ab\r\n\r\n"},
        {"the body does not count as header", "Subject: s\r\n\r\nDate: d\r\n", "Subject: s\r\nDate: d\r\n\r\n"},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        EXPECT_NE(fingerprint(p.archive), fingerprint(p.stored));
    }
}
