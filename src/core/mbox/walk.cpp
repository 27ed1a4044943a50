#include "core/mbox/walk.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/ascii.h"
#include "core/mbox/reader.h"

namespace yantu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSbd = ".sbd";    // Thunderbird: the sub-mailboxes of X
constexpr std::string_view kBundle = ".mbox"; // Apple Mail: the bundle of X, or the mbox file of X
constexpr std::string_view kBundleFile = "mbox"; // also readpst -r's mail file in each folder
// KMail, and readpst -k: the sub-mailboxes of X live in ".X.directory".
constexpr std::string_view kKmailPrefix = ".";
constexpr std::string_view kKmailSuffix = ".directory";
// readpst's flat output names a second folder of the same name "X.mbox00000001".
constexpr std::size_t kClashDigits = 8;

// A level name that names something: "." and ".." would climb.
bool usableLevel(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// The mailbox a level of directories stands for, or nothing for a plain folder.
std::optional<std::string_view> folderLevel(std::string_view part, bool& bundle)
{
    bundle = part.ends_with(kBundle);
    if (bundle) return part.substr(0, part.size() - kBundle.size());
    if (part.ends_with(kSbd)) return part.substr(0, part.size() - kSbd.size());
    if (part.size() > kKmailPrefix.size() + kKmailSuffix.size() && part.starts_with(kKmailPrefix) &&
        part.ends_with(kKmailSuffix))
        return part.substr(kKmailPrefix.size(), part.size() - kKmailPrefix.size() - kKmailSuffix.size());
    return std::nullopt;
}

// "Inbox.mbox00000001" -> "Inbox (2)"; empty for any other name.
std::string clashName(std::string_view name)
{
    const std::size_t at = name.rfind(kBundle);
    if (at == std::string_view::npos || at == 0 || name.size() != at + kBundle.size() + kClashDigits) return {};
    const std::string_view digits = name.substr(at + kBundle.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    const long n = std::stol(std::string(digits));
    return std::string(name.substr(0, at)) + " (" + std::to_string(n + 1) + ")";
}

// Whether every level of a directory path is a plain folder, as readpst -r makes them.
bool allPlain(std::string_view dir, char sep)
{
    std::string_view rest = dir;
    for (;;) {
        const std::size_t cut = rest.find(sep);
        std::string_view part = rest.substr(0, cut);
        bool bundle = false;
        if (!part.empty() && (folderLevel(part, bundle) || part == "." || part == "..")) return false;
        if (cut == std::string_view::npos) return true;
        rest.remove_prefix(cut + 1);
    }
}

// A maildir folder's messages; its "tmp" holds partial writes and is never read.
constexpr std::string_view kMaildirMessages = "cur";

} // namespace

bool isMailboxLevel(std::string_view name)
{
    bool bundle = false;
    return folderLevel(name, bundle).has_value();
}

bool isMaildirFolder(const std::string &diskPath)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(pathFromUtf8(joinPath(diskPath, kMaildirMessages, nativePathStyle())), ec));
}

bool isReadpstSideFile(std::string_view name)
{
    return name == "calendar" || name == "contacts" || name == "journal" || name == ".type" || name == ".size";
}

std::optional<MailboxOfFile> mailboxOfFile(std::string_view root, std::string_view entryPath, PathStyle style)
{
    // Only a byte-for-byte prefix is taken off: a root the joining changed (a "."
    // element, a doubled separator) leaves the whole path, and its first level
    // then lacks ".sbd".
    std::string_view imapPath = entryPath.starts_with(root) ? entryPath.substr(root.size()) : entryPath;
    const std::string imapPathDir = dirPath(imapPath, style);
    if (imapPathDir == ".") return MailboxOfFile{"/", false};

    const char sep = separatorOf(style);
    const std::string base = baseName(imapPath, style);
    // readpst -r: folders as plain directories, each with its mail in "mbox".
    const bool readpstTree = base == kBundleFile && imapPathDir != std::string(1, sep) && allPlain(imapPathDir, sep);
    std::string levels;
    bool inBundle = false; // the file's own directory is a bundle "X.mbox" with a usable X
    std::string_view rest = imapPathDir;
    for (;;) {
        const std::size_t cut = rest.find(sep);
        std::string_view part = rest.substr(0, cut);
        inBundle = false;
        if (!part.empty()) {
            bool bundle = false;
            const auto level = folderLevel(part, bundle);
            if (!level && !readpstTree) return std::nullopt;
            if (level) part = *level;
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
    std::string_view name = base;
    // The bundle's own mbox file is the bundle's mailbox; so is readpst's folder's.
    if ((inBundle || readpstTree) && name == kBundleFile) return MailboxOfFile{levels, true};
    if (const std::string clash = clashName(name); !clash.empty()) return MailboxOfFile{joinPath(levels, clash, style), true};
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

// A file "mbox" comes first: an Apple Mail bundle's or a readpst folder's own mailbox.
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
    // All names first, then in byte order: a mailbox comes before its ".sbd",
    // and a bundle's own mailbox before the bundles inside it.
    std::sort(children.begin(), children.end(), [](const Child &a, const Child &b) {
        if ((a.realName == kBundleFile) != (b.realName == kBundleFile)) return a.realName == kBundleFile;
        return a.realName < b.realName;
    });
    return children;
}

// A folder that is a mailbox itself: a maildir folder, or readpst's with its "mbox".
bool holdsOwnMail(const std::string &diskPath)
{
    return isMaildirFolder(diskPath) || isRegularFile(joinPath(diskPath, kBundleFile, nativePathStyle()));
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
        const std::string realPath = realRel.empty() ? diskPath : joinPath(m_root, realRel, nativePathStyle());
        if (isDirectory && !realRel.empty() && isMaildirFolder(diskPath)) {
            // Thunderbird's maildir store: the folder's messages are the files of its "cur".
            auto m = mailboxOfFile(m_root, realPath);
            if (!m) {
                if (m_options.passedOver) m_options.passedOver(slashed(realRel));
                return {};
            }
            m_cb(StructuredMboxFile{FolderType, m->mailboxPath});
            m_cb(StructuredMboxFile{MboxType, joinPath(diskPath, kMaildirMessages, nativePathStyle())});
            return {};
        }
        if (!isDirectory) {
            const std::string name = baseName(realRel, nativePathStyle());
            // A file named like a companion that holds mail is a mailbox all the same.
            if (!realRel.empty() && isCompanionFile(name) && !(isRegularFile(diskPath) && holdsMail(diskPath).value_or(false))) {
                if (m_options.companion) m_options.companion(slashed(realRel));
                return {};
            }
            if (!realRel.empty() && isReadpstSideFile(name) &&
                allPlain(dirPath(realPath.substr(std::min(realPath.size(), m_root.size())), nativePathStyle()),
                         separatorOf(nativePathStyle()))) {
                if (m_options.notMail) m_options.notMail(slashed(realRel));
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
        bool bundle = false;
        if (!isDirectory || !*isDirectory || folderLevel(only.realName, bundle) || holdsOwnMail(only.diskPath))
            return found;
        found.path = only.diskPath;
        found.realPrefix += only.realName + "/";
    }
}

} // namespace yantu
