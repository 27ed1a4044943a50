/*
 * Tests how dates in mail are read and shown. Header dates go through parseDate, which gives a
 * DateTime or an error, and shortDate turns such a value into display text. The date in an mbox
 * separator line goes through parseEnvelopeDate, which gives an empty optional when it finds none.
 * The clock fields stay as written and the zone is kept beside them as an offset in minutes.
 */
#include <gtest/gtest.h>

#include "core/mail/date.h"

#include <optional>

using namespace yantu::mail;

TEST(Date, ParsesRfc5322Forms)
{
    struct Case {
        const char* text;
        DateTime want;
    };
    // The last field is the offset in minutes: -0530 gives -(5 * 60 + 30) = -330. Two-digit years
    // turn at 50, so 49 is 2049 and 50 is 1950. Second 60 is kept as a leap second, not carried
    // into the next minute.
    const Case cases[] = {
        {"Thu, 5 Mar 2015 09:07:33 +0100", {2015, 3, 5, 9, 7, 33, 60}},
        {"5 Mar 98 09:07 GMT", {1998, 3, 5, 9, 7, 0, 0}},
        {"05 Mar 2015 09:07:33 -0530", {2015, 3, 5, 9, 7, 33, -330}},
        {"Sun, 31 Dec 2023 23:59:60 +0000", {2023, 12, 31, 23, 59, 60, 0}},
        {"Fri, 21 Nov 1997 09:55:06 -0600 (MDT)", {1997, 11, 21, 9, 55, 6, -360}},
        {"Thu, 20 Nov 1997 09:55:06 MDT", {1997, 11, 20, 9, 55, 6, -360}},
        {"  thu ,  20  nov  1997  9:55  ut  ", {1997, 11, 20, 9, 55, 0, 0}},
        {"1 Jan 49 00:00 Z", {2049, 1, 1, 0, 0, 0, 0}},
        {"1 Jan 50 00:00 EST", {1950, 1, 1, 0, 0, 0, -300}},
        {"1 Jan 2000 00:00 A", {2000, 1, 1, 0, 0, 0, 0}}, // military letters carry no known offset
        {"29 Feb 2024 12:00 +0000 (leap (nested) comment)", {2024, 2, 29, 12, 0, 0, 0}},
        {"Mon, 2 Jan 2006 (a comment inside) 15:04 -0700", {2006, 1, 2, 15, 4, 0, -420}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseDate(c.text);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(Date, RejectsWhatIsNotADate)
{
    // Nearly all entries are a valid date with one thing spoiled, so each pins one rule. In
    // "+0160" it is the zone's minutes, which must stay below 60.
    const char* cases[] = {
        "",
        "yesterday",
        "Thu 5 Mar 2015 09:07 +0100",      // day of week without comma
        "5 March 2015 09:07 +0100",        // month not abbreviated
        "5 Mar 215 09:07 +0100",           // three-digit year
        "123 Mar 2015 09:07 +0100",        // three-digit day
        "30 Feb 2015 09:07 +0100",         // no such day
        "29 Feb 2023 09:07 +0100",         // not a leap year
        "0 Mar 2015 09:07 +0100",
        "5 Mar 2015 24:00 +0100",
        "5 Mar 2015 09:60 +0100",
        "5 Mar 2015 09:7 +0100",
        "5 Mar 2015 09:07",                // no zone
        "5 Mar 2015 09:07 +100",
        "5 Mar 2015 09:07 +0160",
        "5 Mar 2015 09:07 +0100 extra",
        "5 Mar 2015 09:07 +0100 (unclosed",
        "5 Mar 2015 09:07 TOOLONG",
        "2015-03-05T09:07:33Z",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto got = parseDate(text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "mail: header could not be parsed");
    }
}

TEST(Date, ShortFormKeepsTheFieldsOwnClockTime)
{
    // Results are dereferenced unchecked here, so only texts that parse belong in this test.
    EXPECT_EQ(shortDate(*parseDate("Thu, 5 Mar 2015 09:07:33 +0100")), "05 Mar 2015 09:07");
    // In UTC this moment is already 1 January 2000, so a conversion would show in the day and
    // year.
    EXPECT_EQ(shortDate(*parseDate("Fri, 31 Dec 1999 23:59:59 -1200")), "31 Dec 1999 23:59");
    EXPECT_EQ(shortDate(*parseDate("5 Mar 98 09:07 GMT")), "05 Mar 1998 09:07");
    EXPECT_EQ(shortDate(DateTime{}), "01 Jan 0001 00:00");
}

TEST(Date, EnvelopeDateOfAnMboxSeparator)
{
    struct Case {
        const char* line;
        std::optional<DateTime> want;
    };
    // A numeric zone counts only before the year: "+0200 2018" gives 120, while "2015 +0100" gives
    // 0. Senders may hold blanks, so the date cannot be taken to start after the first one. Unlike
    // in header dates, a two-digit year is refused.
    const Case cases[] = {
        {"sender@example.org Thu Mar  5 09:07:33 2015", DateTime{2015, 3, 5, 9, 7, 33, 0}},
        {"MAILER-DAEMON Fri Dec 31 23:59:59 1999", DateTime{1999, 12, 31, 23, 59, 59, 0}},
        {"- Mon Jan  2 15:04 2006", DateTime{2006, 1, 2, 15, 4, 0, 0}},             // no seconds
        {"a@b Thu Mar  5 09:07:33 CET 2015", DateTime{2015, 3, 5, 9, 7, 33, 0}},    // zone name before the year
        {"a@b Thu Mar  5 09:07:33 2015 +0100", DateTime{2015, 3, 5, 9, 7, 33, 0}}, // read as UTC all the same
        {"\"a b\"@c Thu Mar  5 09:07:33 2015", DateTime{2015, 3, 5, 9, 7, 33, 0}}, // sender with a blank
        // A Gmail export: a numeric zone before the year.
        {"1614052608291360005@xxx Thu Oct 11 17:55:17 +0000 2018", DateTime{2018, 10, 11, 17, 55, 17, 0}},
        {"1614052608291360005@xxx Thu Oct 11 17:55:17 +0200 2018", DateTime{2018, 10, 11, 17, 55, 17, 120}},
        {"\"Jean Dupont\" Mon Jan  1 10:00:00 2024", DateTime{2024, 1, 1, 10, 0, 0, 0}}, // readpst
        {"", std::nullopt},
        {"sender@example.org", std::nullopt},
        {"a@b Thu Feb 30 09:07:33 2015", std::nullopt},
        {"a@b Thu Mar  5 09:07:33 15", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseEnvelopeDate(c.line), c.want);
    }
}
