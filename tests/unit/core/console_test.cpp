// The CLI's view of the process: arguments and environment in UTF-8 whatever
// the platform's own encoding (on Windows the narrow forms are in the ANSI code
// page, where "é" or "日本語" cannot be held).
#include <gtest/gtest.h>

#include "cli/console.h"
#include "support/environment.h"

#ifdef _WIN32
#include "core/utf16.h"
#endif

namespace yantu::cli {
namespace {

TEST(Console, EnvironmentIsReadAsUtf8)
{
    const std::string password = "mot-de-passe-été-日本語-\xF0\x9F\x94\x91"; // U+1F511: a surrogate pair in UTF-16
    test::ScopedEnvironment set("YANTU_CONSOLE_TEST", password);
    EXPECT_EQ(environmentVariable("YANTU_CONSOLE_TEST"), password);
    test::ScopedEnvironment unset("YANTU_CONSOLE_TEST", std::nullopt);
    EXPECT_EQ(environmentVariable("YANTU_CONSOLE_TEST"), std::nullopt);
}

TEST(Console, ArgumentsAreTheProgramsOwn)
{
    // The program's real command line (on Windows read from the wide form):
    // whatever the test runner passed, minus the program name.
    char program[] = "prog";
    char first[] = "--gtest_color=no";
    char* argv[] = {program, first, nullptr};
    auto args = commandLineArguments(2, argv);
#ifdef _WIN32
    ASSERT_FALSE(args.empty()); // the runner passes at least the test filter
    for (const auto& a : args)
        EXPECT_NE(a, "prog");
#else
    EXPECT_EQ(args, (std::vector<std::string>{"--gtest_color=no"}));
#endif
}

#ifdef _WIN32
TEST(Console, Utf16ConversionsRoundTrip)
{
    const std::wstring wide = L"Envoy\u00e9s/\u65e5\u672c\u8a9e/\U0001F511";
    const std::string utf8 = "Envoyés/日本語/\xF0\x9F\x94\x91";
    EXPECT_EQ(utf8FromUtf16(wide), utf8);
    EXPECT_EQ(utf16FromUtf8(utf8), wide);
    EXPECT_EQ(utf8FromUtf16(L""), "");
    // A lone surrogate is no character: it becomes U+FFFD, never dropped silently.
    EXPECT_EQ(utf8FromUtf16(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}
#endif

} // namespace
} // namespace yantu::cli
