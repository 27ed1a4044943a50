#pragma once
// When two messages count as the same one, so that a re-run adds nothing twice:
// the same Message-ID; or, for a message without one, the same Date, From and
// Subject fields and the same size with CR LF line ends.
#include <cstddef>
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
// BODY[HEADER.FIELDS (...)] gives the same value) and its size in CR LF form.
// Never fails: a header that cannot be read counts as one without those fields.
std::string fingerprint(std::string_view header, std::size_t size);

// The four fields the fingerprint reads, in the form a FETCH asks for them.
inline constexpr std::string_view kFingerprintFields = "MESSAGE-ID DATE FROM SUBJECT";

} // namespace yantu::mail
