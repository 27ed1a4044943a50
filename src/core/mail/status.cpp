/*
 * Turns the state fields in a message's header into IMAP flags and a deleted mark. messageState
 * parses the header and picks one source for the system flags: a readable X-Mozilla-Status, else
 * Gmail labels, else Status and X-Status. Tags from X-Mozilla-Keys are then added whichever source
 * was used. takeMessageState applies the result to a message or refuses it.
 */
#include "core/mail/status.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/ascii.h"
#include "core/mail/gmail_labels.h"
#include "core/mail/header.h"

namespace yantu::mail {

namespace {

// Thunderbird's message flags (nsMsgMessageFlags) that have an IMAP meaning.
constexpr std::uint32_t kRead = 0x0001;
constexpr std::uint32_t kReplied = 0x0002;
constexpr std::uint32_t kMarked = 0x0004;
constexpr std::uint32_t kExpunged = 0x0008;
constexpr std::uint32_t kForwarded = 0x1000;

// The whole text must be hex digits that fit 32 bits: "0x0001" stops at the "x" and gives no
// number, as does empty text.
std::optional<std::uint32_t> hexNumber(std::string_view text)
{
    std::uint32_t n = 0;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(text.data(), last, n, 16);
    if (text.empty() || ec != std::errc() || end != last) return std::nullopt;
    return n;
}

// An IMAP atom (RFC 3501): printable ASCII without the specials.
bool isAtom(std::string_view s)
{
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && std::string_view("(){%*\"\\]").find(c) == std::string_view::npos;
    });
}

// The first spelling wins: after "$Forwarded", a tag "$forwarded" adds nothing.
void add(std::vector<std::string>& flags, std::string_view flag)
{
    if (std::none_of(flags.begin(), flags.end(), [&](const std::string& f) { return equalsIgnoreCase(f, flag); }))
        flags.emplace_back(flag);
}

} // namespace

MessageState messageState(std::string_view message)
{
    MessageState state;
    auto header = readHeader(message);
    // The empty state is not marked deleted, so a message with an unreadable header is still
    // taken, without flags.
    if (!header) return state;

    std::optional<std::uint32_t> mozilla;
    if (const std::string* field = header->find("X-Mozilla-Status")) mozilla = hexNumber(*field);
    if (mozilla) {
        if (*mozilla & kRead) add(state.flags, "\\Seen");
        if (*mozilla & kReplied) add(state.flags, "\\Answered");
        if (*mozilla & kMarked) add(state.flags, "\\Flagged");
        state.deleted = (*mozilla & kExpunged) != 0;
    } else if (const std::string* labels = header->find("X-Gmail-Labels");
               labels && !header->find("Status") && !header->find("X-Status")) {
        // A Gmail export keeps the state in the labels.
        for (const std::string& flag : placeByLabels(parseGmailLabels(*labels), false).flags) add(state.flags, flag);
    } else {
        if (header->get("Status").find('R') != std::string::npos) add(state.flags, "\\Seen");
        const std::string xStatus = header->get("X-Status");
        if (xStatus.find('A') != std::string::npos) add(state.flags, "\\Answered");
        if (xStatus.find('F') != std::string::npos) add(state.flags, "\\Flagged");
        if (xStatus.find('T') != std::string::npos) add(state.flags, "\\Draft");
    }
    // Tested apart from the other bits so that the keyword follows the system flags: 1003 gives
    // \Seen, \Answered, $Forwarded.
    if (mozilla && (*mozilla & kForwarded)) add(state.flags, "$Forwarded");

    // Thunderbird pads the field with blanks to rewrite it in place.
    const std::string keys = header->get("X-Mozilla-Keys");
    std::size_t pos = 0;
    while (pos < keys.size()) {
        const std::size_t start = keys.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        // The last key may have no blank after it, and npos is then cut to the size: in "work
        // home" the second key runs from 5 to 9.
        const std::size_t end = std::min(keys.find_first_of(" \t", start), keys.size());
        const std::string_view key = std::string_view(keys).substr(start, end - start);
        // No atom can begin with "\": a tag never claims a system flag.
        if (isAtom(key)) add(state.flags, key);
        pos = end;
    }
    return state;
}

bool takeMessageState(MessageReader& message, bool includeDeleted)
{
    MessageState state = messageState(message.bytes());
    // Refused before setFlags, so the message's flags stay untouched.
    if (state.deleted && !includeDeleted) return false;
    message.setFlags(std::move(state.flags));
    return true;
}

} // namespace yantu::mail
