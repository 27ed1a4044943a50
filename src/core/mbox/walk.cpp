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
    if (imapPathDir == ".")
        return MailboxOfFile{"/", false};

    const char sep = separatorOf(style);
    std::string levels;
    std::string_view rest = imapPathDir;
    for (;;) {
        const std::size_t cut = rest.find(sep);
        std::string_view part = rest.substr(0, cut);
        if (!part.empty()) {
            if (!part.ends_with(".sbd"))
                return std::nullopt;
            part.remove_suffix(4);
            if (!part.empty()) {
                if (!levels.empty())
                    levels.push_back(sep);
                levels.append(part);
            }
        }
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    if (!levels.empty())
        levels = cleanPath(levels, style);
    return MailboxOfFile{joinPath(levels, baseName(imapPath, style), style), true};
}

namespace {

class Walker {
public:
    Walker(const std::string& root, const MboxItemCallback& cb) : m_root(root), m_cb(cb) {}

    Result<void> visit(const std::string& path, bool isDirectory)
    {
        if (!isDirectory) {
            if (auto m = mailboxOfFile(m_root, path)) {
                m_cb(StructuredMboxFile{FolderType, m->mailboxPath});
                if (m->importFile)
                    m_cb(StructuredMboxFile{MboxType, path});
            }
            return {};
        }
        // All names first, then in byte order: a mailbox comes before its ".sbd".
        std::vector<std::string> names;
        std::error_code ec;
        fs::directory_iterator it(pathFromUtf8(path), ec);
        if (ec)
            return std::unexpected(fileError("open", path, ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            names.push_back(pathToUtf8(it->path().filename()));
        }
        if (ec)
            return std::unexpected(fileError("readdirent", path, ec));
        std::sort(names.begin(), names.end());

        for (const auto& name : names) {
            const std::string child = joinPath(path, name, nativePathStyle());
            auto st = fs::symlink_status(pathFromUtf8(child), ec);
            if (ec)
                return std::unexpected(fileError("lstat", child, ec));
            if (auto r = visit(child, fs::is_directory(st)); !r)
                return r;
        }
        return {};
    }

private:
    const std::string& m_root;
    const MboxItemCallback& m_cb;
};

} // namespace

Result<void> readMboxDir(const std::string& path, const MboxItemCallback& cb)
{
    std::error_code ec;
    auto st = fs::symlink_status(pathFromUtf8(path), ec);
    if (ec)
        return std::unexpected(fileError("lstat", path, ec));
    // Children are joined (and so cleaned) with the platform's separator: the
    // root must be in the same form ("./x", "Z:/x") or it would prefix none of them.
    const std::string root = cleanPath(path, nativePathStyle());
    Walker walker(root, cb);
    return walker.visit(root, fs::is_directory(st));
}

} // namespace yantu
