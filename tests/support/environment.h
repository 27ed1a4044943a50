#pragma once
// Sets (or, with nullopt, removes) an environment variable for the life of the
// object, on every platform; the value is UTF-8.
#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include "core/utf16.h"
#endif

namespace yantu::test {

class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value) : m_name(std::move(name))
    {
        if (const char* old = std::getenv(m_name.c_str()))
            m_saved = old;
        set(value);
    }
    ~ScopedEnvironment() { set(m_saved); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void set(const std::optional<std::string>& value)
    {
#ifdef _WIN32
        // An empty value removes the variable.
        _wputenv_s(utf16FromUtf8(m_name).c_str(), value ? utf16FromUtf8(*value).c_str() : L"");
#else
        if (value)
            setenv(m_name.c_str(), value->c_str(), 1);
        else
            unsetenv(m_name.c_str());
#endif
    }
    std::string m_name;
    std::optional<std::string> m_saved;
};

} // namespace yantu::test
