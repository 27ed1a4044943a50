#include "core/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/archive/gzip.h"
#include "core/archive/platform.h"
#include "core/archive/stored_names.h"
#include "core/paths.h"
#ifdef _WIN32
#include "core/utf16.h"
#endif

namespace yantu {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkSize = 256 * 1024;
constexpr fs::perms kDirPerms = static_cast<fs::perms>(0700);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// What the tar reader pulls from: the decompressed stream, one chunk at a time.
struct Feed {
    GzipReader* gzip = nullptr;
    std::vector<char> chunk = std::vector<char>(kChunkSize);
    std::optional<Error> error; // the decompressor's own failure, kept verbatim
};

la_ssize_t feedRead(archive* a, void* data, const void** buffer)
{
    auto* feed = static_cast<Feed*>(data);
    auto n = feed->gzip->read(feed->chunk.data(), feed->chunk.size());
    if (!n) {
        feed->error = n.error();
        archive_set_error(a, EIO, "%s", n.error().message().c_str());
        return -1;
    }
    *buffer = feed->chunk.data();
    return static_cast<la_ssize_t>(*n);
}

Error archiveError(archive* a, const Feed& feed)
{
    if (feed.error)
        return *feed.error;
    const char* text = archive_error_string(a);
    return Error(text ? text : "tar: unreadable archive");
}

// Creates `dir` and every missing ancestor with `mode` (less what the process's
// umask takes away, as mkdir does). An existing directory is accepted. Used for
// the destination only: below it, levels are made one by one by makeLevels.
Result<void> makeDirectories(const std::string& dir, fs::perms mode)
{
    const PathStyle style = nativePathStyle();
    std::vector<std::string> missing;
    std::string cur = dir;
    for (;;) {
        std::error_code ec;
        auto st = fs::status(pathFromUtf8(cur), ec);
        if (!ec && fs::is_directory(st))
            break;
        if (!ec || ec != std::errc::no_such_file_or_directory) {
            if (!ec)
                ec = std::make_error_code(std::errc::not_a_directory);
            return std::unexpected(fileError("mkdir", cur, ec));
        }
        missing.push_back(cur);
        std::string parent = dirPath(cur, style);
        if (parent == cur || parent == ".")
            break;
        cur = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const fs::path p = pathFromUtf8(*it);
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            fs::permissions(p, ~mode & fs::perms::all, fs::perm_options::remove, ec);
            if (ec)
                return std::unexpected(fileError("chmod", *it, ec));
        } else {
            std::error_code ec2;
            if (!fs::is_directory(fs::status(p, ec2)))
                return std::unexpected(fileError("mkdir", *it, ec ? ec : std::make_error_code(std::errc::file_exists)));
        }
    }
    return {};
}

// Creates the stored levels `levels` (joined by "/") under `dest`, one at a time
// and never above it: an existing directory is taken as it is, anything else in
// the way is an error. Directories are owner only, whatever the archive says, so
// the run can always write into them and remove them.
Result<void> makeLevels(const std::string &dest, std::string_view levels)
{
    std::string cur = dest;
    while (!levels.empty()) {
        const std::size_t cut = levels.find('/');
        cur = joinPath(cur, levels.substr(0, cut), nativePathStyle());
        levels = cut == std::string_view::npos ? std::string_view() : levels.substr(cut + 1);
        std::error_code ec;
        const auto st = fs::symlink_status(pathFromUtf8(cur), ec);
        if (fs::is_directory(st)) continue;
        if (fs::exists(st))
            return std::unexpected(fileError("mkdir", cur, std::make_error_code(std::errc::not_a_directory)));
        if (auto made = fsplatform::createPrivateDirectory(cur); !made) return made;
    }
    return {};
}

// The entry's real levels under the destination, or nothing when its name climbs
// out of it. Levels are split at "/" only, as tar writes them, so a backslash is
// part of a name on every platform; a leading "/" does not make the name absolute.
std::optional<std::vector<std::string>> entryLevels(std::string_view name)
{
    std::vector<std::string> levels;
    while (!name.empty()) {
        const std::size_t cut = name.find('/');
        const std::string_view level = name.substr(0, cut);
        name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
        if (level.empty() || level == ".") continue;
        if (level == "..") {
            if (levels.empty()) return std::nullopt;
            levels.pop_back();
            continue;
        }
        levels.emplace_back(level);
    }
    return levels;
}

