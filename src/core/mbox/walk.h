#pragma once
// The mailbox tree walk: every file of the unpacked tree is an mbox file, and the
// sub-mailboxes of X live in the directory "X.sbd" beside it.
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
};

// Walks the tree under `path` depth first, real names in byte order, links not
// followed; for each file first its FolderType item, then its MboxType item (the
// path on disk). Returns the first file-system error, unchanged, and stops there.
Result<void> readMboxDir(const std::string &path, const MboxItemCallback &cb, const WalkOptions &options = {});

// Where the mailbox tree of an unpacked archive starts: inside the top folder
// while it holds exactly one directory, not named "X.sbd", and nothing else (an
// archive made with "tar czf backup.tar.gz Mail/"). `realPrefix` is the real path
// of the folders entered, each followed by "/".
struct MailboxRoot {
    std::string path;
    std::string realPrefix;
};
MailboxRoot findMailboxRoot(const std::string &root, const WalkOptions &options = {});

// What the walk makes of the file at `entryPath` under `root`: the mailbox path
// and whether the file itself is imported (not for the "/" case), or nothing when
// a directory level above it lacks ".sbd" and the file is passed over. Levels
// that come out as "." or ".." (from "..sbd", "...sbd") are left out: no name
// may climb out of the import folder.
struct MailboxOfFile {
    std::string mailboxPath;
    bool importFile = true;

    bool operator==(const MailboxOfFile&) const = default;
};
std::optional<MailboxOfFile> mailboxOfFile(std::string_view root, std::string_view entryPath,
                                           PathStyle style = nativePathStyle());

} // namespace yantu
