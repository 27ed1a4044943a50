#pragma once
// The values the user supplied, shared by the event thread, the import run and the
// sign-in listener. Each text is written and read whole, so a reader never sees
// half of an update.
#include <atomic>
#include <mutex>
#include <string>

#include "core/access_token.h"
#include "core/mode.h"

namespace yantu {

class SharedText {
public:
    std::string get() const
    {
        std::lock_guard lock(m_mu);
        return m_value;
    }
    void set(std::string value)
    {
        std::lock_guard lock(m_mu);
        m_value = std::move(value);
    }

private:
    mutable std::mutex m_mu;
    std::string m_value;
};

// The sign-in behind an OAuth password entry, kept in memory for this process only.
class SharedTokenSource {
public:
    AccessTokenSourcePtr get() const
    {
        std::lock_guard lock(m_mu);
        return m_value;
    }
    void set(AccessTokenSourcePtr value)
    {
        std::lock_guard lock(m_mu);
        m_value = std::move(value);
    }
    // The source when it belongs to this password (the token its sign-in gave),
    // else nothing: a token typed or pasted in is used as it is.
    AccessTokenSourcePtr forPassword(const std::string& password) const
    {
        std::lock_guard lock(m_mu);
        return m_value && !password.empty() && m_value->signedInWith() == password ? m_value : nullptr;
    }

private:
    mutable std::mutex m_mu;
    AccessTokenSourcePtr m_value;
};

// The IMAP port over implicit TLS: what an empty port stands for.
inline constexpr const char* defaultImapPort = "993";

struct ImportSettings {
    SharedText path;          // the chosen archive, native separators
    SharedText serverAddress; // trimmed by the window; an empty port stands for defaultImapPort
    SharedText serverPort;
    SharedText username;
    SharedText password; // a password or an OAuth access token
    SharedText imapVirtroot;
    std::atomic<AuthMode> authMode{AuthModePlain};
    SharedTokenSource tokens; // set by a Gmail or Outlook sign-in
    // Each message keeps its own date on the server (else the import time).
    std::atomic<bool> keepDates{true};
    // Messages deleted in the mail program are imported too.
    std::atomic<bool> includeDeleted{false};
    // A Gmail export (Google Takeout): a copy of each message in the folder of
    // every one of its labels, instead of one folder per message.
    std::atomic<bool> copyPerLabel{false};
};

// The process-wide instance.
ImportSettings& importSettings();

} // namespace yantu
