#pragma once
// The header of an Internet message (RFC 5322): the fields up to the first empty
// line, unfolded, with names matched without regard to case. The body is never read.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace yantu::mail {

class Header {
public:
    // Fields in the order they appear: name as written, value unfolded and trimmed.
    std::vector<std::pair<std::string, std::string>> fields;

    // The first value of the field `name` (case-insensitive), or nullptr.
    const std::string* find(std::string_view name) const;
    // The first value, or empty text when the field is missing.
    std::string get(std::string_view name) const { return find(name) ? *find(name) : std::string(); }
};

// Reads the header from the start of `message`. Lines end in CR LF or LF; a line
// that starts with a blank or a tab continues the previous field. A header that
// runs to the end of the message without an empty line is accepted.
// Errors: a first line that starts with a blank or a tab, a line without a colon
// (or with nothing before it), a message that ends before any header line.
Result<Header> readHeader(std::string_view message);

} // namespace yantu::mail
