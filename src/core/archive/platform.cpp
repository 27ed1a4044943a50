#include "core/archive/platform.h"

#include <cstdlib>
#include <system_error>

#include "core/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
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
