#include "core/archive/workdir.h"

#include <atomic>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "core/archive/platform.h"
#include "core/archive/stored_names.h"
#include "core/log.h"
#include "core/paths.h"

namespace yantu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfix = ".yantu-import-";
constexpr std::size_t kUniqueLength = 12;
constexpr std::size_t kStemLimit = 40;
constexpr const char *kMarker = ".yantu-import-run";
constexpr const char *kTree = "mail";
constexpr std::string_view kMarkerHeader = "yantu-import working folder\npid ";
// The marker's whole text is under 50 bytes; a larger file is not ours, and is
// never read whole.
constexpr std::size_t kMarkerReadLimit = 64;
// Where each run notes its working folder, so that a killed run's folder is found
// wherever it was made (a record is named by the folder's unique part).
constexpr const char *kRecords = "working-folders";
constexpr std::size_t kRecordReadLimit = 8192;

// Folders of this process's runs, for removal when the window closes under them.
std::mutex activeMutex;
std::set<std::string> &activeFolders()
{
    static std::set<std::string> folders;
    return folders;
}

std::string randomUnique()
{
    static const char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    while (out.size() < kUniqueLength) {
        auto bits = rd();
        for (int i = 0; i < 8 && out.size() < kUniqueLength; ++i, bits >>= 4)
            out.push_back(hex[bits & 0xf]);
    }
    return out;
}

Result<std::string> createIn(const std::string &dir, const std::string &archivePath)
{
    Result<void> made;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = joinPath(dir, workDirName(archivePath, randomUnique()), nativePathStyle());
        made = fsplatform::createPrivateDirectory(path);
        if (made) return path;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(pathFromUtf8(path), ec)))
            break; // not a name clash: another name will not help
    }
    return std::unexpected(made.error());
}

void removeTree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(pathFromUtf8(path), ec); // never follows a link; a failure leaves a stale folder
}

// Up to `limit` bytes from the start of a regular file (never through a link);
// nothing when it cannot be read or is longer.
std::optional<std::string> readSmallFile(const fs::path &path, std::size_t limit)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    std::FILE *f = openFile(pathToUtf8(path), "rb");
    if (!f) return std::nullopt;
    std::string text(limit + 1, '\0');
    const std::size_t n = std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    if (n > limit) return std::nullopt;
    text.resize(n);
    return text;
}

// The process a working folder's marker names, if the marker is ours.
std::optional<std::uint64_t> markerProcess(const fs::path &folder)
{
    auto text = readSmallFile(folder / kMarker, kMarkerReadLimit);
    if (!text || !text->starts_with(kMarkerHeader)) return std::nullopt;
    std::string_view digits = std::string_view(*text).substr(kMarkerHeader.size());
    if (!digits.ends_with('\n')) return std::nullopt;
    digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return pid;
}

enum class Leftover { Removed, Kept, Gone };

// Removes `folder` when it is a working folder (by name, a real folder, ours)
// whose marker names a process that has ended.
Leftover removeIfStale(const fs::path &folder)
{
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (status.type() == fs::file_type::not_found) return Leftover::Gone;
    if (!isWorkDirName(pathToUtf8(folder.filename())) || !fs::is_directory(status)) return Leftover::Kept;
    if (!fsplatform::ownedByCurrentUser(pathToUtf8(folder))) return Leftover::Kept;
    const auto pid = markerProcess(folder);
    if (!pid || *pid == fsplatform::currentProcessId() || fsplatform::processRunning(*pid)) return Leftover::Kept;
    removeTree(pathToUtf8(folder));
    return Leftover::Removed;
}

std::string uniqueOf(std::string_view folderName)
{
    return std::string(folderName.substr(folderName.size() - kUniqueLength));
}

std::string recordFolder()
{
    const std::string state = fsplatform::stateDirectory();
    return state.empty() ? std::string() : joinPath(state, kRecords, nativePathStyle());
}

// Notes a new working folder; without a record the folder is still found when
// it lies in the temporary folder or beside the next archive there.
void writeRecord(const std::string &folder)
{
    const std::string records = recordFolder();
    if (records.empty()) return;
    std::error_code ec;
    fs::create_directories(pathFromUtf8(dirPath(records, nativePathStyle())), ec);
    if (auto made = fsplatform::createPrivateDirectory(records); !made && !fs::is_directory(pathFromUtf8(records), ec))
        return;
    // Absolute, so that a start from any folder finds it.
    const fs::path absolute = fs::absolute(pathFromUtf8(folder), ec);
    if (ec) return;
    const std::string record = joinPath(records, uniqueOf(baseName(folder, nativePathStyle())), nativePathStyle());
    std::FILE *f = openFile(record, "wb");
    if (!f) return;
    const std::string text = pathToUtf8(absolute) + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) removeTree(record);
}

void removeRecord(const std::string &folder)
{
    const std::string records = recordFolder();
    if (records.empty()) return;
    std::error_code ec;
    fs::remove(pathFromUtf8(joinPath(records, uniqueOf(baseName(folder, nativePathStyle())), nativePathStyle())), ec);
}

} // namespace

