// When two messages count as the same one: the server's copy of the four
// fields must give the fingerprint of the whole message it came from.
#include <gtest/gtest.h>

#include "core/mail/fingerprint.h"

using namespace yantu::mail;

TEST(Fingerprint, MessageIdsAsWritten)
{
    struct Case {
        const char* value;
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

TEST(Fingerprint, ServersCopyOfTheFieldsMatchesTheMessage)
{
    const std::string message = "Received: from x\r\n"
                                "Subject: Hello\r\n"
                                " again\r\n"
                                "From: A <a@example.org>\r\n"
                                "X-Other: 1\r\n"
                                "Date: Thu, 5 Mar 2015 09:07:33 +0100\r\n"
                                "\r\n"
                                "Subject: in the body\r\n";
    // What BODY[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)] returns: those
    // lines in order and the empty line.
    const std::string fetched = "Subject: Hello\r\n"
                                " again\r\n"
                                "From: A <a@example.org>\r\n"
                                "Date: Thu, 5 Mar 2015 09:07:33 +0100\r\n"
                                "\r\n";
    EXPECT_EQ(fingerprint(message, message.size()), fingerprint(fetched, message.size()));
    EXPECT_NE(fingerprint(message, message.size()), fingerprint(fetched, message.size() + 1)) << "the size counts";
    EXPECT_NE(fingerprint(message, message.size()),
              fingerprint("Subject: Hello again\r\nFrom: A <b@example.org>\r\nDate: Thu, 5 Mar 2015 09:07:33 +0100\r\n",
                          message.size()));

    // With a Message-ID, only the id counts.
    EXPECT_EQ(fingerprint("Message-ID: <x@y>\r\nSubject: one\r\n\r\nbody", 10),
              fingerprint("message-id:   <x@y> (copy)\r\n\r\n", 999));
    EXPECT_NE(fingerprint("Message-ID: <x@y>\r\n\r\n", 10), fingerprint("Message-ID: <x@z>\r\n\r\n", 10));

    // A header the parser refuses elsewhere still gives the fields the server returns.
    const std::string broken = "garbage line without colon\r\nSubject: s\r\nDate: d\r\n\r\nbody\r\n";
    EXPECT_EQ(fingerprint(broken, broken.size()), fingerprint("Subject: s\r\nDate: d\r\n\r\n", broken.size()));
    // No header at all: only the size tells messages apart.
    EXPECT_EQ(fingerprint("", 0), fingerprint("\r\n", 0));
    EXPECT_NE(fingerprint("\r\nbody", 6), fingerprint("\r\nbodyy", 7));
}
