#pragma once
// Whether an import run must stop, decided on each outcome's facts, and why.
#include <string>

#include "core/access_token.h"
#include "core/error.h"
#include "core/progress.h"

namespace yantu {

// Why the run takes nothing more, once it does: the reason and the failure behind it.
struct Stop {
    StopReason reason = StopReason::None;
    Error why;
    int inARow = 0; // RefusedInARow: how many

    explicit operator bool() const { return reason != StopReason::None; }
};

// Whether each outcome stops the run, and why: the first stop holds.
class StopPolicy {
public:
    // The same refusal this many times in a row means the mailbox takes nothing
    // more (a full mailbox without [OVERQUOTA]): the run stops instead of trying
    // every remaining message.
    static constexpr int kSameRefusalsToStop = 10;

    const Stop& stop() const { return m_stop; }
    bool stopped() const { return static_cast<bool>(m_stop); }

    void stored() { m_sameRefusals = 0; }

    // The server refused a message.
    void refused(const Error& why)
    {
        if (why.code() == "OVERQUOTA") return stopFor(StopReason::MailboxFull, why);
        if (!mayMeanFull(why)) return;
        const std::string key = refusalKey(why);
        m_sameRefusals = key == m_lastRefusal ? m_sameRefusals + 1 : 1;
        m_lastRefusal = key;
        if (m_sameRefusals >= kSameRefusalsToStop) {
            stopFor(StopReason::RefusedInARow, why);
            if (m_stop.reason == StopReason::RefusedInARow) m_stop.inARow = m_sameRefusals;
        }
    }

    // A message or mailbox could not be sent at all (see notSent), or the
    // sign-in expired.
    void notSent(const Error& e)
    {
        if (isSignInExpired(e)) return stopFor(StopReason::SignInExpired, e);
        if (e.is(ErrorKind::RetryLater)) return stopFor(StopReason::AllowanceSpent, e);
        if (e.is(ErrorScope::Connection)) return stopFor(StopReason::ConnectionLost, e);
        stopFor(StopReason::ServerUnavailable, e);
    }

private:
    void stopFor(StopReason reason, const Error& why)
    {
        if (!m_stop) m_stop = Stop{reason, why};
    }

    // Whether a refusal may mean that the account takes nothing more. Refusals
    // for the message's size do not (the next message may fit), nor do those of
    // one mailbox (missing, not writable): the next mailbox may be fine.
    static bool mayMeanFull(const Error& why)
    {
        if (why.is(ErrorScope::Mailbox)) return false;
        return why.code() != "LIMIT" && why.code() != "TOOBIG";
    }

    // What makes two refusals the same one: the facts, not the server's words
    // (which may carry a timing note or a message number).
    static std::string refusalKey(const Error& why)
    {
        return std::string(to_string(why.kind())) + '\x1f' + std::string(to_string(why.scope())) + '\x1f' +
               why.code();
    }

    Stop m_stop;
    std::string m_lastRefusal;
    int m_sameRefusals = 0;
};

} // namespace yantu
