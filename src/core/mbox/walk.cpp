#include "core/mbox/walk.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/ascii.h"
#include "core/mbox/reader.h"

namespace yantu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSbd = ".sbd";    // Thunderbird: the sub-mailboxes of X
constexpr std::string_view kBundle = ".mbox"; // Apple Mail: the bundle of X, or the mbox file of X
constexpr std::string_view kBundleFile = "mbox";

// A level name that names something: "." and ".." would climb.
bool usableLevel(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

} // namespace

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
    bool inBundle = false; // the file's own directory is a bundle "X.mbox" with a usable X
    std::string_view rest = imapPathDir;
    for (;;) {
        const std::size_t cut = rest.find(sep);
        std::string_view part = rest.substr(0, cut);
        inBundle = false;
        if (!part.empty()) {
            const bool bundle = part.ends_with(kBundle);
            if (!bundle && !part.ends_with(kSbd)) return std::nullopt;
            part.remove_suffix(bundle ? kBundle.size() : kSbd.size());
            if (usableLevel(part)) {
                if (!levels.empty()) levels.push_back(sep);
                levels.append(part);
                inBundle = bundle;
            }
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (!levels.empty()) levels = cleanPath(levels, style);
    const std::string base = baseName(imapPath, style);
    std::string_view name = base;
    // The bundle's own mbox file is the bundle's mailbox.
    if (inBundle && name == kBundleFile) return MailboxOfFile{levels, true};
    if (name.ends_with(kBundle) && usableLevel(name.substr(0, name.size() - kBundle.size())))
        name.remove_suffix(kBundle.size());
    return MailboxOfFile{joinPath(levels, name, style), true};
}

bool isCompanionFile(std::string_view name)
{
    static constexpr std::string_view kNames[] = {
        // Thunderbird (and SeaMonkey, Postbox) beside its mbox files
        "msgFilterRules.dat", "popstate.dat", "filterlog.html", "junklog.html", "virtualFolders.dat",
        // an Apple Mail bundle beside its file "mbox"
        "Info.plist", "table_of_contents",
        // what Windows and macOS leave in any folder they showed
        "Thumbs.db", "desktop.ini", ".DS_Store"};
    for (std::string_view known : kNames)
        if (equalsIgnoreCase(name, known)) return true;
    auto endsWith = [&](std::string_view suffix) {
        return name.size() > suffix.size() && equalsIgnoreCase(name.substr(name.size() - suffix.size()), suffix);
    };
    // Thunderbird's folder indexes and its JSON state; macOS's AppleDouble files.
    return endsWith(".msf") || endsWith(".json") || name.starts_with("._");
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

// A regular file, not a link: only those are opened to see whether they are mbox files.
bool isRegularFile(const std::string &path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(pathFromUtf8(path), ec));
}

// `bundle`: the directory is an Apple Mail bundle, whose file "mbox" comes first.
Result<std::vector<Child>> listDirectory(const std::string &path, const WalkOptions &options, bool bundle = false)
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
    // All names first, then in byte order: a mailbox comes before its ".sbd",
    // and a bundle's own mailbox before the bundles inside it.
    std::sort(children.begin(), children.end(), [bundle](const Child &a, const Child &b) {
        if (bundle && (a.realName == kBundleFile) != (b.realName == kBundleFile)) return a.realName == kBundleFile;
        return a.realName < b.realName;
    });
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
            if (!realRel.empty() && isCompanionFile(baseName(realRel, nativePathStyle()))) {
                if (m_options.companion) m_options.companion(slashed(realRel));
                return {};
            }
            auto m = mailboxOfFile(m_root, realPath);
            if (!m) {
                if (m_options.passedOver) m_options.passedOver(slashed(realRel));
                return {};
            }
            if (m->importFile && isRegularFile(diskPath)) {
                // A file that cannot be read is left to the import, which reports it.
                if (auto mbox = beginsAsMbox(diskPath); mbox && !*mbox) {
                    if (m_options.notMbox) m_options.notMbox(slashed(realRel));
                    return {};
                }
            }
            m_cb(StructuredMboxFile{FolderType, m->mailboxPath});
            if (m->importFile) m_cb(StructuredMboxFile{MboxType, diskPath});
            return {};
        }
        auto children = listDirectory(diskPath, m_options, realRel.ends_with(kBundle));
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
    // A path below the root as the options hand it on: "/" between levels.
    static std::string slashed(std::string rel)
    {
        std::replace(rel.begin(), rel.end(), separatorOf(nativePathStyle()), '/');
        return rel;
    }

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
        if (!children) return found; // a listing error is the walk's to report
        // A .DS_Store or an AppleDouble "._Mail" beside the folder does not count.
        std::erase_if(*children, [](const Child &c) { return isCompanionFile(c.realName) && isRegularFile(c.diskPath); });
        if (children->size() != 1) return found;
        const Child &only = children->front();
        auto isDirectory = isDirectoryEntry(only.diskPath);
        if (!isDirectory || !*isDirectory || only.realName.ends_with(kSbd) || only.realName.ends_with(kBundle))
            return found;
        found.path = only.diskPath;
        found.realPrefix += only.realName + "/";
    }
}

} // namespace yantu
