#pragma once
#include <chrono>
#include <string>

namespace yantu::imap {

// A moment on the local wall clock with its offset from UTC.
struct LocalDateTime {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int utcOffsetSeconds = 0; // east of UTC is positive
};

// The local zone's view of a moment (the platform's time-zone rules).
LocalDateTime toLocal(std::chrono::system_clock::time_point t);

// A moment as UTC shows it (offset 0).
LocalDateTime toUtc(std::chrono::system_clock::time_point t);
// The same moment written in UTC: what an APPEND carries, since some servers
// drop the offset (GNU Mailutils keeps the wall time as if it were UTC) or
// refuse offsets of 12 hours or more.
LocalDateTime inUtc(const LocalDateTime& t);

// IMAP date-time without the quotes: "dd-Mon-yyyy hh:mm:ss +zzzz", the day padded
// on the left with a space.
std::string formatImapDateTime(const LocalDateTime& t);

} // namespace yantu::imap
