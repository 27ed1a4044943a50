#pragma once
// The mailbox tree walk: the mbox files of the unpacked tree are its mailboxes.
// The sub-mailboxes of X live in the directory "X.sbd" beside it (Thunderbird),
// in X's own bundle directory "X.mbox" beside its file "mbox" (Apple Mail), or in
// ".X.directory" (KMail, readpst -k); a file "X.mbox" is the mailbox X. readpst -r
// makes each folder a plain directory holding its mail in "mbox". A directory with
// a "cur" inside is a maildir folder (Thunderbird's maildir store): its messages
// are the files there. The files mail programs and systems keep beside the
// mailboxes are none, unless they hold mail.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"

namespace yantu {

enum StructuredMboxFileType : std::int8_t {
    MboxType = 0,   // an mbox file to import
    FolderType = 1, // a mailbox to create
};

struct StructuredMboxFile {
    StructuredMboxFileType Type;
    // MboxType: the file's path as the walk reached it. FolderType: the mailbox
    // levels joined with the platform separator, or "/" for the import folder.
    std::string Path;

    bool operator==(const StructuredMboxFile&) const = default;
};

using MboxItemCallback = std::function<void(const StructuredMboxFile&)>;

struct WalkOptions {
    // The real name of the entry at a path on disk, when the disk holds it under
    // another name (see StoredNames); empty: the names on disk are the real ones.
    std::function<std::string(const std::string &diskPath)> realName;
    // A file the ".sbd" rule passes over, by its real path below the root with
    // "/" between levels.
    std::function<void(const std::string &relPath)> passedOver;
    // A file a mail program or a system keeps beside the mailboxes (an index,
    // filters, a thumbnail cache; see isCompanionFile), left out; same path form.
    std::function<void(const std::string &relPath)> companion;
    // A file where a mailbox could be that is not an mbox file (not empty, and
    // its first non-empty line no "From " line), left out; same path form.
    std::function<void(const std::string &relPath)> notMbox;
    // A file that holds no mail: the calendar, contacts and journal readpst
    // writes beside a folder's "mbox", and its own ".type" and ".size"; same path form.
    std::function<void(const std::string &relPath)> notMail;
};

// Whether a file of this name in a plain folder is one of readpst's that holds no mail.
bool isReadpstSideFile(std::string_view name);
// Whether a directory of this name holds sub-mailboxes ("X.sbd", "X.mbox", ".X.directory").
bool isMailboxLevel(std::string_view name);
// Whether the directory at this path is a maildir folder (it has a "cur").
bool isMaildirFolder(const std::string &diskPath);

// Whether a file of this name is one that Thunderbird (its indexes "*.msf",
// filters, logs, "*.json"), Apple Mail (a bundle's "Info.plist" and
// "table_of_contents") or a system (Thumbs.db, desktop.ini, .DS_Store, "._*")
// keeps beside the mailboxes. Letter case does not count.
bool isCompanionFile(std::string_view name);

// Walks the tree under `path` depth first, real names in byte order (an Apple
// bundle's file "mbox" first, so a mailbox comes before its sub-mailboxes), links
// not followed; for each mbox file first its FolderType item, then its MboxType
// item (the path on disk). Companion files and files that are not mbox files
// yield nothing. Returns the first file-system error, unchanged, and stops there.
Result<void> readMboxDir(const std::string &path, const MboxItemCallback &cb, const WalkOptions &options = {});

// Where the mailbox tree of an unpacked archive starts: inside the top folder
// while it holds exactly one directory, not named "X.sbd" or "X.mbox", and
// nothing else but companion files (an archive made with "tar czf backup.tar.gz Mail/"). `realPrefix` is the real path
// of the folders entered, each followed by "/".
struct MailboxRoot {
    std::string path;
    std::string realPrefix;
};
MailboxRoot findMailboxRoot(const std::string &root, const WalkOptions &options = {});

// What the walk makes of the file at `entryPath` under `root`: the mailbox path
// and whether the file itself is imported (not for the "/" case), or nothing when
// a directory level above it lacks ".sbd" and ".mbox" and the file is passed
// over. A level "X.sbd" or "X.mbox" is X; a file "mbox" right in "X.mbox" is the
// mailbox X itself, any other file "Y.mbox" the mailbox Y. Levels that come out
// as "." or ".." (from "..sbd", "...sbd") are left out: no name may climb out of
// the import folder.
struct MailboxOfFile {
    std::string mailboxPath;
    bool importFile = true;

    bool operator==(const MailboxOfFile&) const = default;
};
std::optional<MailboxOfFile> mailboxOfFile(std::string_view root, std::string_view entryPath,
                                           PathStyle style = nativePathStyle());

} // namespace yantu
