#include "core/import/shapes.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include "core/ascii.h"
#include "core/mail/fingerprint.h"
#include "core/mail/gmail_labels.h"
#include "core/mail/header.h"
#include "core/mbox/reader.h"
#include "core/paths.h"

namespace yantu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabelsField = "X-Gmail-Labels:";
// Enough to hold a message's header; a longer one is no Gmail export's.
constexpr std::size_t kHeadRead = 256 * 1024;
// Larger messages are written to the working folder as they are read.
constexpr std::size_t kSpoolAbove = 8u << 20;

struct Entry {
    std::string realName;
    std::string diskPath;
    bool directory = false;
};

// The entries of a directory, real names in byte order; links are no directories.
std::vector<Entry> entries(const std::string& dir, const WalkOptions& walk)
{
    std::vector<Entry> out;
    std::error_code ec;
    for (fs::directory_iterator it(pathFromUtf8(dir), ec), end; !ec && it != end; it.increment(ec)) {
        Entry e;
        e.diskPath = joinPath(dir, pathToUtf8(it->path().filename()), nativePathStyle());
        e.realName = walk.realName ? walk.realName(e.diskPath) : pathToUtf8(it->path().filename());
        std::error_code typeEc;
        e.directory = fs::is_directory(it->symlink_status(typeEc));
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.realName < b.realName; });
    return out;
}

// Every regular file below `dir`, depth first in real-name order, with its real path below `dir`.
void allFiles(const std::string& dir, const std::string& rel, const WalkOptions& walk,
              std::vector<std::pair<std::string, std::string>>& out)
{
    for (const Entry& e : entries(dir, walk)) {
        const std::string childRel = rel.empty() ? e.realName : rel + "/" + e.realName;
        if (e.directory) {
            allFiles(e.diskPath, childRel, walk, out);
        } else {
            std::error_code ec;
            if (fs::is_regular_file(fs::symlink_status(pathFromUtf8(e.diskPath), ec))) out.emplace_back(childRel, e.diskPath);
        }
    }
}

// Whether the file is an mbox file whose first message carries Gmail's labels.
bool isGmailExport(const std::string& path)
{
    std::FILE* f = openFile(path, "rb");
    if (!f) return false;
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> closer(f);
    // Read a little at a time: most files of a tree are no export and say so at once.
    constexpr std::size_t kStep = 8192;
    std::string head;
    std::size_t line = std::string::npos; // the line end before the line looked at
    while (head.size() < kHeadRead) {
        const std::size_t had = head.size();
        head.resize(had + kStep);
        head.resize(had + std::fread(head.data() + had, 1, kStep, f));
        const bool atEnd = head.size() < had + kStep;
        if (had == 0 && !head.starts_with("From ")) return false;
        if (line == std::string::npos) line = head.find('\n');
        while (line != std::string::npos) {
            const std::string_view rest = std::string_view(head).substr(line + 1);
            const std::size_t next = head.find('\n', line + 1);
            if (next == std::string::npos && !atEnd) break; // the line is not all here yet
            if (rest.starts_with("\n") || rest.starts_with("\r\n")) return false; // the header's end
            if (rest.size() >= kLabelsField.size() && equalsIgnoreCase(rest.substr(0, kLabelsField.size()), kLabelsField))
                return true;
            line = next;
        }
        if (atEnd) return false;
    }
    return false;
}

// Writes the folders of a Gmail export: each folder a maildir folder of
// Thunderbird's store ("X/cur/", its sub-folders in "X.sbd/"), each message a
// file of its own, so its bytes come back exactly as read, with its "From " line.
class LabelTree {
public:
    LabelTree(const std::string& top, StoredNames& names) : m_top(top), m_names(names) {}

