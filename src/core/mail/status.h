#pragma once
// The state a mail program keeps in a message's own header fields: read,
// replied, starred, forwarded, tagged, deleted. Thunderbird (and SeaMonkey,
// Postbox) writes X-Mozilla-Status and X-Mozilla-Keys; mutt, Pine, Evolution
// and many mbox tools write Status and X-Status.
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"

namespace yantu::mail {

struct MessageState {
    // IMAP flags, system flags first ("\Seen", "\Answered", "\Flagged",
    // "\Draft"), then keywords ("$Forwarded", the tags), each once.
    std::vector<std::string> flags;
    // Deleted in the mail program and not yet compacted away (X-Mozilla-Status 0x0008).
    bool deleted = false;

    bool operator==(const MessageState&) const = default;
};

// Reads the state from the message's header:
// - X-Mozilla-Status, four hex digits: 0x0001 \Seen, 0x0002 \Answered,
//   0x0004 \Flagged, 0x0008 deleted, 0x1000 $Forwarded;
// - X-Mozilla-Keys, tags separated by blanks: each a keyword;
// - without a readable X-Mozilla-Status: Status "R" \Seen, and X-Status
//   "A" \Answered, "F" \Flagged, "T" \Draft;
// - without any of those, a Gmail export's X-Gmail-Labels (gmail_labels.h):
//   Opened \Seen, Starred \Flagged, Drafts \Draft, "IMAP_kw" the keyword kw.
// A tag that is no IMAP atom is left out. A message without a readable
// header has no state.
MessageState messageState(std::string_view message);

// Gives the message the flags its header keeps. False for a message deleted
// in the mail program, which an import leaves out unless includeDeleted is set.
bool takeMessageState(MessageReader& message, bool includeDeleted);

} // namespace yantu::mail
