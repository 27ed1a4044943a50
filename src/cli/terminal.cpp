#include "cli/terminal.h"

#include <csignal>
#include <cstdio>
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
    std::cerr << prompt << std::flush;
    SetConsoleMode(in, (mode | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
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
    SetConsoleMode(in, mode);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r'))
        wide.pop_back();
    std::string line = utf8FromUtf16(wide);
#else
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    termios old{};
    if (tcgetattr(STDIN_FILENO, &old) != 0) return std::nullopt;
    std::cerr << prompt << std::flush;
    termios noEcho = old;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho);
    std::string line;
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
#endif
    std::cerr << "\n";
    if (!ok) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void onInterrupt(void (*handler)(int)) { std::signal(SIGINT, handler); }

} // namespace yantu::cli