    // One message in each of its folders, once per folder: a message that the
    // export holds twice (one mbox file per label) goes to a folder once.
    Result<void> put(const MessageReader& message, const std::string& key, const std::vector<std::string>& folders)
    {
        std::string first;
        for (const std::string& folder : folders) {
            if (!m_seen.insert(folder + '\n' + key).second) continue;
            auto dir = folderDir(folder);
            if (!dir) return std::unexpected(dir.error());
            // Numbered in the export's order, which name order keeps.
            std::string name = std::to_string(++m_count);
            name.insert(0, name.size() < 10 ? 10 - name.size() : 0, '0');
            const std::string path = joinPath(*dir, name + ".eml", nativePathStyle());
            if (!first.empty()) {
                // Copies share their bytes on disk where the file system allows it.
                std::error_code ec;
                fs::create_hard_link(pathFromUtf8(first), pathFromUtf8(path), ec);
                if (!ec) continue;
            }
            if (auto r = write(path, message); !r) return r;
            first = path;
        }
        return {};
    }

private:
    Result<std::string> folderDir(const std::string& folder)
    {
        if (auto known = m_dirs.find(folder); known != m_dirs.end()) return known->second;
        std::vector<std::string> levels;
        std::size_t start = 0;
        for (;;) {
            const std::size_t cut = folder.find('/', start);
            levels.push_back(folder.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
            if (cut == std::string::npos) break;
            start = cut + 1;
        }
        for (std::size_t i = 0; i + 1 < levels.size(); ++i) levels[i] += ".sbd";
        levels.emplace_back("cur");
        std::string stored = m_names.store(levels);
        std::replace(stored.begin(), stored.end(), '/', separatorOf(nativePathStyle()));
        const std::string dir = joinPath(m_top, stored, nativePathStyle());
        std::error_code ec;
        fs::create_directories(pathFromUtf8(dir), ec);
        if (ec) return std::unexpected(fileError("mkdir", dir, ec));
        m_dirs.emplace(folder, dir);
        return dir;
    }

    static Result<void> write(const std::string& path, const MessageReader& message)
    {
        std::FILE* f = openFile(path, "wb");
        if (!f) return std::unexpected(fileErrorFromErrno("create", path));
        const std::string from = "From " + message.envelope() + "\r\n";
        bool ok = std::fwrite(from.data(), 1, from.size(), f) == from.size();
        auto pieces = message.forEachPiece([&](std::string_view piece) -> Result<void> {
            if (ok && std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) ok = false;
            return {};
        });
        Error failure = ok ? Error() : fileErrorFromErrno("write", path);
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            failure = fileErrorFromErrno("write", path);
        }
        if (!pieces) return std::unexpected(pieces.error());
        if (!ok) return std::unexpected(failure);
        return {};
    }

    std::string m_top;
    StoredNames& m_names;
    std::unordered_map<std::string, std::string> m_dirs;
    std::unordered_set<std::string> m_seen;
    std::uint64_t m_count = 0;
};

void countLeftOut(TreeShape& shape, const std::string& label)
{
    for (auto& [name, count] : shape.leftOutByLabel)
        if (name == label) {
            ++count;
            return;
        }
    shape.leftOutByLabel.emplace_back(label, 1);
}

Result<void> convertGmailExport(MailboxRoot& root, const std::vector<std::pair<std::string, std::string>>& exportFiles,
                                const std::string& outDir, StoredNames& outNames, bool removable,
                                const ShapeOptions& options, TreeShape& shape)
{
    std::error_code ec;
    fs::create_directories(pathFromUtf8(outDir), ec);
    if (ec) return std::unexpected(fileError("mkdir", outDir, ec));
    LabelTree tree(outDir, outNames);
    for (const auto& [rel, diskPath] : exportFiles) {
        std::optional<Error> failed;
        auto read = readMboxFile(
            diskPath,
            [&](MessageReader& message) {
                if (failed) return;
                auto header = mail::readHeader(message.bytes());
                const std::string* field = header ? header->find("X-Gmail-Labels") : nullptr;
                auto placement = mail::placeByLabels(field ? mail::parseGmailLabels(*field) : std::vector<std::string>{},
                                                     options.copyPerLabel);
                if (!placement.leftOutBy.empty()) {
                    if (!options.includeSpamTrashChat) {
                        countLeftOut(shape, placement.leftOutBy);
                        return;
                    }
                    // Asked for: in the folder of that label, as the mail program showed it.
                    if (!options.copyPerLabel || placement.folders == std::vector<std::string>{std::string(mail::kArchivesFolder)})
                        placement.folders.clear();
                    placement.folders.push_back(placement.leftOutBy);
                }
                mail::BodyDigest digest(true);
                (void)message.forEachPiece([&](std::string_view piece) -> Result<void> {
                    digest.feed(piece);
                    return {};
                });
                const std::string key = mail::fingerprintWithBody(message.bytes(), digest.value());
                if (auto r = tree.put(message, key, placement.folders); !r) failed = r.error();
            },
            SpoolOptions{outDir, kSpoolAbove, false});
        if (failed) return std::unexpected(*failed);
        if (!read) return std::unexpected(Error::wrap(root.realPrefix + rel + ": ", read.error()));
        // The run's own copy is not needed any more: the disk holds one copy at a time.
        if (removable) fs::remove(pathFromUtf8(diskPath), ec);
    }
    root.path = outDir;
    root.realPrefix.clear();
    return {};
}

// A profile backup's accounts: the folders of its "Mail" and "ImapMail".
struct Account {
    std::string name;
    std::string diskPath;
    std::string realPrefix;
    bool imap = false;
};

