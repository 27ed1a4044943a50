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

#include "app/advice.h"
#include "app/outcome.h"
#include "core/progress.h"

namespace yantu::app {

class RunFigures {
public:
    using Clock = std::chrono::steady_clock;
    explicit RunFigures(Clock::time_point start = Clock::now(), AdviceContext context = {})
        : m_start(start), m_context(std::move(context))
    {
    }

    void add(const Report& r, Clock::time_point now = Clock::now());

    // One line while the run goes on.
    QString progressLine(Clock::time_point now = Clock::now()) const;
    // Once the messages are counted: "1 234 / 5 000 messages (24 %)", and the
    // share done in thousandths; nothing before.
    QString barText() const;
    std::optional<int> permille() const;
    // The outcome in one sentence once the last report came; empty before.
    QString summary(Clock::time_point now = Clock::now()) const;
    // The outcome's sentence, notes and next step once the last report came.
    std::optional<OutcomeWords> words(Clock::time_point now = Clock::now()) const;
    // The last report; null before.
    const Report* last() const { return m_last ? &*m_last : nullptr; }
    // The last report's account of the run, per mailbox; null before.
    const std::shared_ptr<const RunSummary>& account() const { return m_account; }

    // What the run was started with, for the report's head.
    struct Setting {
        QString archive, server, user, folder, log;
    };
    // The whole report in French, as "Enregistrer le rapport" writes it: what
    // the run was started with, the outcome and what to do, each mailbox's
    // line, the refused messages, the files left out. Empty before the last report.
    QString reportText(const Setting& setting, const std::vector<std::shared_ptr<const RefusedMessage>>& refused = {},
                       Clock::time_point now = Clock::now()) const;

private:
    Clock::time_point m_start;
    AdviceContext m_context;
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
    // When the current wait began, and the time spent waiting since the count:
    // the pace leaves the waits out, so the time left does not grow during one.
    std::optional<Clock::time_point> m_waitStart;
    Clock::duration m_waited{};
    QString m_mailbox;
    bool m_final = false;
    std::optional<Report> m_last;
    Clock::time_point m_end;
    std::shared_ptr<const RunSummary> m_account;
};

// The columns of a mailbox's line in the results, and the counts of one
// mailbox, in the columns after its name.
QStringList mailboxColumns();
QStringList mailboxCounts(const MailboxTally& t);

// "1 234" (a narrow space between thousands), and a count with its noun:
// "1 message importé", "0 message importé", "3 messages importés".
QString frenchNumber(std::int64_t n);
QString frenchCount(std::int64_t n, const char* one, const char* many);

// "2 min 13 s", "45 s", "1 h 02 min", "moins d'une seconde".
QString frenchDuration(std::chrono::milliseconds d);
// An estimate, rounded up: "environ 3 min restantes", "environ 1 h 05 min restantes",
// "moins d'une minute restante".
QString frenchTimeLeft(std::chrono::seconds s);

} // namespace yantu::app
