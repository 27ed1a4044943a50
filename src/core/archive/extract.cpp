#include "core/archive/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/archive/gzip.h"
#include "core/paths.h"

namespace yantu {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkSize = 256 * 1024;
constexpr fs::perms kDirPerms = static_cast<fs::perms>(0755);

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
// umask takes away, as mkdir does). An existing directory is accepted.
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

// The entry's place under `dest`, or nothing when its name climbs out of it. A
// leading separator does not make the name absolute.
std::optional<std::string> targetPathOf(const std::string& dest, std::string_view name)
{
    const PathStyle style = nativePathStyle();
    while (!name.empty() && isSeparator(name.front(), style))
        name.remove_prefix(1);
    const std::string rel = cleanPath(name, style);
    if (volumeNameLength(rel, style) > 0)
        return std::nullopt;
    if (rel == ".." || (rel.size() > 2 && rel.starts_with("..") && isSeparator(rel[2], style)))
        return std::nullopt;
    if (rel == ".")
        return dest;
    return joinPath(dest, rel, style);
}

Result<void> writeRegularFile(archive* a, const Feed& feed, const std::string& target)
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
    // A short write surfaces here at the latest; a closing failure is not
    // allowed to pass for success.
    if (std::fflush(out.get()) != 0)
        return std::unexpected(fileErrorFromErrno("write", target));
    return {};
}

} // namespace

Result<void> extractTarGz(const std::string& path, const std::string& destPath)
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
#ifdef _WIN32
    // Plain tar names carry no charset and the archives we read are written with
    // UTF-8 names; without this Windows reads each byte as one character. (Other
    // systems take the name's bytes as they are, which is the same UTF-8.)
    archive_read_set_format_option(tar.get(), "tar", "hdrcharset", "UTF-8");
#endif
    // Empty input is an archive without entries, not an unknown format.
    archive_read_support_format_empty(tar.get());
    if (archive_read_open(tar.get(), &feed, nullptr, feedRead, nullptr) != ARCHIVE_OK)
        return std::unexpected(archiveError(tar.get(), feed));

    if (auto r = makeDirectories(destPath, kDirPerms); !r)
        return r;
    const std::string dest = cleanPath(destPath, nativePathStyle());

    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(tar.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        // A warning is a name the locale cannot show; the raw name is still there.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return std::unexpected(archiveError(tar.get(), feed));

#ifdef _WIN32
        // Path texts are UTF-8 here; the narrow name would be in the ANSI code page.
        const char* rawName = archive_entry_pathname_utf8(entry);
        if (!rawName)
            rawName = archive_entry_pathname(entry);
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
        if (!regular && !directory)
            continue; // links, devices, FIFOs: never written, data skipped with the next header

        auto target = targetPathOf(dest, name);
        if (!target)
            return fail("refusing archive entry \"" + name + "\": it lies outside " + dest);

        if (directory) {
            auto mode = static_cast<fs::perms>(archive_entry_perm(entry) & 0777);
            if (auto made = makeDirectories(*target, mode); !made)
                return made;
            continue;
        }
        if (auto made = makeDirectories(dirPath(*target, nativePathStyle()), kDirPerms); !made)
            return made;
        if (auto written = writeRegularFile(tar.get(), feed, *target); !written)
            return written;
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
