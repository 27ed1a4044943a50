#pragma once
// Failures are values: an Error carries the exact text the user sees and, when it
// wraps another failure, that cause. Nothing is thrown across module boundaries.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace yantu {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : m_text(std::move(text)) {}

    // prefix + cause's text, keeping the cause reachable (as Go's %w does).
    static Error wrap(const std::string& prefix, const Error& cause)
    {
        Error e(prefix + cause.m_text);
        e.m_cause = std::make_shared<const Error>(cause);
        return e;
    }

    const std::string& message() const { return m_text; }
    const Error* cause() const { return m_cause.get(); }

private:
    std::string m_text;
    std::shared_ptr<const Error> m_cause;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

} // namespace yantu
