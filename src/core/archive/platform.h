#pragma once
// The few operating-system calls of the working folder and of the archives
// written as new files, kept in one file so the rest stays portable.
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/error.h"

namespace yantu::fsplatform {

// Creates the directory `path`, which must not exist yet (not even as a link),
// readable and writable by its owner only. Fails with the system's error.
Result<void> createPrivateDirectory(const std::string &path);

std::uint64_t currentProcessId();

// Whether a process with this id is running now. When in doubt (no right to
// ask), it is taken as running, so its folder is left alone.
bool processRunning(std::uint64_t pid);

// Whether `path` itself (never what a link there points to) is owned by the
// user running this process. Always true on Windows, where a user's folders
// already keep others out.
bool ownedByCurrentUser(const std::string &path);

// This user's folder for the program's own state: %LOCALAPPDATA%\yantu-import on
// Windows, $XDG_STATE_HOME/yantu-import (else ~/.local/state/yantu-import)
// elsewhere. Empty when the environment names none.
std::string stateDirectory();

// Creates the file `path`, which must not exist yet (not even as a link, which
// is never followed), readable and writable by its owner only, open for
// writing in binary mode. Fails with the system's error.
Result<std::FILE *> createNewFile(const std::string &path);

// Writes what the C library still holds and asks the system to put the file
// on disk, so a full disk shows here and not after the file was renamed.
Result<void> flushToDisk(std::FILE *file, const std::string &path);

// Gives the complete file `from` its final name `to` in the same folder. With
// `replace` an existing `to` is replaced (a link there is replaced, never
// followed); without it an existing `to` is an error and stays as it was.
Result<void> moveIntoPlace(const std::string &from, const std::string &to, bool replace);

// fseek and ftell past 2 GiB, on every platform. seekFile: whether it moved;
// tellFile: -1 on failure.
bool seekFile(std::FILE *file, std::int64_t offset, int whence);
std::int64_t tellFile(std::FILE *file);

} // namespace yantu::fsplatform