std::string sizeText(std::uintmax_t bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double v = static_cast<double>(bytes) / 1024;
    std::size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

Result<void> checkFreeSpace(const ExtractOptions &options, const std::string &dest, std::uintmax_t size)
{
    Result<std::uintmax_t> free;
    if (options.freeSpace) {
        free = options.freeSpace(dest);
    } else {
        std::error_code ec;
        const auto info = fs::space(pathFromUtf8(dest), ec);
        if (ec) return {};
        free = info.available;
    }
    if (!free) return {};
    const std::uintmax_t needed = size + options.spareBytes;
    if (*free < needed)
        return fail("not enough disk space to unpack the archive: " + sizeText(needed) + " needed, " + sizeText(*free) +
                    " free");
    return {};
}

Result<void> writeRegularFile(archive *a, const Feed &feed, const std::string &target, la_int64_t logicalSize)
{
    FilePtr out(openFile(target, "w+b"));
    if (!out)
        return std::unexpected(fileErrorFromErrno("open", target));
    std::setvbuf(out.get(), nullptr, _IOFBF, 64 * 1024);

    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    static const char zeros[4096] = {};
    for (;;) {
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return std::unexpected(archiveError(a, feed));
        // A sparse entry's holes read as zeros, so the file holds its whole content.
        while (written < offset) {
            auto n = static_cast<std::size_t>(std::min<la_int64_t>(offset - written, sizeof zeros));
            if (std::fwrite(zeros, 1, n, out.get()) != n)
                return std::unexpected(fileErrorFromErrno("write", target));
            written += static_cast<la_int64_t>(n);
        }
        if (size > 0 && std::fwrite(block, 1, size, out.get()) != size)
            return std::unexpected(fileErrorFromErrno("write", target));
        written += static_cast<la_int64_t>(size);
    }
    // A sparse entry may end in a hole: the file still has its whole length.
    while (written < logicalSize) {
        auto n = static_cast<std::size_t>(std::min<la_int64_t>(logicalSize - written, sizeof zeros));
        if (std::fwrite(zeros, 1, n, out.get()) != n) return std::unexpected(fileErrorFromErrno("write", target));
        written += static_cast<la_int64_t>(n);
    }
    // A short write surfaces here at the latest; a closing failure is not
    // allowed to pass for success.
    if (std::fflush(out.get()) != 0)
        return std::unexpected(fileErrorFromErrno("write", target));
    return {};
}

} // namespace

namespace {

const char *entryKind(archive_entry *entry)
{
    if (archive_entry_hardlink(entry)) return "hard link";
    switch (archive_entry_filetype(entry)) {
    case AE_IFLNK: return "symbolic link";
    case AE_IFCHR:
    case AE_IFBLK: return "device";
    case AE_IFIFO: return "FIFO";
    case AE_IFSOCK: return "socket";
    default: return "entry of another kind";
    }
}

} // namespace

Result<void> extractTarGz(const std::string &path, const std::string &destPath, const ExtractOptions &options)
{
    FilePtr file(openFile(path, "rb"));
    if (!file)
        return std::unexpected(fileErrorFromErrno("open", path));
    std::setvbuf(file.get(), nullptr, _IONBF, 0); // GzipReader reads big blocks itself

    auto gzip = GzipReader::open(file.get(), path);
    if (!gzip)
        return std::unexpected(gzip.error());

    Feed feed;
    feed.gzip = gzip->get();
    std::unique_ptr<archive, ArchiveCloser> tar(archive_read_new());
    if (!tar)
        return fail("tar: cannot start the reader");
    archive_read_support_format_tar(tar.get());
    // Empty input is an archive without entries, not an unknown format.
    archive_read_support_format_empty(tar.get());
    if (archive_read_open(tar.get(), &feed, nullptr, feedRead, nullptr) != ARCHIVE_OK)
        return std::unexpected(archiveError(tar.get(), feed));

    if (auto r = makeDirectories(destPath, kDirPerms); !r)
        return r;
    const std::string dest = cleanPath(destPath, nativePathStyle());
    StoredNames ownNames;
    StoredNames &names = options.names ? *options.names : ownNames;

    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(tar.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        // A warning is a name the locale cannot show; the raw name is still there.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return std::unexpected(archiveError(tar.get(), feed));

#ifdef _WIN32
        // A plain tar name carries no charset and comes as its bytes, which are
        // the UTF-8 it was written in; libarchive's UTF-8 and wide forms read each
        // byte as one character of the ANSI code page ("EnvoyÃ©s"). A pax name is
        // UTF-8 by rule: its narrow and UTF-8 forms pass through that code page
        // (lost for "日本語" under a Western one), its wide form is whole.
        const char* rawName = archive_entry_pathname(entry);
        std::string wideName;
        if (!rawName || !isUtf8(rawName)) {
            if (const wchar_t* wide = archive_entry_pathname_w(entry)) {
                wideName = utf8FromUtf16(wide);
                rawName = wideName.c_str();
            }
        }
#else
        // The name's bytes as stored: file names are bytes on these systems.
        const char* rawName = archive_entry_pathname(entry);
        if (!rawName)
            rawName = archive_entry_pathname_utf8(entry);
#endif
        const std::string name = rawName ? rawName : "";
        const auto type = archive_entry_filetype(entry);
        const bool regular = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
        const bool directory = type == AE_IFDIR;
        if (!regular && !directory) {
            // Links, devices, FIFOs: never written (data skipped with the next header), but named.
            if (options.notWritten) options.notWritten(name, entryKind(entry));
            continue;
        }

        auto levels = entryLevels(name);
        if (!levels) return fail("refusing archive entry \"" + name + "\": it lies outside " + dest);
        const std::string stored = names.store(*levels);

        if (directory) {
            if (auto made = makeLevels(dest, stored); !made) return made;
            continue;
        }
        const std::size_t lastCut = stored.rfind('/');
        if (auto made = makeLevels(dest, lastCut == std::string::npos ? std::string_view()
                                                                      : std::string_view(stored).substr(0, lastCut));
            !made)
            return made;
        const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (auto room = checkFreeSpace(options, dest, static_cast<std::uintmax_t>(std::max<la_int64_t>(size, 0)));
            !room)
            return room;
        const std::string target = stored.empty() ? dest : joinPath(dest, stored, nativePathStyle());
        if (auto written = writeRegularFile(tar.get(), feed, target, size); !written) return written;
    }

    // Read the compressed stream to its end, so the last member's checksum is
    // verified too: the tar reader stops at the end-of-archive blocks.
    std::vector<char> sink(kChunkSize);
    for (;;) {
        auto n = (*gzip)->read(sink.data(), sink.size());
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
    }
    return {};
}

} // namespace yantu
