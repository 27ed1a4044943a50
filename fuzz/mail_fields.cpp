// The mail module's parsers on every message of an import: the header, RFC 2047
// words, Date fields, separator dates, Message-IDs, the fingerprint and the date
// kept with -keep-dates. No crash, no sanitizer report, and what they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/import/original_date.h"
#include "core/mail/date.h"
#include "core/mail/encoded_word.h"
#include "core/mail/fingerprint.h"
#include "core/mail/gmail_labels.h"
#include "core/mail/header.h"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

void checkDate(const yantu::mail::DateTime& d)
{
    check(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour >= 0 && d.hour <= 23 &&
          d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second <= 60);
    check(yantu::mail::shortDate(d).size() == 17);
}

// What servers do to the bytes they store: Courier drops every CR not before an
// LF, Dovecot turns NUL into 0x80 and a lone LF into CR LF, Cyrus turns each
// 8-bit byte of the header (up to the first empty line) into "X".
std::string dropLoneCr(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != '\r' || (i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
    return out;
}

std::string dovecotForm(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back('\x80');
            continue;
        }
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
        out.push_back(s[i]);
    }
    return out;
}

std::string cyrusForm(std::string_view s)
{
    std::string out(s);
    std::size_t end = out.find("\n\n");
    if (const std::size_t crlf = out.find("\r\n\r\n"); crlf < end) end = crlf;
    for (std::size_t i = 0; i < out.size() && i < end; ++i)
        if (static_cast<unsigned char>(out[i]) >= 0x80) out[i] = 'X';
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace yantu::mail;

    if (auto header = readHeader(text)) {
        for (const auto& [name, value] : header->fields) {
            check(!name.empty());
            (void)decodeHeader(value);
        }
        if (const std::string* date = header->find("Date"))
            if (auto parsed = parseDate(*date)) checkDate(*parsed);
        if (const std::string* id = header->find("Message-ID"))
            if (auto parsed = parseMessageId(*id)) check(parsed->find_first_of(" \t\r\n") == std::string::npos);
    }
    (void)decodeHeader(text);
    // A Gmail export's labels: every message has a folder, none with an empty level.
    for (const bool each : {false, true}) {
        const LabelPlacement placed = placeByLabels(parseGmailLabels(text), each);
        check(!placed.folders.empty());
        for (const auto& folder : placed.folders)
            check(!folder.empty() && !folder.starts_with("/") && !folder.ends_with("/") &&
                  folder.find("//") == std::string::npos);
    }
    if (auto parsed = parseDate(text)) checkDate(*parsed);
    if (auto envelope = parseEnvelopeDate(text)) checkDate(*envelope);

    // The same message gives the same fingerprint; the server's copy of just the
    // four fields (the message cut at its first empty line stands for it here
    // when the header has no other field) never throws.
    const std::string fp = fingerprint(text);
    check(fp == fingerprint(text));
    check(fp.starts_with("id ") || fp.starts_with("fields "));
    // A server's copy of the message is the same message.
    check(fp == fingerprint(dropLoneCr(text)));
    check(fp == fingerprint(dovecotForm(text)));
    check(fp == fingerprint(cyrusForm(text)));

    yantu::MessageReader reader{std::string(text)};
    reader.setEnvelope(std::string(text.substr(0, text.find('\n'))));
    if (auto date = yantu::originalDate(reader)) check(date->size() == 26);
    return 0;
}
