#pragma once
// Mailbox names the server's way. The run names mailboxes with "/" between
// levels ("Archives/Inbox/Work"), as the user knows them; servers differ in
// their hierarchy delimiter ("." on cPanel, Courier and Cyrus hosting) and in
// the prefix of the personal namespace ("INBOX."). Only the names sent on the
// wire are mapped; reports keep the user's names.
//
//   MailboxNaming dotted{"INBOX.", "."};
//   serverMailboxName("Archives/Work.2019", dotted)  // "INBOX.Archives.Work_2019"
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

#include "core/imap/parser.h"

namespace yantu::imap {

struct MailboxNaming {
    std::string prefix;          // of the personal namespace, e.g. "INBOX." (UTF-8)
    std::string delimiter = "/"; // one character; empty on a flat server
    // Only the delimiter is known (LIST, no NAMESPACE): the server may still
    // want personal folders under "INBOX" (createMailbox below finds out).
    bool prefixUnknown = false;
};

// The name to send for `name` ("/" between levels): the prefix, then the levels
// joined with the server's delimiter, a delimiter inside a level becoming "_" so
// a level never splits in two, and empty levels dropped. A leading level "INBOX"
// (any case) is the prefix itself when the prefix is "INBOX" and the delimiter,
// and the name "INBOX" alone stays the inbox. On a "/" server without prefix
// the name is sent as it is.
std::string serverMailboxName(std::string_view name, const MailboxNaming& naming);

// Creates `name` through `create`, which takes the server's name. Where the
// prefix is unknown and the server refuses the name at the top level, the same
// name is tried under "INBOX" and the delimiter, as servers that keep personal
// folders there want (Courier: "NO Invalid mailbox name.", sometimes "Mailbox
// name should probably be prefixed with: INBOX."); once that works `naming`
// keeps the prefix for the rest of the run. A first top-level name the server
// takes settles it the other way. A refusal of both is the first one.
Result<void> createMailbox(MailboxNaming& naming, std::string_view name,
                           const std::function<Result<void>(const std::string& serverName)>& create);

// The personal namespace of a "* NAMESPACE" response (RFC 2342), if it names one.
// The first personal namespace is taken; its prefix, sent in modified UTF-7,
// is kept so that it goes back on the wire as the server sent it.
std::optional<MailboxNaming> namingFromNamespace(const Response& r);
// The delimiter of a "* LIST" response to LIST "" "" (prefix unknown), if it is one.
std::optional<MailboxNaming> namingFromList(const Response& r);

} // namespace yantu::imap
