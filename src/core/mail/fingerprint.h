#pragma once
// When two messages count as the same one, so that a re-run adds nothing twice.
// Servers change bytes on the way in (Courier drops a bare CR, Dovecot turns a
// bare LF into CR LF and NUL into 0x80, Cyrus turns every 8-bit header byte into
// "X"), so the fingerprint is built from forms those changes cannot tell apart:
// - the Message-ID, or else the Date, From and Subject fields, read with every
//   CR and LF dropped and every NUL, 8-bit byte and "X" counted as one same
//   placeholder;
// - never the size: a dropped CR changes it, and the server's RFC822.SIZE says
//   nothing of how many CRs the stored copy lost.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yantu::mail {

// The id of a Message-ID field: what lies between "<" and ">", comments and
// white space removed; the whole value so cleaned when it has no brackets.
// Nothing for an empty value.
std::optional<std::string> parseMessageId(std::string_view value);

// The fingerprint of a message from its header (the fields MESSAGE-ID, DATE, FROM
// and SUBJECT are used, others ignored, so the header as a server returns it for
// BODY[HEADER.FIELDS (...)] gives the same value). "id " and the id when the
// message has one, else "fields " and the three values. The placeholder is a
// control character, so such an id is never sent as a quoted SEARCH string.
// Never fails: a header that cannot be read counts as one without those fields.
std::string fingerprint(std::string_view header);

// A digest of a message's body, fed a piece at a time, in a form the servers'
// changes cannot tell apart: every CR dropped, line ends at the very end left
// out, every NUL, 8-bit byte and "X" counted as one same placeholder. Fed a
// whole message, it starts after the header's blank line; fed a server's
// BODY[TEXT], from the first byte.
class BodyDigest {
public:
    explicit BodyDigest(bool wholeMessage) : m_inHeader(wholeMessage) {}
    void feed(std::string_view piece);
    std::uint64_t value() const { return m_hash; }

private:
    void add(char c);
    bool m_inHeader;
    bool m_lastWasLf = true; // in the header: a line just ended (or none began)
    std::size_t m_pendingLf = 0;
    std::uint64_t m_hash = 14695981039346656037ull; // FNV-1a
};

// The fingerprint for a message whose plain fingerprint another message of the
// archive shares (different messages may share a Message-ID: a list's copy and
// the sent one, a draft and its final): the plain one with the body's digest.
std::string fingerprintWithBody(std::string_view header, std::uint64_t bodyDigest);

// The four fields the fingerprint reads, in the form a FETCH asks for them.
inline constexpr std::string_view kFingerprintFields = "MESSAGE-ID DATE FROM SUBJECT";

} // namespace yantu::mail
