#include "core/imap/naming.h"

#include <optional>
#include <utility>

#include "core/ascii.h"
#include "core/imap/utf7.h"
#include "core/imap/wire.h"
#include "core/log.h"

namespace yantu::imap {

namespace {

bool isAtom(const Value& v, std::string_view text) { return v.type == Value::Type::Atom && equalsIgnoreCase(v.text, text); }

// A namespace prefix comes in modified UTF-7 and names go out through
// encodeMailboxName: kept in the UTF-8 form that encodes back to the bytes the
// server sent. A prefix that is not valid modified UTF-7 is taken as it is.
std::string decodePrefix(std::string_view text)
{
    if (auto decoded = decodeMailboxName(text); decoded && encodeMailboxName(*decoded) == text) return *decoded;
    return std::string(text);
}

// A hierarchy delimiter as NAMESPACE and LIST give it: one character, or NIL
// for a flat server (empty); nothing for anything else.
std::optional<std::string> delimiterOf(const Value& v)
{
    if (v.type == Value::Type::String && v.text.size() == 1) return v.text;
    if (isAtom(v, "NIL")) return std::string();
    return std::nullopt;
}

} // namespace

std::string serverMailboxName(std::string_view name, const MailboxNaming& naming)
{
    if (naming.delimiter == "/" && naming.prefix.empty()) return std::string(name);
    if (naming.delimiter.empty()) return naming.prefix + std::string(name);
    const char delimiter = naming.delimiter[0];

    std::string prefix = naming.prefix;
    std::string_view rest = name;
    const bool inboxPrefix = equalsIgnoreCase(prefix, "INBOX" + naming.delimiter);
    std::string out;
    bool first = true;
    while (!rest.empty() || first) {
        const std::size_t slash = rest.find('/');
        std::string_view level = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        const bool wasFirst = std::exchange(first, false);
        if (level.empty()) continue;
        // "INBOX/Work" under an "INBOX." prefix is INBOX.Work, not INBOX.INBOX.Work.
        if (wasFirst && inboxPrefix && equalsIgnoreCase(level, "INBOX")) {
            if (rest.find_first_not_of('/') == std::string_view::npos) return "INBOX";
            continue;
        }
        if (!out.empty()) out.push_back(delimiter);
        for (char c : level) out.push_back(c == delimiter ? '_' : c);
    }
    if (equalsIgnoreCase(out, "INBOX") && !inboxPrefix) return out;
    return prefix + out;
}

std::optional<MailboxNaming> namingFromNamespace(const Response& r)
{
    // * NAMESPACE (("INBOX." ".")) NIL NIL: the first group is the personal one.
    if (r.fields.size() < 2 || !isAtom(r.fields[0], "NAMESPACE")) return std::nullopt;
    const Value& personal = r.fields[1];
    if (personal.type != Value::Type::List || personal.items.empty()) return std::nullopt;
    const Value& first = personal.items[0];
    if (first.type != Value::Type::List || first.items.size() < 2 || first.items[0].type != Value::Type::String)
        return std::nullopt;
    auto delimiter = delimiterOf(first.items[1]);
    if (!delimiter) return std::nullopt;
    return MailboxNaming{decodePrefix(first.items[0].text), *delimiter};
}

std::optional<MailboxNaming> namingFromList(const Response& r)
{
    // * LIST (\Noselect) "." ""
    if (r.fields.size() < 3 || !isAtom(r.fields[0], "LIST")) return std::nullopt;
    auto delimiter = delimiterOf(r.fields[2]);
    if (!delimiter) return std::nullopt;
    return MailboxNaming{std::string(), *delimiter, true};
}

Result<void> createMailbox(MailboxNaming& naming, std::string_view name,
                           const std::function<Result<void>(const std::string& serverName)>& create)
{
    const std::string serverName = serverMailboxName(name, naming);
    auto created = create(serverName);
    if (!naming.prefixUnknown || !naming.prefix.empty() || naming.delimiter.empty() ||
        equalsIgnoreCase(serverName, "INBOX"))
        return created;
    // The server takes top-level names: later refusals are about something else.
    if (created) {
        naming.prefixUnknown = false;
        return created;
    }
    MailboxNaming underInbox{"INBOX" + naming.delimiter, naming.delimiter, false};
    const std::string retryName = serverMailboxName(name, underInbox);
    logInfo("The server refused \"" + serverName + "\" (" + created.error().message() + "); trying \"" + retryName +
            "\"");
    if (auto retried = create(retryName); !retried) {
        logInfo("Refused as well: " + retried.error().message());
        return created;
    }
    logInfo("Mailboxes go under \"" + underInbox.prefix + "\" for the rest of the run");
    naming = std::move(underInbox);
    return {};
}

} // namespace yantu::imap
