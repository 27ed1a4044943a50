#include "core/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/archive/gzip.h"
#include "core/archive/platform.h"
#include "core/archive/stored_names.h"
#include "core/archive/workdir.h"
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

// What libarchive pulls from: the decompressed stream of a .tar.gz, or the
// archive file itself (a zip is read from its end first, so it seeks).
struct Feed {
    GzipReader* gzip = nullptr;
    std::FILE* file = nullptr; // without gzip
    std::string path;
    std::vector<char> chunk = std::vector<char>(kChunkSize);
    std::optional<Error> error; // the decompressor's or the file's own failure, kept verbatim
};

la_ssize_t feedRead(archive* a, void* data, const void** buffer)
{
    auto* feed = static_cast<Feed*>(data);
    if (!feed->gzip) {
        const std::size_t n = std::fread(feed->chunk.data(), 1, feed->chunk.size(), feed->file);
        if (n == 0 && std::ferror(feed->file)) {
            feed->error = fileErrorFromErrno("read", feed->path);
            archive_set_error(a, EIO, "%s", feed->error->message().c_str());
            return -1;
        }
        *buffer = feed->chunk.data();
        return static_cast<la_ssize_t>(n);
    }
    auto n = feed->gzip->read(feed->chunk.data(), feed->chunk.size());
    if (!n) {
        feed->error = n.error();
        archive_set_error(a, EIO, "%s", n.error().message().c_str());
        return -1;
    }
    *buffer = feed->chunk.data();
    return static_cast<la_ssize_t>(*n);
}

la_int64_t feedSeek(archive*, void* data, la_int64_t offset, int whence)
{
    auto* feed = static_cast<Feed*>(data);
    if (!fsplatform::seekFile(feed->file, offset, whence)) return ARCHIVE_FATAL;
    return fsplatform::tellFile(feed->file);
}

la_int64_t feedSkip(archive* a, void* data, la_int64_t request)
{
    auto* feed = static_cast<Feed*>(data);
    const la_int64_t before = fsplatform::tellFile(feed->file);
    if (before < 0 || feedSeek(a, data, request, SEEK_CUR) < 0) return 0; // libarchive then reads instead
    return fsplatform::tellFile(feed->file) - before;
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

// Copies the entry's data into `target` (appended to what it holds with
// `append`). `readFailed` tells a damaged archive from a failed write.
Result<void> writeRegularFile(archive *a, const Feed &feed, const std::string &target, la_int64_t logicalSize,
                              bool append, bool &readFailed)
{
    readFailed = false;
    FilePtr out(openFile(target, append ? "ab" : "w+b"));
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
        // A zip entry whose checksum does not match comes as a warning at its end.
        if (r != ARCHIVE_OK) {
            readFailed = true;
            // What was read stays in the file for the caller to judge.
            std::fflush(out.get());
            return std::unexpected(archiveError(a, feed));
        }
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

// The entry's name as UTF-8 where it says what it is in, else its bytes.
std::string entryName(archive_entry *entry, bool zip)
{
    // A zip name is UTF-8 or an old DOS code page; libarchive gives its UTF-8
    // form either way, whatever this process's locale.
    if (zip)
        if (const char *utf8 = archive_entry_pathname_utf8(entry)) return utf8;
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
    return rawName ? rawName : "";
}

// Every entry of an open archive into `dest`. Damage stops the loop and is
// the outcome; anything else that fails is the error.
Result<ExtractOutcome> unpackEntries(archive *a, Feed &feed, const std::string &destPath, const ExtractOptions &options)
{
    if (auto r = makeDirectories(destPath, kDirPerms); !r)
        return std::unexpected(r.error());
    const std::string dest = cleanPath(destPath, nativePathStyle());
    StoredNames ownNames;
    StoredNames &names = options.names ? *options.names : ownNames;
    std::set<std::string> writtenHere;
    ExtractOutcome outcome;
    auto damaged = [&](std::string cutEntry, std::string cutStored) {
        outcome.damage = ArchiveDamage{archiveError(a, feed).message(), std::move(cutEntry), std::move(cutStored), {}, false};
    };
    std::string lastWhole, lastStored;

    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            break;
        // A warning is a name the locale cannot show; the raw name is still there.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            // A header the tar reader finds damaged in a stream the decompressor
            // took for good: a corrupted block that came out as other bytes, in
            // the file before it as likely as in the header.
            if (feed.gzip && !feed.error && !lastWhole.empty())
                damaged(lastWhole, lastStored);
            else
                damaged({}, {});
            break;
        }
        const std::string name = entryName(entry, archive_format(a) == ARCHIVE_FORMAT_ZIP);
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
            if (auto made = makeLevels(dest, stored); !made) return std::unexpected(made.error());
            continue;
        }
        const std::size_t lastCut = stored.rfind('/');
        if (auto made = makeLevels(dest, lastCut == std::string::npos ? std::string_view()
                                                                      : std::string_view(stored).substr(0, lastCut));
            !made)
            return std::unexpected(made.error());
        const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (auto room = checkFreeSpace(options, dest, static_cast<std::uintmax_t>(std::max<la_int64_t>(size, 0)));
            !room)
            return std::unexpected(room.error());
        const std::string target = stored.empty() ? dest : joinPath(dest, stored, nativePathStyle());
        std::error_code ec;
        const bool append = options.continueEarlierParts && !writtenHere.contains(stored) &&
                            fs::is_regular_file(fs::symlink_status(pathFromUtf8(target), ec));
        writtenHere.insert(stored);
        bool readFailed = false;
        if (auto written = writeRegularFile(a, feed, target, size, append, readFailed); !written) {
            if (!readFailed) return std::unexpected(written.error());
            std::string cut;
            for (const auto &level : *levels) cut += (cut.empty() ? "" : "/") + level;
            damaged(std::move(cut), stored);
            break;
        }
        lastWhole.clear();
        for (const auto &level : *levels) lastWhole += (lastWhole.empty() ? "" : "/") + level;
        lastStored = stored;
    }
    if (outcome.damage && outcome.damage->cutEntry.empty()) outcome.damage->lastWhole = lastWhole;
    return outcome;
}

} // namespace