std::vector<Account> profileAccounts(const MailboxRoot& root, const WalkOptions& walk)
{
    std::vector<std::pair<Entry, std::string>> containers; // the folder, its real prefix
    std::string prefix = root.realPrefix;
    if (!prefix.empty()) prefix.pop_back();
    const std::string last = prefix.substr(prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/') + 1);
    if (last == "Mail" || last == "ImapMail") {
        containers.push_back({Entry{last, root.path, true}, root.realPrefix});
    } else {
        for (const Entry& e : entries(root.path, walk))
            if (e.directory && (e.realName == "Mail" || e.realName == "ImapMail"))
                containers.push_back({e, root.realPrefix + e.realName + "/"});
    }
    std::vector<Account> accounts;
    for (const auto& [container, containerPrefix] : containers) {
        const bool imap = container.realName == "ImapMail";
        const auto children = entries(container.diskPath, walk);
        // Mailboxes right there: a tree of folders named "Mail", no accounts.
        if (std::any_of(children.begin(), children.end(), [](const Entry& e) {
                return e.directory && (isMailboxLevel(e.realName) || isMaildirFolder(e.diskPath));
            }))
            continue;
        for (const Entry& e : children) {
            if (!e.directory) continue;
            accounts.push_back(
                Account{imap ? "ImapMail/" + e.realName : e.realName, e.diskPath, containerPrefix + e.realName + "/", imap});
        }
    }
    return accounts;
}

} // namespace

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

namespace {

Result<void> enterAccount(MailboxRoot& root, const WalkOptions& walk, const ShapeOptions& options, TreeShape& shape)
{
    const std::vector<Account> accounts = profileAccounts(root, walk);
    if (accounts.empty()) return {};
    shape.kind = TreeShape::Kind::Profile;
    for (const Account& a : accounts) shape.accounts.push_back(a.name);
    std::optional<std::string> wanted;
    if (!options.account.empty()) wanted = options.account;
    else if (accounts.size() == 1) wanted = accounts.front().name;
    else if (options.chooseAccount) wanted = options.chooseAccount(shape.accounts);
    const Account* chosen = nullptr;
    if (wanted) {
        for (const Account& a : accounts)
            if (a.name == *wanted) chosen = &a;
        for (const Account& a : accounts)
            if (!chosen && a.name.substr(a.name.rfind('/') == std::string::npos ? 0 : a.name.rfind('/') + 1) == *wanted)
                chosen = &a;
    }
    if (!chosen) {
        std::string text = "the backup holds the mail of several accounts (" + joined(shape.accounts) + "): ";
        text += wanted ? "none is named \"" + *wanted + "\"" : "choose the one to import";
        return std::unexpected(Error(text));
    }
    shape.account = chosen->name;
    shape.downloadedOnly = chosen->imap;
    root.path = chosen->diskPath;
    root.realPrefix = chosen->realPrefix;
    // One account's tree may itself be wrapped in a single folder.
    MailboxRoot inner = findMailboxRoot(root.path, walk);
    root.path = inner.path;
    root.realPrefix += inner.realPrefix;
    return {};
}

} // namespace

Result<TreeShape> shapeTree(MailboxRoot& root, const WalkOptions& walk, const std::string& outDir, StoredNames& outNames,
                            bool removable, const ShapeOptions& options)
{
    TreeShape shape;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(pathFromUtf8(root.path), ec))) return shape;

    std::vector<std::pair<std::string, std::string>> files;
    allFiles(root.path, "", walk, files);
    // Google names every file of the export "*.mbox"; a mail program's folder that
    // holds messages once exported from Gmail (their labels kept) is no export.
    auto exportName = [](const std::string& rel) {
        constexpr std::string_view kExt = ".mbox";
        return rel.size() > kExt.size() && equalsIgnoreCase(std::string_view(rel).substr(rel.size() - kExt.size()), kExt);
    };
    std::vector<std::pair<std::string, std::string>> exportFiles;
    bool otherMail = false;
    for (const auto& file : files) {
        if (exportName(file.first) && isGmailExport(file.second))
            exportFiles.push_back(file);
        else if (holdsMail(file.second).value_or(false))
            otherMail = true;
    }
    // Beside other mailboxes the export's files are read as the mailboxes they are.
    if (!exportFiles.empty() && !otherMail) {
        shape.kind = TreeShape::Kind::GmailExport;
        for (const auto& file : files)
            if (std::find(exportFiles.begin(), exportFiles.end(), file) == exportFiles.end())
                shape.notMail.push_back(root.realPrefix + file.first);
        if (auto r = convertGmailExport(root, exportFiles, outDir, outNames, removable, options, shape); !r)
            return std::unexpected(r.error());
        return shape;
    }
    if (auto r = enterAccount(root, walk, options, shape); !r) return std::unexpected(r.error());
    // Given the account's own folder: its name says what it is.
    if (root.realPrefix.starts_with("ImapMail/") || root.realPrefix.find("/ImapMail/") != std::string::npos)
        shape.downloadedOnly = true;
    return shape;
}

std::string leftOutByLabelText(const std::vector<std::pair<std::string, std::int64_t>>& counts)
{
    std::string out;
    for (const auto& [label, count] : counts) out += (out.empty() ? "" : ", ") + std::to_string(count) + " " + label;
    return out;
}

} // namespace yantu
