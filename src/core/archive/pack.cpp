/*
 * Packs a sequence of entries into a gzip-compressed tar and puts whole files in place under their
 * final names. Content goes first into a randomly named file in the target's own folder, which is
 * flushed, closed and then moved to the requested path. The tar writer is one producer for that
 * sequence; a caller may hand in another that fills an open file. Failures are reworded to name
 * the requested path, not the temporary one.
 */
#include "core/archive/pack.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "core/archive/platform.h"
#include "core/paths.h"

namespace yantu {

namespace fs = std::filesystem;

namespace {

Error cannotWrite(const std::string& path, const std::string& why)
{
    return Error("cannot write " + path + ": " + why);
}

// A name beside `path` that no one else picks: the file is renamed from it.
std::string temporaryName(const std::string& path)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    std::string tag;
    // Each pass uses the low 8 bits of one draw as two hex digits, low half first: a draw ending
    // in 0xa7 adds "7a". Four passes give an 8-digit tag.
    for (int i = 0; i < 4; ++i) {
        const unsigned int r = random();
        tag += kHex[r & 15];
        tag += kHex[(r >> 4) & 15];
    }
    // Staying in the target's folder keeps the later move within one directory. For "out.tgz" the
    // name has the form ".out.tgz.7a01c4e9.part".
    return joinPath(dirPath(path, nativePathStyle()), "." + baseName(path, nativePathStyle()) + "." + tag + ".part",
                    nativePathStyle());
}

// What is at `path` now: nothing, or a regular file when it may be replaced.
Result<void> checkTarget(const std::string& path, bool replace)
{
    if (path.empty()) return fail("no file name given");
    std::error_code ec;
    // The link itself is examined, not what it points to; otherwise the symlink case below could
    // not be reached.
    const fs::file_status st = fs::symlink_status(pathFromUtf8(path), ec);
    // A missing path may also set `ec`, yet it is the normal case for a new file, so only other
    // failures end here.
    if (ec && st.type() != fs::file_type::not_found) return std::unexpected(cannotWrite(path, ec.message()));
    switch (st.type()) {
    case fs::file_type::not_found: return {};
    case fs::file_type::symlink: return std::unexpected(cannotWrite(path, "it is a symbolic link, which is never followed"));
    case fs::file_type::regular:
        if (replace) return {};
        return std::unexpected(cannotWrite(path, "the file exists already; name a new file"));
    default: return std::unexpected(cannotWrite(path, "it exists already and is not a file"));
    }
}

// The reason alone of a file-system error ("create /x/y: Permission denied").
std::string reasonOf(const Error& err)
{
    const std::string& text = err.message();
    // The last ": " counts, so a path that contains one is still cut off whole. Text without a
    // separator, such as a bare strerror message, comes back unchanged.
    const std::size_t colon = text.rfind(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

struct Output {
    std::FILE* file;
};

la_ssize_t writeBlock(archive* a, void* data, const void* buffer, std::size_t length)
{
    auto* out = static_cast<Output*>(data);
    if (std::fwrite(buffer, 1, length, out->file) != length) {
        // The reason is stored in the archive, where `failed` in writeEntries picks it up after
        // libarchive sees the -1.
        archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The archive into the open file; the file stays open.
Result<void> writeEntries(std::FILE* file, const std::function<std::optional<PackedEntry>()>& next)
{
    std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
    if (!a) return fail("not enough memory");
    auto failed = [&a] {
        const char* text = archive_error_string(a.get());
        return fail(text ? text : "unknown archive error");
    };
    Output out{file};
    // With a last block size of 1 the final block goes out at its real length, without zero
    // padding after the gzip stream.
    if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a.get(), &out, nullptr, writeBlock, nullptr) != ARCHIVE_OK)
        return failed();
    while (std::optional<PackedEntry> e = next()) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        if (!entry) return fail("not enough memory");
#ifdef _WIN32
        archive_entry_set_pathname_utf8(entry.get(), e->name.c_str());
#else
        // The bytes as they are: in a locale that is not UTF-8 libarchive then
        // stores them unconverted (hdrcharset=BINARY, with a warning), where
        // the UTF-8 form would fail.
        archive_entry_copy_pathname(entry.get(), e->name.c_str());
#endif
        archive_entry_set_filetype(entry.get(), e->directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry.get(), e->directory ? 0700 : 0600);
        archive_entry_set_size(entry.get(), e->directory ? 0 : static_cast<la_int64_t>(e->bytes.size()));
        // ARCHIVE_WARN lies below ARCHIVE_OK but above the failure codes, so an entry stored with
        // a warning, like the unconverted names above, is kept.
        if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) return failed();
        if (!e->directory && !e->bytes.empty() &&
            archive_write_data(a.get(), e->bytes.data(), e->bytes.size()) != static_cast<la_ssize_t>(e->bytes.size()))
            return failed();
    }
    // Closing writes the end of the tar and of the gzip stream.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return failed();
    return {};
}

} // namespace

// Creating and removing a probe shows early whether the folder accepts new files, without touching
// the target. The answer holds only for that moment, so writeWholeFile checks again.
Result<void> checkNewFile(const std::string& path, bool replace)
{
    if (auto target = checkTarget(path, replace); !target) return target;
    const std::string probe = temporaryName(path);
    auto made = fsplatform::createNewFile(probe);
    if (!made) return std::unexpected(cannotWrite(path, reasonOf(made.error())));
    std::fclose(*made);
    std::error_code ec;
    fs::remove(pathFromUtf8(probe), ec);
    return {};
}

Result<void> writeTarGz(const std::string& path, bool replace, const std::function<std::optional<PackedEntry>()>& next)
{
    return writeWholeFile(path, replace, [&next](std::FILE* file) { return writeEntries(file, next); });
}

// `write` must leave the file open, since it is flushed and closed here.
Result<void> writeWholeFile(const std::string& path, bool replace, const std::function<Result<void>(std::FILE*)>& write)
{
    if (auto target = checkTarget(path, replace); !target) return target;
    const std::string temporary = temporaryName(path);
    auto made = fsplatform::createNewFile(temporary);
    if (!made) return std::unexpected(cannotWrite(path, reasonOf(made.error())));
    std::FILE* file = *made;
    Result<void> written = write(file);
    if (written) written = fsplatform::flushToDisk(file, temporary);
    // The file is closed even after a failed write, and errno is saved at once before later calls
    // can change it.
    const int closeErrno = std::fclose(file) == 0 ? 0 : errno;
    // An earlier failure takes precedence over one from closing.
    if (written && closeErrno != 0) written = fail(std::strerror(closeErrno));
    if (written) written = fsplatform::moveIntoPlace(temporary, path, replace);
    if (!written) {
        std::error_code ec;
        // A failed removal is ignored so that the caller gets the error that stopped the write.
        fs::remove(pathFromUtf8(temporary), ec);
        return std::unexpected(cannotWrite(path, reasonOf(written.error())));
    }
    return {};
}

} // namespace yantu
