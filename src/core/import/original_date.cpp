#include "core/import/original_date.h"

#include "core/imap/datetime.h"
#include "core/mail/date.h"
#include "core/mail/header.h"

namespace yantu {

namespace {

std::optional<std::string> asImapDateTime(const mail::DateTime& d)
{
    // Servers keep internal dates as seconds since 1970; earlier or absurd years
    // would be refused with the message or stored wrong.
    if (d.year < 1970 || d.year > 9999) return std::nullopt;
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return std::nullopt;
    imap::LocalDateTime t;
    t.year = d.year;
    t.month = d.month;
    t.day = d.day;
    t.hour = d.hour;
    t.minute = d.minute;
    t.second = d.second > 59 ? 59 : d.second; // a leap second is not an IMAP time
    t.utcOffsetSeconds = d.zoneMinutes * 60;
    // The same instant in UTC: a server that drops or refuses the offset still keeps the right date.
    const imap::LocalDateTime utc = imap::inUtc(t);
    if (utc.year < 1970 || utc.year > 9999) return std::nullopt;
    return imap::formatImapDateTime(utc);
}

} // namespace

std::optional<std::string> originalDate(const MessageReader& message)
{
    if (auto header = mail::readHeader(message.bytes())) {
        if (const std::string* field = header->find("Date")) {
            if (auto date = mail::parseDate(*field)) {
                if (auto text = asImapDateTime(*date)) return text;
            }
        }
    }
    if (auto date = mail::parseEnvelopeDate(message.envelope())) return asImapDateTime(*date);
    return std::nullopt;
}

} // namespace yantu
