#pragma once
// The run's figures in French, from the counts every report carries: the bar's
// text (done of the total, the share), one line while it runs (imported, already
// there, refused, the mailbox, the rate, the time left, a server's wait counted
// down) and, after its last report, what was stored and what running it again does.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/progress.h"

namespace yantu::app {

class RunFigures {
public:
    using Clock = std::chrono::steady_clock;
    explicit RunFigures(Clock::time_point start = Clock::now()) : m_start(start) {}

    void add(const Report& r, Clock::time_point now = Clock::now());

    // One line while the run goes on.
    QString progressLine(Clock::time_point now = Clock::now()) const;
    // Once the messages are counted: "1 234 / 5 000 messages (24 %)", and the
    // share done in thousandths; nothing before.
    QString barText() const;
    std::optional<int> permille() const;
    // A few sentences once the last report came; empty before.
    QString summary(Clock::time_point now = Clock::now()) const;
    // The last report's account of the run, per mailbox; null before.
    const std::shared_ptr<const RunSummary>& account() const { return m_account; }

    // What the run was started with, for the report's head.
    struct Setting {
        QString archive, server, user, folder, log;
    };
    // The whole report in French, as "Enregistrer le rapport" writes it: what
    // the run was started with, the summary, each mailbox's line, the files
    // left out. Empty before the last report.
    QString reportText(const Setting& setting, Clock::time_point now = Clock::now()) const;

private:
    Clock::time_point m_start;
    std::int64_t m_imported = 0;
    std::int64_t m_skipped = 0;
    std::int64_t m_refused = 0;
    std::int64_t m_deleted = 0;
    std::int64_t m_notTried = 0;
    std::int64_t m_handled = 0;
    std::optional<std::int64_t> m_total;
    // When the total came, and what was done then: the rate since is the time left's.
    Clock::time_point m_countedAt;
    std::int64_t m_handledWhenCounted = 0;
    // The end of a wait the server imposed, until the next report.
    std::optional<Clock::time_point> m_waitEnd;
    QString m_mailbox;
    bool m_final = false;
    ReportKind m_finalKind = ReportKind::Finished;
    Clock::time_point m_end;
    std::shared_ptr<const RunSummary> m_account;
};

// The columns of a mailbox's line in the window's summary table, and the cells
// of one mailbox: its name, then its counts.
QStringList mailboxColumns();
QStringList mailboxCells(const MailboxTally& t);

// "2 min 13 s", "45 s", "1 h 02 min".
QString frenchDuration(std::chrono::seconds s);
// An estimate, rounded up: "environ 3 min restantes", "environ 1 h 05 min restantes",
// "moins d'une minute restante".
QString frenchTimeLeft(std::chrono::seconds s);

} // namespace yantu::app
