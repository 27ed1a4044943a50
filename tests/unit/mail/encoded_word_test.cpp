/*
 * Tests decodeHeader, which turns a header text with encoded words into UTF-8. A malformed word is
 * copied through and the rest still decoded, but a well-formed word in a charset that is not
 * handled makes the whole call fail.
 */
#include <gtest/gtest.h>

#include "core/mail/encoded_word.h"

using namespace yantu::mail;

TEST(EncodedWord, Decodes)
{
    struct Case {
        const char* text;
        const char* want;
    };
    // In US-ASCII a byte above 127 becomes U+FFFD; that literal is split because the "b" after it
    // would be read as another hex digit. An underscore is an encoded blank and survives where the
    // blank between two words is dropped, so "a_" and "_b" give two blanks.
    const Case cases[] = {
        {"plain subject", "plain subject"},
        {"", ""},
        {"Re: =?UTF-8?B?w6nDqMOg?=", "Re: éèà"},
        {"=?utf-8?b?w6nDqMOg?=", "éèà"},
        {"=?UTF-8?Q?caf=C3=A9_cr=c3=a8me?=", "café crème"},
        {"=?iso-8859-1?q?caf=E9?=", "café"},
        {"=?ISO-8859-1?B?6Q==?=", "é"},
        {"=?us-ascii?Q?a=E9b?=", "a\xEF\xBF\xBD" "b"},
        {"=?US-ASCII?Q?plain?=", "plain"},
        // Blanks that only separate two encoded words go; others stay.
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?a?= \t =?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},
        {"x =?UTF-8?Q?a?= y", "x a y"},
        {"=?UTF-8?Q?a?==?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?a_?= =?UTF-8?Q?_b?=", "a  b"},
        // Malformed words stay as written, the rest still decoded.
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"=?UTF-8?B?w6n?=", "=?UTF-8?B?w6n?="},
        {"=?UTF-8?B?!!!!?=", "=?UTF-8?B?!!!!?="},
        {"=?UTF-8?Q?a=ZZ?=", "=?UTF-8?Q?a=ZZ?="},
        {"=?UTF-8?Q?a=4?=", "=?UTF-8?Q?a=4?="},
        {"=?UTF-8?X?abc?= =?UTF-8?Q?b?=", "=?UTF-8?X?abc?= b"},
        {"=?UTF-8?Q?unterminated", "=?UTF-8?Q?unterminated"},
        {"=?UTF-8", "=?UTF-8"},
        {"a =? b", "a =? b"},
        {"=?UTF-8?QQ?x?=", "=?UTF-8?QQ?x?="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = decodeHeader(c.text);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(EncodedWord, OtherCharsetsFailTheWholeText)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // The second text starts with a word that decodes well, yet no partial result is returned. The
    // error quotes the charset name, even an empty one.
    const Case cases[] = {
        {"Hello =?windows-1252?Q?caf=E9?=", "mime: unhandled charset \"windows-1252\""},
        {"=?UTF-8?Q?ok?= =?koi8-r?B?8tXT08vJyg==?=", "mime: unhandled charset \"koi8-r\""},
        {"=??Q?x?=", "mime: unhandled charset \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = decodeHeader(c.text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.error);
    }
}
