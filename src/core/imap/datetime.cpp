/*
 * Turns time points and offset-carrying local times into UTC calendar fields, and writes such
 * fields as the date-time text of an IMAP APPEND, without its quotes.
 */
#include "core/imap/datetime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace yantu::imap {

LocalDateTime toUtc(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day non-negative for moments before 1970.
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const auto inDay = (secs - day).count();
    LocalDateTime out;
    out.year = static_cast<int>(date.year());
    out.month = static_cast<int>(static_cast<unsigned>(date.month()));
    out.day = static_cast<int>(static_cast<unsigned>(date.day()));
    out.hour = static_cast<int>(inDay / 3600);
    out.minute = static_cast<int>(inDay / 60 % 60);
    out.second = static_cast<int>(inDay % 60);
    return out;
}

LocalDateTime inUtc(const LocalDateTime& t)
{
    using namespace std::chrono;
    const sys_days day{year{t.year} / month{static_cast<unsigned>(t.month)} / std::chrono::day{static_cast<unsigned>(t.day)}};
    // Local time is UTC plus the offset, so the offset is subtracted; 00:30 at +3600 seconds
    // becomes 23:30 of the previous day, the date carried by the time point arithmetic. Month must
    // be 1 to 12, or the day count is unspecified.
    return toUtc(day + hours{t.hour} + minutes{t.minute} + seconds{t.second} - seconds{t.utcOffsetSeconds});
}

std::string formatImapDateTime(const LocalDateTime& t)
{
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* month = (t.month >= 1 && t.month <= 12) ? kMonths[t.month - 1] : "Jan";
    // The sign is kept apart so that division works on a positive number: -19800 gives 330
    // minutes, written -0530.
    int offsetMinutes = std::abs(t.utcOffsetSeconds) / 60;
    char sign = t.utcOffsetSeconds < 0 ? '-' : '+';
    // The fixed columns below hold only values that fit their width; anything else takes the
    // printf form, whose fields can widen.
    const bool usual = t.day >= 1 && t.day <= 99 && t.year >= 0 && t.year <= 9999 && t.hour >= 0 && t.hour <= 99 &&
                       t.minute >= 0 && t.minute <= 99 && t.second >= 0 && t.second <= 99 && offsetMinutes / 60 <= 99;
    if (!usual) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%2d-%s-%04d %02d:%02d:%02d %c%02d%02d", t.day, month, t.year, t.hour, t.minute,
                      t.second, sign, offsetMinutes / 60, offsetMinutes % 60);
        return buf;
    }
    // The same text as the printf form above, without parsing a format once per APPEND.
    std::string out(26, ' ');
    auto two = [&out](std::size_t at, int v) {
        out[at] = static_cast<char>('0' + v / 10);
        out[at + 1] = static_cast<char>('0' + v % 10);
    };
    if (t.day >= 10) out[0] = static_cast<char>('0' + t.day / 10);
    out[1] = static_cast<char>('0' + t.day % 10);
    out[2] = '-';
    out.replace(3, 3, month, 3);
    out[6] = '-';
    two(7, t.year / 100);
    two(9, t.year % 100);
    two(12, t.hour);
    out[14] = ':';
    two(15, t.minute);
    out[17] = ':';
    two(18, t.second);
    out[21] = sign;
    two(22, offsetMinutes / 60);
    two(24, offsetMinutes % 60);
    return out;
}

} // namespace yantu::imap
