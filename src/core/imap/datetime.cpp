#include "core/imap/datetime.h"

#include <cstdio>
#include <cstdlib>

namespace yantu::imap {

std::string formatImapDateTime(const LocalDateTime& t)
{
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* month = (t.month >= 1 && t.month <= 12) ? kMonths[t.month - 1] : "Jan";
    int offsetMinutes = std::abs(t.utcOffsetSeconds) / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2d-%s-%04d %02d:%02d:%02d %c%02d%02d", t.day, month, t.year, t.hour, t.minute,
                  t.second, t.utcOffsetSeconds < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
    return buf;
}

} // namespace yantu::imap
