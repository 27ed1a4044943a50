#pragma once
// The client's own diagnostic lines ("imap/client <date> <time> ..."), rate
// limited: a hostile or broken server must not fill the disk with them.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace yantu::imap {

class DiagnosticLines {
public:
    static constexpr int kPerWindow = 10;
    static constexpr std::chrono::seconds kWindow{10};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit DiagnosticLines(Clock clock = {});

    // The line to write for `text` now, or nothing when this window's lines are
    // spent: the first line past the limit says so once, the rest are dropped.
    std::optional<std::string> admit(std::string_view text);

private:
    Clock m_clock;
    std::chrono::steady_clock::time_point m_windowStart{};
    int m_inWindow = 0;
};

} // namespace yantu::imap
