/*
 * Decides which flags go with an APPEND and whether its refusal may be blamed on them.
 * parseFlagList splits a server's list into names, flagsToSend filters the wanted flags against
 * such a list, and mayBeForKeywords sorts refusals by kind, scope and code.
 */
#include "core/imap/keywords.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/imap/error.h"
#include "core/imap/tls_stream.h"

namespace yantu::imap {

std::vector<std::string> parseFlagList(std::string_view list)
{
    if (list.starts_with('(')) list.remove_prefix(1);
    if (const std::size_t close = list.find(')'); close != std::string_view::npos) list = list.substr(0, close);
    std::vector<std::string> flags;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const std::size_t start = list.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        // After the last flag find gives npos, which min turns into the list's end: in "\Seen $A"
        // the second flag runs from 6 to 8.
        const std::size_t end = std::min(list.find(' ', start), list.size());
        flags.emplace_back(list.substr(start, end - start));
        pos = end;
    }
    return flags;
}

std::vector<std::string> flagsToSend(const std::vector<std::string>& wanted,
                                     const std::optional<std::vector<std::string>>& permanent, bool keywords)
{
    // Dereferences permanent, so it may run only when a list was announced: anyKeyword tests that
    // first and is true without one.
    auto listed = [&](std::string_view flag) {
        return std::any_of(permanent->begin(), permanent->end(),
                           [&](const std::string& p) { return equalsIgnoreCase(p, flag); });
    };
    const bool anyKeyword = !permanent || listed("\\*");
    std::vector<std::string> out;
    for (const auto& flag : wanted)
        if (!isKeyword(flag) || (keywords && (anyKeyword || listed(flag)))) out.push_back(flag);
    return out;
}

bool isKeyword(std::string_view flag) { return !flag.starts_with('\\'); }

bool hasKeyword(const std::vector<std::string>& flags)
{
    return std::any_of(flags.begin(), flags.end(), [](const std::string& f) { return isKeyword(f); });
}

bool mayBeForKeywords(const Error& refusal)
{
    if (isRetryableError(&refusal) || isConnectionResetError(&refusal)) return false;
    if (refusal.is(ErrorKind::Cancelled)) return false;
    // By the server's response code (our own size check sets TOOBIG too), never by its words.
    const std::string& code = refusal.code();
    // Each code names another cause; any other code, or none, leaves keywords possible, so true
    // means only maybe.
    for (const char* other : {"OVERQUOTA", "LIMIT", "TOOBIG", "TRYCREATE", "NONEXISTENT", "NOPERM"})
        if (code == other) return false;
    return true;
}

} // namespace yantu::imap
