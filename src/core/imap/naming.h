#pragma once
// Mailbox names the server's way. The run names mailboxes with "/" between
// levels ("Archives/Inbox/Work"), as the user knows them; servers differ in
// their hierarchy delimiter ("." on cPanel, Courier and Cyrus hosting) and in
// the prefix of the personal namespace ("INBOX."). Only the names sent on the
// wire are mapped; reports keep the user's names.
//
//   MailboxNaming dotted{"INBOX.", "."};
//   serverMailboxName("Archives/Work.2019", dotted)  // "INBOX.Archives.Work_2019"
#include <optional>
#include <string>
#include <string_view>

#include "core/imap/parser.h"

namespace yantu::imap {

struct MailboxNaming {
    std::string prefix;          // of the personal namespace, e.g. "INBOX." (UTF-8)
    std::string delimiter = "/"; // one character; empty on a flat server
};

// The name to send for `name` ("/" between levels): the prefix, then the levels
// joined with the server's delimiter, a delimiter inside a level becoming "_" so
// a level never splits in two, and empty levels dropped. A leading level "INBOX"
// (any case) is the prefix itself when the prefix is "INBOX" and the delimiter,
// and the name "INBOX" alone stays the inbox. On a "/" server without prefix
// the name is sent as it is.
std::string serverMailboxName(std::string_view name, const MailboxNaming& naming);

// The personal namespace of a "* NAMESPACE" response (RFC 2342), if it names one.
std::optional<MailboxNaming> namingFromNamespace(const Response& r);
// The delimiter of a "* LIST" response to LIST "" "" (no prefix), if it is one.
std::optional<MailboxNaming> namingFromList(const Response& r);

} // namespace yantu::imap
