/*
 * Limits diagnostic lines by counting them in a window that opens with a line, not on a fixed
 * grid.
 */
#include "core/imap/diagnostic_lines.h"

namespace yantu::imap {

DiagnosticLines::DiagnosticLines(Clock clock)
    : m_clock(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); })
{
}

std::optional<std::string> DiagnosticLines::admit(std::string_view text)
{
    const auto now = m_clock();
    if (now - m_windowStart >= kWindow) {
        m_windowStart = now;
        m_inWindow = 0;
    }
    if (++m_inWindow > kPerWindow + 1) return std::nullopt;
    if (m_inWindow == kPerWindow + 1) return std::string("too many diagnostics: the next ones are not shown");
    return std::string(text);
}

} // namespace yantu::imap