Result<InputKind> inputKind(const std::string &path)
{
    std::error_code ec;
    const auto st = fs::status(pathFromUtf8(path), ec);
    if (!ec && fs::is_directory(st)) return InputKind::Folder;
    FilePtr file(openFile(path, "rb"));
    if (!file) return std::unexpected(fileErrorFromErrno("open", path));
    unsigned char head[512] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, file.get());
    if (n == 0 && std::ferror(file.get())) return std::unexpected(fileErrorFromErrno("read", path));
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return InputKind::TarGz;
    // A local file header, or the end record of a zip without entries.
    if (n >= 4 && head[0] == 'P' && head[1] == 'K' &&
        ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8)))
        return InputKind::Archive;
    if (n >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) return InputKind::Archive;
    return InputKind::OtherFile;
}

namespace {

// `gzipOnly`: whatever its first bytes, the file is read as a .tar.gz.
Result<ExtractOutcome> extract(const std::string &path, const std::string &destPath, const ExtractOptions &options,
                               bool gzipOnly)
{
    auto kind = gzipOnly ? Result<InputKind>(InputKind::TarGz) : inputKind(path);
    if (!kind) return std::unexpected(kind.error());
    FilePtr file(openFile(path, "rb"));
    if (!file)
        return std::unexpected(fileErrorFromErrno("open", path));
    std::setvbuf(file.get(), nullptr, _IONBF, 0); // both readers read big blocks themselves

    Feed feed;
    feed.path = path;
    std::unique_ptr<GzipReader> gzip;
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a)
        return fail("tar: cannot start the reader");
    if (*kind == InputKind::TarGz) {
        auto opened = GzipReader::open(file.get(), path);
        if (!opened)
            return std::unexpected(opened.error());
        gzip = std::move(*opened);
        feed.gzip = gzip.get();
        archive_read_support_format_tar(a.get());
        // Empty input is an archive without entries, not an unknown format.
        archive_read_support_format_empty(a.get());
    } else if (*kind == InputKind::Archive) {
        feed.file = file.get();
        archive_read_support_format_tar(a.get());
        // Both zip readers: from the central directory at the end, and from
        // the front, which still reads a zip cut short.
        archive_read_support_format_zip(a.get());
        archive_read_set_seek_callback(a.get(), feedSeek);
        archive_read_set_skip_callback(a.get(), feedSkip);
    } else {
        return fail("Unrecognized archive format: neither a .tar.gz nor a .zip");
    }
    // Parts joined end to end (`cat a.tgz b.tgz`) each end with end-of-archive
    // blocks; stopping at the first would drop the rest without a word.
    archive_read_set_options(a.get(), "tar:read_concatenated_archives");
    archive_read_set_read_callback(a.get(), feedRead);
    archive_read_set_callback_data(a.get(), &feed);
    if (archive_read_open1(a.get()) != ARCHIVE_OK) {
        if (!feed.error) return std::unexpected(archiveError(a.get(), feed));
        // Damaged before the first entry: an archive of which nothing could be read.
        if (auto made = makeDirectories(destPath, kDirPerms); !made) return std::unexpected(made.error());
        return ExtractOutcome{ArchiveDamage{feed.error->message(), {}, {}, {}, false}};
    }

