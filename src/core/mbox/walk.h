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

// Walks the tree under `path` depth first, names in byte order, links not
// followed; for each file first its FolderType item, then its MboxType item.
// Returns the first file-system error, unchanged, and stops there.
Result<void> readMboxDir(const std::string& path, const MboxItemCallback& cb);

// What the walk makes of the file at `entryPath` under `root`: the mailbox path
// and whether the file itself is imported (not for the "/" case), or nothing when
// a directory level above it lacks ".sbd" and the file is passed over.
struct MailboxOfFile {
    std::string mailboxPath;
    bool importFile = true;

    bool operator==(const MailboxOfFile&) const = default;
};
std::optional<MailboxOfFile> mailboxOfFile(std::string_view root, std::string_view entryPath,
                                           PathStyle style = nativePathStyle());

} // namespace yantu
