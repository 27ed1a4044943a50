/*
 * Gives the command line and environment variables as UTF-8 strings, converting from UTF-16 on
 * Windows and copying the bytes unchanged elsewhere.
 */
#include "cli/console.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "core/utf16.h"
#endif

namespace yantu::cli {

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    // wide is null when the split fails: the list then stays empty, and LocalFree accepts null.
    for (int i = 1; wide && i < count; ++i)
        args.push_back(utf8FromUtf16(wide[i]));
    LocalFree(wide);
    return args;
#else
    // With argc 0 there is no program name to skip, and the range is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

std::optional<std::string> environmentVariable(const std::string& name)
{
#ifdef _WIN32
    const wchar_t* v = _wgetenv(utf16FromUtf8(name).c_str());
    if (!v)
        return std::nullopt;
    return utf8FromUtf16(v);
#else
    const char* v = std::getenv(name.c_str());
    if (!v)
        return std::nullopt;
    return std::string(v);
#endif
}

void useUtf8Console()
{
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
}

} // namespace yantu::cli
