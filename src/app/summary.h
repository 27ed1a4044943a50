#pragma once
// The run's figures in French, from the counts every report carries: one line
// while it runs (imported, already there, refused, the mailbox, the rate) and,
// after its last report, what was stored and what running it again does.
#include <chrono>
#include <cstdint>

#include <QString>

#include "core/progress.h"

namespace yantu::app {

class RunFigures {
public:
    using Clock = std::chrono::steady_clock;
    explicit RunFigures(Clock::time_point start = Clock::now()) : m_start(start) {}

    void add(const Report& r);

    // One line while the run goes on.
    QString progressLine(Clock::time_point now = Clock::now()) const;
    // A few sentences once the last report came; empty before.
    QString summary(Clock::time_point now = Clock::now()) const;

private:
    Clock::time_point m_start;
    std::int64_t m_imported = 0;
    std::int64_t m_skipped = 0;
    std::int64_t m_refused = 0;
    std::int64_t m_notTried = 0;
    QString m_mailbox;
    bool m_final = false;
    ReportKind m_finalKind = ReportKind::Finished;
    Clock::time_point m_end;
};

// "2 min 13 s", "45 s", "1 h 02 min".
QString frenchDuration(std::chrono::seconds s);

} // namespace yantu::app
