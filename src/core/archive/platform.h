#pragma once
// The few operating-system calls of the working folder, kept in one file so the
// rest stays portable.
#include <cstdint>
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

} // namespace yantu::fsplatform
