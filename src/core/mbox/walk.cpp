#include "core/mbox/walk.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace yantu {

namespace fs = std::filesystem;

std::optional<MailboxOfFile> mailboxOfFile(std::string_view root, std::string_view entryPath, PathStyle style)
{
    // Only a byte-for-byte prefix is taken off: a root the joining changed (a "."
    // element, a doubled separator) leaves the whole path, and its first level
    // then lacks ".sbd".
    std::string_view imapPath = entryPath.starts_with(root) ? entryPath.substr(root.size()) : entryPath;
    const std::string imapPathDir = dirPath(imapPath, style);
    if (imapPathDir == ".") return MailboxOfFile{"/", false};

    const char sep = separatorOf(style);
    std::string levels;
    std::string_view rest = imapPathDir;
    for (;;) {
        const std::size_t cut = rest.find(sep);
        std::string_view part = rest.substr(0, cut);
        if (!part.empty()) {
            if (!part.ends_with(".sbd")) return std::nullopt;
            part.remove_suffix(4);
            if (!part.empty() && part != "." && part != "..") {
                if (!levels.empty()) levels.push_back(sep);
                levels.append(part);
            }
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (!levels.empty()) levels = cleanPath(levels, style);
    return MailboxOfFile{joinPath(levels, baseName(imapPath, style), style), true};
}

namespace {

// The entries of a directory with their real names, in byte order of those.
struct Child {
    std::string realName;
    std::string diskPath;
};

// Examined when its turn comes, so an entry gone meanwhile is the walk's error.
Result<bool> isDirectoryEntry(const std::string &path)
{
    std::error_code ec;
    auto st = fs::symlink_status(pathFromUtf8(path), ec);
    if (ec) return std::unexpected(fileError("lstat", path, ec));
    return fs::is_directory(st);
}

Result<std::vector<Child>> listDirectory(const std::string &path, const WalkOptions &options)
{
    std::vector<Child> children;
    std::error_code ec;
    fs::directory_iterator it(pathFromUtf8(path), ec);
    if (ec) return std::unexpected(fileError("open", path, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = pathToUtf8(it->path().filename());
        Child child;
        child.diskPath = joinPath(path, name, nativePathStyle());
        child.realName = options.realName ? options.realName(child.diskPath) : name;
        children.push_back(std::move(child));
    }
    if (ec) return std::unexpected(fileError("readdirent", path, ec));
    // All names first, then in byte order: a mailbox comes before its ".sbd".
    std::sort(children.begin(), children.end(), [](const Child &a, const Child &b) { return a.realName < b.realName; });
    return children;
}

class Walker {
  public:
    Walker(const std::string &root, const MboxItemCallback &cb, const WalkOptions &options)
        : m_root(root), m_cb(cb), m_options(options)
    {
    }

    // `diskPath` is where the entry is; `realRel` its real path below the root,
    // levels joined with the platform separator, empty for the root itself.
    Result<void> visit(const std::string &diskPath, const std::string &realRel, bool isDirectory)
    {
        if (!isDirectory) {
            const std::string realPath = realRel.empty() ? diskPath : joinPath(m_root, realRel, nativePathStyle());
            if (auto m = mailboxOfFile(m_root, realPath)) {
                m_cb(StructuredMboxFile{FolderType, m->mailboxPath});
                if (m->importFile) m_cb(StructuredMboxFile{MboxType, diskPath});
            } else if (m_options.passedOver) {
                std::string rel = realRel;
                std::replace(rel.begin(), rel.end(), separatorOf(nativePathStyle()), '/');
                m_options.passedOver(rel);
            }
            return {};
        }
        auto children = listDirectory(diskPath, m_options);
        if (!children) return std::unexpected(children.error());
        for (const auto &child : *children) {
            const std::string childRel =
                realRel.empty() ? child.realName : realRel + separatorOf(nativePathStyle()) + child.realName;
            auto childIsDirectory = isDirectoryEntry(child.diskPath);
            if (!childIsDirectory) return std::unexpected(childIsDirectory.error());
            if (auto r = visit(child.diskPath, childRel, *childIsDirectory); !r) return r;
        }
        return {};
    }

  private:
    const std::string &m_root;
    const MboxItemCallback &m_cb;
    const WalkOptions &m_options;
};

} // namespace

Result<void> readMboxDir(const std::string &path, const MboxItemCallback &cb, const WalkOptions &options)
{
    std::error_code ec;
    auto st = fs::symlink_status(pathFromUtf8(path), ec);
    if (ec) return std::unexpected(fileError("lstat", path, ec));
    // Children are joined (and so cleaned) with the platform's separator: the
    // root must be in the same form ("./x", "Z:/x") or it would prefix none of them.
    const std::string root = cleanPath(path, nativePathStyle());
    Walker walker(root, cb, options);
    return walker.visit(root, "", fs::is_directory(st));
}

MailboxRoot findMailboxRoot(const std::string &root, const WalkOptions &options)
{
    MailboxRoot found{root, ""};
    for (;;) {
        auto children = listDirectory(found.path, options);
        if (!children || children->size() != 1) return found; // a listing error is the walk's to report
        const Child &only = children->front();
        auto isDirectory = isDirectoryEntry(only.diskPath);
        if (!isDirectory || !*isDirectory || only.realName.ends_with(".sbd")) return found;
        found.path = only.diskPath;
        found.realPrefix += only.realName + "/";
    }
}

} // namespace yantu
