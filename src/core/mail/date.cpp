/*
 * Reads mail dates in two layouts and prints a short form of them. Both readers first cut the text
 * into tokens, which removes blanks and parenthesized comments, and then walk the tokens by index.
 * parseDate is strict: the fields must come in one order, and every token must be used up.
 * parseEnvelopeDate instead searches for a month name that a plausible date follows, because
 * arbitrary sender text comes first. The clock values stay as written, and the zone is stored
 * beside them as minutes, never applied to them.
 */
#include "core/mail/date.h"

#include "core/ascii.h"

#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace yantu::mail {

namespace {

// Both parsers take position plus one as the month number, and shortDate goes the other way, so
// the order matters.
constexpr std::array<const char*, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> dayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The date split into words, digits runs, letters runs and single punctuation
// characters, with white space and comments (CFWS) removed.
std::optional<std::vector<std::string_view>> tokenize(std::string_view s)
{
    // The tokens are views into `s`, not copies, so they can be used only while the caller's text
    // lives. None is ever empty, which lets callers take front() of any token.
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '(') {
            // Comments nest, so only the parenthesis that brings the depth back to 0 ends one: "(a
            // (b) c)" is skipped whole. The loop starts on the opening parenthesis itself, which
            // makes the depth 1.
            int depth = 0;
            for (; i < s.size(); ++i) {
                if (s[i] == '\\') {
                    ++i; // quoted pair
                    continue;
                }
                if (s[i] == '(') ++depth;
                if (s[i] == ')' && --depth == 0) break;
            }
            if (i >= s.size()) return std::nullopt; // unclosed comment
            ++i;
        } else if (isDigit(c) || isAlpha(c)) {
            // A run holds one kind of character only, so "09:07" gives "09", ":", "07" and "5Mar"
            // gives "5", "Mar". A sign is likewise a token of its own, apart from the zone digits
            // after it.
            std::size_t j = i;
            bool digits = isDigit(c);
            while (j < s.size() && (digits ? isDigit(s[j]) : isAlpha(s[j]))) ++j;
            tokens.push_back(s.substr(i, j - i));
            i = j;
        } else {
            tokens.push_back(s.substr(i, 1));
            ++i;
        }
    }
    return tokens;
}

