/*
 * Gives the sign-in its socket error texts, its listening-socket option and its browser launch, in
 * one Windows and one POSIX version of the same functions. Both launches apply the same address
 * check before anything reaches the system. The error readers report what the last failed call
 * left behind, so they must run before another call on that thread replaces it.
 */
#include "core/oauth/platform.h"

#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include "core/utf16.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

// POSIX leaves this declaration to the program; the opener gets its environment through it.
extern char** environ;
#endif

namespace yantu::oauth::platform {

namespace {

bool isWebAddress(const std::string& url)
{
    return url.starts_with("https://") || url.starts_with("http://");
}

} // namespace

#ifdef _WIN32

std::string lastSocketErrorText() { return std::system_category().message(WSAGetLastError()); }

bool lastSocketErrorIsAddressInUse() { return WSAGetLastError() == WSAEADDRINUSE; }

void setExclusiveAddress(std::uintptr_t socket)
{
    // Has to be set before bind to take effect.
    BOOL yes = TRUE;
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

Result<void> openInSystemBrowser(const std::string& url)
{
    if (!isWebAddress(url)) {
        return fail("refusing to open an address that is not a web address");
    }
    const std::wstring wide = utf16FromUtf8(url);
    HINSTANCE h = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW reports success with a value above 32; the result is not a real handle.
    if (reinterpret_cast<INT_PTR>(h) <= 32) {
        return fail("cannot open the browser: " + std::system_category().message(static_cast<int>(GetLastError())));
    }
    return {};
}

#else

std::string lastSocketErrorText() { return std::generic_category().message(errno); }

bool lastSocketErrorIsAddressInUse() { return errno == EADDRINUSE; }

void setExclusiveAddress(std::uintptr_t socket)
{
    // SO_REUSEADDR lets a new listener bind while old connections linger, but
    // never beside a socket that is still listening.
    int yes = 1;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Result<void> openInSystemBrowser(const std::string& url)
{
    if (!isWebAddress(url)) {
        return fail("refusing to open an address that is not a web address");
    }
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // The URL is one argument of the opener, never a shell command line; the
    // opener's chatter stays off the terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv wants writable char pointers, so both texts get buffers of their own that outlive the
    // spawn call.
    std::string arg0 = opener;
    std::string arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not read. Zero means the opener
    // was started, not that a page was shown.
    if (rc != 0) {
        return fail(std::string("cannot run ") + opener + ": " + std::generic_category().message(rc));
    }
    // Some openers stay until the browser ends; reap it without waiting here.
    std::thread([pid] {
        // Without this wait a finished opener would stay a zombie while this process runs.
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return {};
}

#endif

} // namespace yantu::oauth::platform