    auto outcome = unpackEntries(a.get(), feed, destPath, options);
    if (!outcome || outcome->damage || !gzip) return outcome;

    // Read the compressed stream to its end, so the last member's checksum is
    // verified too: the tar reader stops at the end-of-archive blocks.
    std::vector<char> sink(kChunkSize);
    for (;;) {
        auto n = gzip->read(sink.data(), sink.size());
        if (!n) {
            outcome->damage = ArchiveDamage{n.error().message(), {}, {}, {}, true};
            break;
        }
        if (*n == 0)
            break;
    }
    return outcome;
}

} // namespace

Result<void> extractTarGz(const std::string &path, const std::string &destPath, const ExtractOptions &options)
{
    auto outcome = extract(path, destPath, options, true);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->damage) return fail(outcome->damage->error);
    return {};
}

Result<ExtractOutcome> extractArchive(const std::string &path, const std::string &destPath,
                                      const ExtractOptions &options)
{
    return extract(path, destPath, options, false);
}

namespace {

// One level of the source below `sourceTop`, copied; folders are entered.
Result<void> copyLevel(const fs::path &from, std::vector<std::string> &levels, const std::string &dest,
                       StoredNames &names, const ExtractOptions &options)
{
    std::error_code ec;
    const auto st = fs::symlink_status(from, ec);
    if (ec) return std::unexpected(fileError("stat", pathToUtf8(from), ec));
    std::string real;
    for (const auto &level : levels) real += (real.empty() ? "" : "/") + level;
    if (fs::is_directory(st)) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        if (ec) return std::unexpected(fileError("list", pathToUtf8(from), ec));
        std::sort(entries.begin(), entries.end());
        if (!levels.empty())
            if (auto made = makeLevels(dest, names.store(levels)); !made) return made;
        for (const auto &entry : entries) {
            const std::string name = pathToUtf8(entry.filename());
            // The working folder may be made inside the folder being copied.
            if (isWorkDirName(name)) continue;
            levels.push_back(name);
            auto copied = copyLevel(entry, levels, dest, names, options);
            levels.pop_back();
            if (!copied) return copied;
        }
        return {};
    }
    if (!fs::is_regular_file(st)) {
        if (options.notWritten) options.notWritten(real, fs::is_symlink(st) ? "symbolic link" : "entry of another kind");
        return {};
    }
    const std::string stored = names.store(levels);
    const std::size_t lastCut = stored.rfind('/');
    if (auto made = makeLevels(dest, lastCut == std::string::npos ? std::string_view()
                                                                  : std::string_view(stored).substr(0, lastCut));
        !made)
        return made;
    const auto size = fs::file_size(from, ec);
    if (auto room = checkFreeSpace(options, dest, ec ? 0 : size); !room) return room;
    const std::string target = joinPath(dest, stored, nativePathStyle());
    if (!fs::copy_file(from, pathFromUtf8(target), fs::copy_options::overwrite_existing, ec))
        return std::unexpected(fileError("copy", pathToUtf8(from), ec ? ec : std::make_error_code(std::errc::io_error)));
    return {};
}

} // namespace

Result<void> copyInput(const std::string &source, const std::string &destPath, const ExtractOptions &options)
{
    if (auto r = makeDirectories(destPath, kDirPerms); !r) return r;
    const std::string dest = cleanPath(destPath, nativePathStyle());
    StoredNames ownNames;
    StoredNames &names = options.names ? *options.names : ownNames;
    const fs::path from = pathFromUtf8(source);
    std::error_code ec;
    std::vector<std::string> levels;
    // One file lands under its own name; a folder's contents land at the top.
    if (!fs::is_directory(fs::status(from, ec))) levels.push_back(pathToUtf8(from.filename()));
    return copyLevel(from, levels, dest, names, options);
}

} // namespace yantu
