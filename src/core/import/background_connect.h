#pragma once
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/import/run.h"
#include "core/progress.h"

namespace yantu {

// The status line while the session waits to try again.
std::string waitText(const imap::RetryWait& w);

// The IMAP session opened while the archive is unpacked and surveyed: on a
// distant server its round trips (TCP, TLS, greeting, sign-in, the list of
// what is there) overlap the unpacking instead of following it. Its reports
// still come after the survey's: a retry notice on the way is held until
// open() lets them through.
class BackgroundConnect {
public:
    BackgroundConnect() = default;
    BackgroundConnect(const BackgroundConnect&) = delete;
    BackgroundConnect& operator=(const BackgroundConnect&) = delete;
    // Left by an exception: not waited for to the end of its time-outs.
    ~BackgroundConnect() { giveUp(); }

    void start(const RunSettings& settings, imap::Environment env, std::size_t pipeline,
               const CancellationTokenPtr& runCancel, const ProgressCallback& cb)
    {
        m_cancel = std::make_shared<CancellationToken>(env.cancel ? env.cancel : runCancel);
        env.cancel = m_cancel;
        if (!env.waiting)
            env.waiting = [gate = m_gate, cb](const imap::RetryWait& w) {
                Report notice{ReportKind::Progress, waitText(w)};
                notice.wait = w.wait;
                std::lock_guard lock(gate->mutex);
                if (gate->open)
                    cb(notice);
                else
                    gate->held = std::move(notice);
            };
        m_session = std::async(std::launch::async, [connect = settings.connect, env = std::move(env), pipeline,
                                                    folder = settings.imapVirtroot] {
            auto session = connectImap(connect, env, pipeline);
            if (session && session->noteExisting) session->noteExisting(folder);
            return session;
        });
    }

    bool started() const { return m_session.valid(); }

    // The session, once opened; the notice held meanwhile goes out first.
    Result<ImportSession> take(const ProgressCallback& cb)
    {
        {
            std::lock_guard lock(m_gate->mutex);
            m_gate->open = true;
            if (m_gate->held) cb(*m_gate->held);
        }
        return m_session.get();
    }

    // The archive gave nothing to import, or the run was cancelled: the session
    // being opened is given up (no LOGOUT: nothing was done in it).
    void giveUp() noexcept
    {
        if (!m_session.valid()) return;
        m_cancel->fire();
        try {
            (void)m_session.get();
        } catch (...) {
            // Whatever went wrong there no longer matters.
        }
    }

private:
    struct Gate {
        std::mutex mutex;
        bool open = false;          // the survey is over: retry notices go out as they come
        std::optional<Report> held; // the last one before
    };
    std::future<Result<ImportSession>> m_session;
    CancellationTokenPtr m_cancel;
    const std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
};

} // namespace yantu
