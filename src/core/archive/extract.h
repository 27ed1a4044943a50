#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace yantu {

class StoredNames;

struct ExtractOptions {
    // Bytes free for this process on the file system of a folder; empty: asked of
    // the system. A failing probe skips the check.
    std::function<Result<std::uintmax_t>(const std::string &dir)> freeSpace;
    // Room that must stay free beyond each file written.
    std::uintmax_t spareBytes = 32u << 20;
    // Receives the stored name of every level written (see StoredNames).
    StoredNames *names = nullptr;
    // Told of each entry passed over because it is not a regular file or a
    // directory: its name in the archive and its kind ("symbolic link", ...).
    std::function<void(const std::string &name, const char *kind)> notWritten;
    // A file already in the destination (an earlier part of the same export
    // wrote it) is continued rather than replaced: an export split into parts
    // may carry one large file in pieces. A file met twice in one archive is
    // still replaced, as tar does.
    bool continueEarlierParts = false;
};

// Where the reading of an archive stopped because its bytes are damaged (cut
// short, corrupted): everything written whole before it stays usable.
struct ArchiveDamage {
    std::string error;     // the reader's own words
    std::string cutEntry;  // the file being written when it came ("/" between levels); empty: between files
    std::string cutStored; // that file's stored path below the destination
    std::string lastWhole; // the last file written whole before it; empty: none
    bool afterEnd = false; // every entry was read, but a checksum at the end did not match
};

struct ExtractOutcome {
    std::optional<ArchiveDamage> damage;
};

// What the input named by a path is, by its first bytes (never its name).
enum class InputKind { TarGz, Archive /* zip, or a tar not compressed */, Folder, OtherFile };
Result<InputKind> inputKind(const std::string &path);

// Unpacks the gzip-compressed tar archive at `path` into `destPath`, creating it
// if needed. Only regular files and directories are written, directories owner
// only; links, devices, FIFOs and other kinds are passed over. Entry names are
// split at "/" and each level stored under the name StoredNames gives it. An entry
// that would land outside `destPath`, or a file that would leave less than its
// size plus `spareBytes` free, ends the extraction with an error. Files already
// written stay; the caller owns the folder. The error is the failing operation's
// own text.
Result<void> extractTarGz(const std::string &path, const std::string &destPath, const ExtractOptions &options = {});

// The same for a .tar.gz, a .zip or an uncompressed tar, told apart by their
// first bytes; joined tar streams (`cat a.tgz b.tgz`) are read to their real end.
// Damage met while reading is no error: the files before it stay written, the
// file it cut keeps what was read, and the outcome says where it came. Errors
// are what the reading cannot start with and what cannot be written.
Result<ExtractOutcome> extractArchive(const std::string &path, const std::string &destPath,
                                      const ExtractOptions &options = {});

// Copies a folder's contents (or one file) into `destPath` by the same rules:
// stored names, free space, links and devices passed over and named. The
// source is only read.
Result<void> copyInput(const std::string &source, const std::string &destPath, const ExtractOptions &options = {});

} // namespace yantu
