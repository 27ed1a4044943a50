#pragma once
// The shapes a backup comes in beyond a tree of mbox files, and what the walk
// is given for each: a Gmail export (Google Takeout) becomes a tree of folders
// by its labels; a Thunderbird profile backup is entered at the account chosen.
// readpst's, KMail's, Apple Mail's and Thunderbird's own trees (mbox or maildir)
// the walk reads as they are (mbox/walk.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/stored_names.h"
#include "core/error.h"
#include "core/mbox/walk.h"

namespace yantu {

struct ShapeOptions {
    // A Gmail export: a copy of each message in the folder of every label
    // (else one folder per message; see mail/gmail_labels.h).
    bool copyPerLabel = false;
    // A Gmail export: the messages labelled Spam, Trash or Chat are imported too.
    bool includeSpamTrashChat = false;
    // A profile backup with several accounts: the one to import, as
    // TreeShape::accounts names it (or its last level); empty: chooseAccount asks.
    std::string account;
    // Asked with the accounts when several are there and `account` names none;
    // nothing: none chosen, and the unpacking fails naming them.
    std::function<std::optional<std::string>(const std::vector<std::string>& accounts)> chooseAccount;
};

struct TreeShape {
    enum class Kind { Folders, GmailExport, Profile };
    Kind kind = Kind::Folders;
    // A profile backup: its accounts ("Local Folders", "ImapMail/imap.example.com"),
    // and the one imported.
    std::vector<std::string> accounts;
    std::string account;
    // An IMAP account's folders (Thunderbird's ImapMail): they may hold only the
    // messages that were downloaded.
    bool downloadedOnly = false;
    // A Gmail export: the messages left out by label, by the label as written.
    std::vector<std::pair<std::string, std::int64_t>> leftOutByLabel;
    // A Gmail export: its files that are no mail (other services, settings), by
    // their real paths from the archive's top.
    std::vector<std::string> notMail;
};

// How many messages each label left out ("12 Spam, 3 Trash").
std::string leftOutByLabelText(const std::vector<std::pair<std::string, std::int64_t>>& counts);
// "a, b, c"
std::string joined(const std::vector<std::string>& names);

// Looks at the tree at `root` (real names through `walk`), and, for a Gmail
// export, writes the tree of its labels' folders into `outDir` (the run's working
// folder, whose names `outNames` records), each message once per folder as the
// message file of a maildir folder. `root` is then moved to where the walk starts.
// `removable`: the export's files may be removed once read (they are the run's own copy).
Result<TreeShape> shapeTree(MailboxRoot& root, const WalkOptions& walk, const std::string& outDir,
                            StoredNames& outNames, bool removable, const ShapeOptions& options);

} // namespace yantu
