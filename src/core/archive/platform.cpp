#include "core/archive/platform.h"

#include <cstdlib>
#include <system_error>

#include "core/paths.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace yantu::fsplatform {

Result<void> createPrivateDirectory(const std::string &path)
{
#ifdef _WIN32
    // A new folder in a user's own folder or temporary folder inherits that
    // folder's access list, which already keeps other users out.
    if (!CreateDirectoryW(pathFromUtf8(path).c_str(), nullptr))
        return std::unexpected(
            fileError("mkdir", path, std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    return {};
#else
    // mkdir never follows a link in the last element and fails if anything is there.
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(fileErrorFromErrno("mkdir", path));
    return {};
#endif
}

std::uint64_t currentProcessId()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

bool processRunning(std::uint64_t pid)
{
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
#else
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

bool ownedByCurrentUser(const std::string &path)
{
#ifdef _WIN32
    (void)path;
    return true;
#else
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
#endif
}

std::string stateDirectory()
{
#ifdef _WIN32
    const wchar_t *base = _wgetenv(L"LOCALAPPDATA");
    if (!base || !*base) return {};
    return joinPath(pathToUtf8(std::filesystem::path(base)), "yantu-import", PathStyle::Windows);
#else
    // Only an absolute path counts, as the XDG rules say.
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return joinPath(state, "yantu-import", PathStyle::Posix);
    const char *home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    return joinPath(home, ".local/state/yantu-import", PathStyle::Posix);
#endif
}

} // namespace yantu::fsplatform

namespace yantu::fsplatform {

Result<std::FILE *> createNewFile(const std::string &path)
{
#ifdef _WIN32
    // _O_EXCL with _O_CREAT fails on anything already there, a link included.
    const int fd = _wopen(pathFromUtf8(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) return std::unexpected(fileErrorFromErrno("create", path));
    std::FILE *file = _fdopen(fd, "wb");
    if (!file) {
        const Error err = fileErrorFromErrno("create", path);
        _close(fd);
        return std::unexpected(err);
    }
    return file;
#else
    // O_EXCL with O_CREAT fails on anything already there, a link included.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fileErrorFromErrno("create", path));
    std::FILE *file = ::fdopen(fd, "wb");
    if (!file) {
        const Error err = fileErrorFromErrno("create", path);
        ::close(fd);
        return std::unexpected(err);
    }
    return file;
#endif
}

Result<void> flushToDisk(std::FILE *file, const std::string &path)
{
    if (std::fflush(file) != 0) return std::unexpected(fileErrorFromErrno("write", path));
#ifdef _WIN32
    if (_commit(_fileno(file)) != 0) return std::unexpected(fileErrorFromErrno("write", path));
#else
    if (::fsync(::fileno(file)) != 0) return std::unexpected(fileErrorFromErrno("write", path));
#endif
    return {};
}

Result<void> moveIntoPlace(const std::string &from, const std::string &to, bool replace)
{
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
    if (!MoveFileExW(pathFromUtf8(from).c_str(), pathFromUtf8(to).c_str(),
                     (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(
            fileError("rename", to, std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    return {};
#else
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(fileErrorFromErrno("rename", to));
        return {};
    }
    // A hard link fails when anything is at `to`, with no moment in between
    // where another file could be replaced.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
        return std::unexpected(fileErrorFromErrno("rename", to));
    // A file system without hard links (FAT, some network shares): looked at just before.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return std::unexpected(fileErrorFromErrno("rename", to));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(fileErrorFromErrno("rename", to));
    return {};
#endif
}

bool seekFile(std::FILE *file, std::int64_t offset, int whence)
{
#ifdef _WIN32
    return _fseeki64(file, offset, whence) == 0;
#else
    return ::fseeko(file, static_cast<off_t>(offset), whence) == 0;
#endif
}

std::int64_t tellFile(std::FILE *file)
{
#ifdef _WIN32
    return _ftelli64(file);
#else
    return static_cast<std::int64_t>(::ftello(file));
#endif
}

} // namespace yantu::fsplatform
