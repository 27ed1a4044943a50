// The one place of the module that calls the C library's time-zone functions,
// which differ between POSIX and Windows.
#include "core/imap/datetime.h"

#include <ctime>

namespace yantu::imap {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

} // namespace

LocalDateTime toLocal(std::chrono::system_clock::time_point t)
{
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    LocalDateTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    // The offset is what the wall clock shows minus the real moment, both read as UTC.
    long long wall = daysFromCivil(out.year, static_cast<unsigned>(out.month), static_cast<unsigned>(out.day)) * 86400 +
                     out.hour * 3600 + out.minute * 60 + out.second;
    out.utcOffsetSeconds = static_cast<int>(wall - static_cast<long long>(secs));
    return out;
}

} // namespace yantu::imap
