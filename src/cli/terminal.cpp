#include "cli/terminal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "core/utf16.h"
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace yantu::cli {

namespace {

// Shared with the interrupt handler, which may run at any moment (on Windows on
// a thread of its own): plain words and atomics only.
CancellationToken* interruptToken = nullptr;
std::atomic<int> interruptCount{0};
std::atomic<bool> echoIsOff{false};
#ifdef _WIN32
HANDLE echoHandle = nullptr;
DWORD echoMode = 0;
#else
termios echoTermios{};
#endif

void restoreEcho()
{
    if (!echoIsOff.exchange(false)) return;
#ifdef _WIN32
    SetConsoleMode(echoHandle, echoMode);
#else
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &echoTermios);
#endif
}

// Async-signal-safe: an atomic store, tcsetattr, write and _Exit only.
void interrupted()
{
    if (echoIsOff.load()) {
        restoreEcho();
#ifndef _WIN32
        (void)!write(STDERR_FILENO, "\n", 1);
#endif
        std::_Exit(130);
    }
    // The second interrupt, or one after the run was cancelled some other way,
    // ends the program now: nothing the run still waits for is worth more.
    if (interruptCount.fetch_add(1) > 0 || interruptToken == nullptr || interruptToken->fired()) std::_Exit(130);
    interruptToken->fire();
}

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD)
{
    interrupted();
    return TRUE;
}
#else
void onSignal(int) { interrupted(); }
#endif

} // namespace

bool stdoutIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

std::optional<std::string> readSecretFromTerminal(const std::string& prompt)
{
#ifdef _WIN32
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) return std::nullopt;
    // Echo goes off before the prompt shows, so no key typed after it is echoed.
    echoHandle = in;
    echoMode = mode;
    echoIsOff = true;
    SetConsoleMode(in, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::cerr << prompt << std::flush;
    // The wide read: the narrow one gives the console's code page, not UTF-8.
    std::wstring wide;
    bool ok = false;
    for (;;) {
        wchar_t buf[256];
        DWORD got = 0;
        if (!ReadConsoleW(in, buf, 256, &got, nullptr) || got == 0)
            break;
        wide.append(buf, got);
        if (wide.back() == L'\n') {
            ok = true;
            break;
        }
    }
    restoreEcho();
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r'))
        wide.pop_back();
    std::string line = utf8FromUtf16(wide);
#else
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    termios old{};
    if (tcgetattr(STDIN_FILENO, &old) != 0) return std::nullopt;
    // Echo goes off before the prompt shows, so no key typed after it is echoed.
    termios noEcho = old;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echoTermios = old;
    echoIsOff = true;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho);
    std::cerr << prompt << std::flush;
    std::string line;
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    restoreEcho();
#endif
    std::cerr << "\n";
    if (!ok) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void handleInterrupts(CancellationToken* token)
{
    interruptToken = token;
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

} // namespace yantu::cli
