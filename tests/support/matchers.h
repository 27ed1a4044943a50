#pragma once
// A whole-text regular expression match that means the same on every platform:
// GoogleTest's own MatchesRegex is POSIX on Linux but a much smaller dialect on
// Windows (no classes, counts or alternatives).
#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace yantu::test {

MATCHER_P(FullyMatches, pattern, "matches the regular expression " + std::string(pattern))
{
    return std::regex_match(std::string(arg), std::regex(pattern));
}

} // namespace yantu::test
