#pragma once
// The labels of a Gmail export (Google Takeout): each message carries them in
// X-Gmail-Labels, and they say which folders it belongs in and its state.
// Gmail writes its own labels in the account's language; English and French
// are known, any other label counts as one of the user's.
#include <string>
#include <string_view>
#include <vector>

namespace yantu::mail {

// The labels of an X-Gmail-Labels value (unfolded): RFC 2047 encoded words
// decoded first, then split at the commas outside double quotes; blanks around
// each label and its quotes dropped, empty labels left out.
std::vector<std::string> parseGmailLabels(std::string_view value);

enum class LabelKind {
    User,    // the user's own label: a folder
    Inbox,   // a folder, after the user's and Sent and Drafts
    Sent,    //
    Drafts,  // also \Draft
    Opened,  // \Seen
    Starred, // \Flagged
    Keyword, // "IMAP_$Forwarded": the keyword after "IMAP_"
    Dropped, // Unread, Important, Archived, Category ...: no folder, no flag
    Spam,    // left out unless asked for
    Trash,
    Chat,
};
LabelKind labelKind(std::string_view label);

// Where a message goes and how it is flagged, by its labels.
struct LabelPlacement {
    // Mailbox paths, levels separated by "/" (a nested label "Travail/Clients").
    std::vector<std::string> folders;
    std::vector<std::string> flags;
    // The Spam, Trash or Chat label that leaves the message out, as written;
    // empty: it is imported.
    std::string leftOutBy;
};

// The folder of a message without any label that names one.
inline constexpr std::string_view kArchivesFolder = "Archives";

// One folder: the first user label in the order given, else Sent, else Drafts,
// else Inbox, else Archives. copyPerLabel: every user label's folder and those
// of Inbox, Sent and Drafts, else Archives; each folder once.
LabelPlacement placeByLabels(const std::vector<std::string>& labels, bool copyPerLabel);

} // namespace yantu::mail
