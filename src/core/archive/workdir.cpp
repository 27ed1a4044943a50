#include "core/archive/workdir.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "core/archive/platform.h"
#include "core/archive/stored_names.h"
#include "core/paths.h"

namespace yantu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfix = ".yantu-import-";
constexpr std::size_t kUniqueLength = 12;
constexpr std::size_t kStemLimit = 40;
constexpr const char *kMarker = ".yantu-import-run";
constexpr const char *kTree = "mail";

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
    const std::string text =
        "yantu-import working folder\npid " + std::to_string(fsplatform::currentProcessId()) + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) return std::unexpected(fileErrorFromErrno("write", marker));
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
        const std::string name = pathToUtf8(it->path().filename());
        std::error_code entryEc;
        if (!isWorkDirName(name) || !fs::is_directory(it->symlink_status(entryEc))) continue;
        const fs::path marker = it->path() / kMarker;
        if (!fs::is_regular_file(fs::symlink_status(marker, entryEc))) continue;
        std::ifstream in(marker, std::ios::binary);
        std::string first, word;
        std::uint64_t pid = 0;
        std::getline(in, first);
        if (first != "yantu-import working folder" || !(in >> word >> pid) || word != "pid") continue;
        if (pid == fsplatform::currentProcessId() || fsplatform::processRunning(pid)) continue;
        removeTree(pathToUtf8(it->path()));
        ++removed;
    }
    return removed;
}

void removeActiveWorkDirs()
{
    std::lock_guard lock(activeMutex);
    for (const auto &path : activeFolders())
        removeTree(path);
    activeFolders().clear();
}

} // namespace yantu
