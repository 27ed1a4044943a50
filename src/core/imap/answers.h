#pragma once
// What the server's untagged answers say, read without a connection: each
// function takes one parsed response and gives its facts, or nothing when the
// response is not of its kind (or is malformed: it is then passed over).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/imap/parser.h"

namespace yantu::imap {

// A number atom, nothing for anything else (or one too large).
std::optional<std::uint64_t> numberOf(const Value& v);

// "* LIST (\HasNoChildren) "/" name": the name as the server wrote it (modified
// UTF-7) and whether the server can hold messages there.
struct ListEntry {
    std::string name;
    bool nonExistent = false; // \NonExistent: listed, but not there
    bool noSelect = false;    // \NoSelect: a level only
};
std::optional<ListEntry> listEntry(const Response& r);

// "* STATUS name (MESSAGES n ...)": the name as the server wrote it and n.
struct StatusMessages {
    std::string name;
    std::uint32_t messages = 0;
};
std::optional<StatusMessages> statusMessages(const Response& r);

// "* n FETCH (UID u RFC822.SIZE s BODY[HEADER.FIELDS (...)] {k} ... [BODY[TEXT] {m} ...])":
// the views point into the response. FETCH data without a header (a flag
// change) or without a UID gives nothing, as does one without its body when
// withText asks for it.
struct FetchedHeader {
    std::uint32_t uid = 0;
    std::uint64_t size = 0;
    std::string_view header;
    std::optional<std::string_view> text; // the body, when asked for
};
std::optional<FetchedHeader> fetchedHeader(const Response& r, bool withText);

// "* SEARCH 3 5 8": the numbers.
std::optional<std::vector<std::uint32_t>> searchNumbers(const Response& r);

// "* QUOTA root (STORAGE 512 1024 MESSAGE 10 5000)": whether a message of
// `bytes` fits every resource listed (STORAGE in units of 1024 bytes, MESSAGE
// one more message); nothing when no resource is given.
std::optional<bool> quotaRoomFor(const Response& r, std::uint64_t bytes);

// A command's completion as a result: OK, or the server's refusal (responseError).
Result<void> okOr(const Result<Response>& completion);

} // namespace yantu::imap
