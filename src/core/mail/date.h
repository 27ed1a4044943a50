#pragma once
// RFC 5322 date-time: parsing the Date field and printing the short form used in
// the failed-message report.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace yantu::mail {

// A date as written in the field: the clock time in the field's own zone.
// The default value is the zero date, midnight of 1 January of year 1.
struct DateTime {
    int year = 1;
    int month = 1; // 1..12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int zoneMinutes = 0; // offset east of UTC; US zone names have theirs, other names 0

    bool operator==(const DateTime&) const = default;
};

// Day of week optional, one- or two-digit day, two- or four-digit year, seconds
// optional, a numeric zone or a zone name; comments (trailing or between tokens)
// allowed. Fails with "mail: header could not be parsed".
Result<DateTime> parseDate(std::string_view text);

// The date of an mbox separator line, the text after "From " (asctime form,
// "sender Thu Mar  5 09:07:33 2015"), read as UTC unless a numeric zone stands
// before the year (Gmail's "Thu Oct 11 17:55:17 +0000 2018"); nothing when it has none.
std::optional<DateTime> parseEnvelopeDate(std::string_view line);

// "05 Mar 2015 09:07": day, month abbreviation, year, 24-hour clock; no seconds, no zone.
std::string shortDate(const DateTime& date);

} // namespace yantu::mail