std::string workDirName(std::string_view archivePath, std::string_view unique)
{
    std::string stem = baseName(basePath(archivePath), nativePathStyle());
    if (stem.size() > kStemLimit) {
        std::size_t cut = kStemLimit;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80)
            --cut; // not inside a UTF-8 sequence
        stem.resize(cut);
    }
    if (stem == "." || stem == "/" || stem == "\\") stem.clear();
    return escapeStoredName(stem) + std::string(kInfix) + std::string(unique);
}

bool isWorkDirName(std::string_view name)
{
    const std::size_t at = name.rfind(kInfix);
    if (at == std::string_view::npos || name.size() - at - kInfix.size() != kUniqueLength) return false;
    for (char c : name.substr(at + kInfix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<WorkDir> WorkDir::create(const std::string &archivePath, const std::string &tempDir)
{
    const std::string archiveDir = dirPath(archivePath, nativePathStyle());
    removeStaleWorkDirs(archiveDir);
    auto path = createIn(archiveDir, archivePath);
    if (!path) {
        // Read-only media, a folder of someone else's: the temporary folder then.
        std::string temp = tempDir;
        if (temp.empty()) {
            std::error_code ec;
            temp = pathToUtf8(fs::temp_directory_path(ec));
            if (ec) return std::unexpected(path.error());
        }
        removeStaleWorkDirs(temp);
        auto inTemp = createIn(temp, archivePath);
        if (!inTemp) return std::unexpected(path.error());
        path = std::move(inTemp);
    }
    WorkDir dir(*path);
    {
        std::lock_guard lock(activeMutex);
        activeFolders().insert(dir.m_path);
    }
    const std::string marker = joinPath(dir.m_path, kMarker, nativePathStyle());
    std::FILE *f = openFile(marker, "wb");
    if (!f) return std::unexpected(fileErrorFromErrno("open", marker));
    const std::string text = std::string(kMarkerHeader) + std::to_string(fsplatform::currentProcessId()) + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) return std::unexpected(fileErrorFromErrno("write", marker));
    writeRecord(dir.m_path);
    if (auto tree = fsplatform::createPrivateDirectory(dir.treePath()); !tree) return std::unexpected(tree.error());
    return dir;
}

WorkDir::WorkDir(WorkDir &&other) noexcept : m_path(std::move(other.m_path))
{
    other.m_path.clear();
}

WorkDir &WorkDir::operator=(WorkDir &&other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

WorkDir::~WorkDir()
{
    remove();
}

std::string WorkDir::treePath() const
{
    return joinPath(m_path, kTree, nativePathStyle());
}

void WorkDir::remove()
{
    if (m_path.empty()) return;
    removeTree(m_path);
    removeRecord(m_path);
    std::lock_guard lock(activeMutex);
    activeFolders().erase(m_path);
    m_path.clear();
}

int removeStaleWorkDirs(const std::string &dir)
{
    int removed = 0;
    std::error_code ec;
    fs::directory_iterator it(pathFromUtf8(dir), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!isWorkDirName(pathToUtf8(it->path().filename()))) continue;
        if (removeIfStale(it->path()) != Leftover::Removed) continue;
        removeRecord(pathToUtf8(it->path()));
        ++removed;
    }
    return removed;
}

namespace {
std::atomic<bool> interruptedRun = false;
} // namespace

bool takeInterruptedRunFound() { return interruptedRun.exchange(false); }

int removeLeftoverWorkDirs()
{
    int removed = 0;
    if (const std::string records = recordFolder(); !records.empty()) {
        std::error_code ec;
        fs::directory_iterator it(pathFromUtf8(records), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = pathToUtf8(it->path().filename());
            if (!isWorkDirName(std::string(kInfix) + name)) continue;
            auto text = readSmallFile(it->path(), kRecordReadLimit);
            if (!text) continue;
            std::string_view folder = *text;
            if (!folder.ends_with('\n')) continue;
            folder.remove_suffix(1);
            // A record names the folder it was written for, and nothing else.
            const std::string folderName = baseName(folder, nativePathStyle());
            const bool matches = isWorkDirName(folderName) && uniqueOf(folderName) == name;
            const Leftover left = matches ? removeIfStale(pathFromUtf8(folder)) : Leftover::Gone;
            if (left == Leftover::Removed) ++removed;
            std::error_code removeEc;
            if (left != Leftover::Kept) fs::remove(it->path(), removeEc);
        }
    }
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec) removed += removeStaleWorkDirs(pathToUtf8(temp));
    if (removed > 0) {
        interruptedRun = true;
        logInfo("Removed " + std::to_string(removed) + " working folder(s) left by an interrupted run");
    }
    return removed;
}

void removeActiveWorkDirs()
{
    std::lock_guard lock(activeMutex);
    for (const auto &path : activeFolders()) {
        removeTree(path);
        removeRecord(path);
    }
    activeFolders().clear();
}

} // namespace yantu