// False for an empty view, so a missing token fails the same test as a non-numeric one.
bool allDigits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// Expects digits only and checks neither that nor overflow: callers run allDigits first and limit
// the length to four digits.
int number(std::string_view s)
{
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// 2000 is a leap year through the 400 rule, while 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1..12, since it indexes the table unchecked; both parsers have settled the month
// before they call this.
int daysIn(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// The obsolete zone names of RFC 5322 4.3; any other name (military letters,
// local abbreviations) means an unknown offset, taken as UTC.
int namedZoneMinutes(std::string_view name)
{
    static constexpr std::pair<const char*, int> zones[] = {
        {"EST", -300}, {"EDT", -240}, {"CST", -360}, {"CDT", -300},
        {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420},
    };
    // "GMT" and "UT" are not in the table and need no entry: they get the 0 at the end like any
    // other name.
    for (const auto& [zone, minutes] : zones)
        if (equalsIgnoreCase(name, zone)) return minutes;
    return 0;
}

} // namespace

Result<DateTime> parseDate(std::string_view text)
{
    auto bad = [] { return fail("mail: header could not be parsed"); };
    auto tokens = tokenize(text);
    if (!tokens) return bad();
    const auto& t = *tokens;
    std::size_t i = 0;
    // Past the last token this gives an empty view, which fails every test below, so a date cut
    // short is refused without separate bounds checks.
    auto at = [&](std::size_t k) { return k < t.size() ? t[k] : std::string_view(); };

    DateTime d;
    // [day-of-week ","]
    for (const char* name : dayNames) {
        // A day name must have its comma, but it is not compared with the date that follows.
        if (equalsIgnoreCase(at(i), name)) {
            if (at(i + 1) != ",") return bad();
            i += 2;
            break;
        }
    }
    // day month year
    if (!allDigits(at(i)) || at(i).size() > 2) return bad();
    d.day = number(at(i++));
    d.month = 0;
    // When no name matches, the month stays 0, and the check after the loop refuses the date.
    for (std::size_t m = 0; m < monthNames.size(); ++m)
        if (equalsIgnoreCase(at(i), monthNames[m])) d.month = static_cast<int>(m) + 1;
    if (d.month == 0) return bad();
    ++i;
    if (!allDigits(at(i)) || (at(i).size() != 2 && at(i).size() != 4)) return bad();
    d.year = number(at(i));
    // 49 becomes 2049 and 50 becomes 1950. The token's length decides, not its value, so "0015"
    // stays year 15.
    if (at(i).size() == 2) d.year += d.year < 50 ? 2000 : 1900; // obsolete two-digit year
    ++i;
    // This has to wait for the year, because the length of February depends on it: 29 Feb 2015 is
    // refused, 29 Feb 2016 accepted.
    if (d.day < 1 || d.day > daysIn(d.year, d.month)) return bad();

    // hour ":" minute [":" second]
    if (!allDigits(at(i)) || at(i).size() > 2 || at(i + 1) != ":") return bad();
    d.hour = number(at(i));
    i += 2;
    if (!allDigits(at(i)) || at(i).size() != 2) return bad();
    d.minute = number(at(i++));
    if (at(i) == ":") {
        if (!allDigits(at(i + 1)) || at(i + 1).size() != 2) return bad();
        d.second = number(at(i + 1));
        i += 2;
    }
    // Second 60 is let through for leap seconds.
    if (d.hour > 23 || d.minute > 59 || d.second > 60) return bad();

    // zone: "+hhmm" / "-hhmm", or a name (UT, GMT, EST, ..., military letters)
    if (at(i) == "+" || at(i) == "-") {
        std::string_view z = at(i + 1);
        if (!allDigits(z) || z.size() != 4) return bad();
        int hh = number(z.substr(0, 2)), mm = number(z.substr(2));
        if (mm > 59) return bad();
        // "-0330" gives hh 3 and mm 30, so -(3 * 60 + 30) = -210. The sign covers the minutes as
        // well as the hours.
        d.zoneMinutes = (hh * 60 + mm) * (at(i) == "-" ? -1 : 1);
        i += 2;
    } else if (!at(i).empty() && isAlpha(at(i).front()) && at(i).size() <= 5) {
        d.zoneMinutes = namedZoneMinutes(at(i));
        ++i;
    } else {
        return bad();
    }
    // Anything left after the zone, other than comments and blanks already removed, makes the
    // whole date bad.
    if (i != t.size()) return bad();
    return d;
}

std::string shortDate(const DateTime& date)
{
    char buf[64];
    // A month out of range is printed as "Jan" rather than read outside the name table; the other
    // fields are printed unchecked.
    int month = date.month >= 1 && date.month <= 12 ? date.month : 1;
    std::snprintf(buf, sizeof buf, "%02d %s %04d %02d:%02d", date.day, monthNames[static_cast<std::size_t>(month - 1)],
                  date.year, date.hour, date.minute);
    return buf;
}

std::optional<DateTime> parseEnvelopeDate(std::string_view line)
{
    // "sender Thu Mar  5 09:07:33 2015": the asctime form after the sender, found
    // by its month name so that senders with blanks do not matter; some writers
    // put a zone name or a numeric zone before the year, or a numeric zone after it.
    auto tokens = tokenize(line);
    if (!tokens) return std::nullopt;
    const auto& t = *tokens;
    // The shortest date takes six tokens: month, day, hour, ":", minute, year. With i + 5 in
    // range, the unchecked reads up to the minute stay inside the vector; later ones test k
    // themselves.
    for (std::size_t i = 0; i + 5 < t.size(); ++i) {
        int month = 0;
        for (std::size_t m = 0; m < monthNames.size(); ++m)
            if (equalsIgnoreCase(t[i], monthNames[m])) month = static_cast<int>(m) + 1;
        // Each failed test moves on to the next token instead of giving up, so a sender with a
        // word like "May" in it does not hide the real date further on.
        if (month == 0) continue;
        std::size_t k = i + 1;
        if (!allDigits(t[k]) || t[k].size() > 2) continue;
        DateTime d;
        d.month = month;
        d.day = number(t[k++]);
        if (!allDigits(t[k]) || t[k].size() > 2 || t[k + 1] != ":" || !allDigits(t[k + 2]) || t[k + 2].size() != 2)
            continue;
        d.hour = number(t[k]);
        d.minute = number(t[k + 2]);
        k += 3;
        // Seconds are optional; without them the next token is already the zone or the year.
        if (k + 1 < t.size() && t[k] == ":" && allDigits(t[k + 1]) && t[k + 1].size() == 2) {
            d.second = number(t[k + 1]);
            k += 2;
        }
        // The name is skipped without being looked up, so "EST" here leaves the offset at 0.
        if (k < t.size() && isAlpha(t[k].front())) ++k; // a zone name before the year
        // A numeric zone before the year (Gmail's exports): the clock is in that zone.
        if (k + 2 < t.size() && (t[k] == "+" || t[k] == "-") && allDigits(t[k + 1]) && t[k + 1].size() == 4) {
            const int minutes = number(t[k + 1].substr(0, 2)) * 60 + number(t[k + 1].substr(2));
            d.zoneMinutes = t[k] == "-" ? -minutes : minutes;
            k += 2;
        }
        // Four digits are required here, unlike in parseDate. Tokens after the year are not looked
        // at.
        if (k >= t.size() || !allDigits(t[k]) || t[k].size() != 4) continue;
        d.year = number(t[k]);
        // The ranges are checked last, once the year is known; a candidate out of range is dropped
        // and the search goes on.
        if (d.day < 1 || d.day > daysIn(d.year, d.month) || d.hour > 23 || d.minute > 59 || d.second > 60) continue;
        return d;
    }
    return std::nullopt;
}

} // namespace yantu::mail
