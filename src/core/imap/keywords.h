#pragma once
// Which flags an APPEND may carry. System flags ("\Seen", "\Answered"...) every
// server keeps; keywords ("$Forwarded", tags) only a mailbox whose SELECT answer
// says so: PERMANENTFLAGS with "\*" (any new keyword) or naming the keyword.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yantu::imap {

// The flags of a parenthesized list as a server sends it: "(\Seen $Forwarded \*)".
std::vector<std::string> parseFlagList(std::string_view list);

// The flags to send: every system flag of `wanted`; its keywords only when
// `keywords` is set and the mailbox keeps them (`permanent` is the mailbox's
// PERMANENTFLAGS; nothing: not announced, so every flag may be kept).
std::vector<std::string> flagsToSend(const std::vector<std::string>& wanted,
                                     const std::optional<std::vector<std::string>>& permanent, bool keywords);

// Whether a flag is a keyword (not a system flag, which begins with "\").
bool isKeyword(std::string_view flag);
bool hasKeyword(const std::vector<std::string>& flags);

// Whether an APPEND refused this way may have been refused for a keyword it
// carried (an atom the server does not take): not for a full account, the
// message's size, the mailbox, a throttling server or a broken connection.
bool mayBeForKeywords(const Error& refusal);

} // namespace yantu::imap
