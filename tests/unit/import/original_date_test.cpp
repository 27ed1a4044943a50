// The date a message keeps on the server: its own instant, written in UTC, so a
// server that drops the offset (GNU Mailutils) or refuses a large one still
// stores the right moment.
#include <gtest/gtest.h>

#include "core/import/original_date.h"

namespace yantu {
namespace {

TEST(OriginalDate, TheSameInstantWrittenInUtc)
{
    struct Case {
        const char* date;                 // the Date field
        std::optional<std::string> imap;  // what the APPEND carries
    } cases[] = {
        {"Thu, 5 Mar 2015 09:07:33 +0100", " 5-Mar-2015 08:07:33 +0000"},
        {"Thu, 5 Mar 2015 20:07:33 -0500", " 6-Mar-2015 01:07:33 +0000"},
        {"Mon, 1 Jan 2018 08:00:00 +1400", "31-Dec-2017 18:00:00 +0000"},
        {"Sun, 31 Dec 2017 20:00:00 -1200", " 1-Jan-2018 08:00:00 +0000"},
        {"Tue, 29 Feb 2000 23:30:00 -0930", " 1-Mar-2000 09:00:00 +0000"},
        {"5 Mar 2015 09:07:33 +0000", " 5-Mar-2015 09:07:33 +0000"},
        // Before 1970 once in UTC: the server could not keep it.
        {"Thu, 1 Jan 1970 05:00:00 +0600", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        MessageReader message(std::string("Date: ") + c.date + "\r\nSubject: s\r\n\r\nbody\r\n");
        EXPECT_EQ(originalDate(message), c.imap);
    }
}

} // namespace
} // namespace yantu
