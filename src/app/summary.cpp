/*
 * Turns the counts of a run's reports into French text. RunFigures::add() takes in each report and
 * keeps the latest counts, the moment the total became known and the time spent in server waits;
 * the const methods only read that state, against a time the caller may pass in. The bar and the
 * progress line work while the run goes on, whereas words(), summary() and reportText() stay empty
 * until the final report, which also freezes the figures. The free functions format numbers,
 * durations and the per-mailbox columns.
 */
#include "app/summary.h"

#include "app/refusedwording.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <algorithm>

namespace yantu::app {

QString frenchNumber(std::int64_t n)
{
    return QLocale(QLocale::French, QLocale::France).toString(static_cast<qlonglong>(n));
}

QString frenchCount(std::int64_t n, const char* one, const char* many)
{
    // French counts 0 and 1 in the singular.
    return frenchNumber(n) + QLatin1Char(' ') + QString::fromUtf8(n > 1 ? many : one);
}

namespace {
QString number(std::int64_t n) { return frenchNumber(n); }
QString counted(std::int64_t n, const char* one, const char* many) { return frenchCount(n, one, many); }
} // namespace

QString frenchDuration(std::chrono::milliseconds d)
{
    if (d < std::chrono::seconds(1)) return QString::fromUtf8("moins d'une seconde");
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // Each unit is cut down, not rounded: 3725 s gives h = 1, m = 62 % 60 = 2, sec = 5, shown as
    // "1 h 02 min" with the seconds dropped.
    const auto h = total / 3600, m = total / 60 % 60, sec = total % 60;
    if (h > 0) return QStringLiteral("%1 h %2 min").arg(h).arg(m, 2, 10, QLatin1Char('0'));
    if (m > 0) return QStringLiteral("%1 min %2 s").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 s").arg(sec);
}

QString frenchTimeLeft(std::chrono::seconds s)
{
    // Rounds up to whole minutes: 61 s gives 120 / 60 = 2, and 3601 s gives 61, shown as "1 h 01
    // min". Both 59 s and 60 s give 1, so the next line looks at the seconds to tell them apart.
    const auto minutes = (s.count() + 59) / 60;
    if (minutes <= 1 && s.count() < 60) return QString::fromUtf8("moins d'une minute restante");
    if (minutes == 1) return QString::fromUtf8("environ 1 min restante");
    if (minutes < 60) return QString::fromUtf8("environ %1 min restantes").arg(minutes);
    return QString::fromUtf8("environ %1 h %2 min restantes").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

void RunFigures::add(const Report& r, Clock::time_point now)
{
    // A report that comes after the final one is ignored, so the outcome and its end time cannot
    // change any more.
    if (m_final) return;
    m_imported = r.imported;
    m_skipped = r.skipped;
    m_refused = r.refused;
    m_deleted = r.deleted;
    m_notTried = r.notTried;
    // What the run has dealt with; at the end, the messages it never tried are
    // not among them.
    m_handled = r.handled() - r.notTried;
    // Only the first total sets the starting point of the pace; messages handled before it are
    // subtracted later, in progressLine().
    if (r.total && !m_total) {
        m_countedAt = now;
        m_handledWhenCounted = m_handled;
        m_waited = {};
    }
    if (r.total) m_total = r.total;
    if (!r.mailbox.empty()) m_mailbox = QString::fromStdString(r.mailbox);
    // Any other report means the run has moved on from the wait.
    const bool waiting = r.wait > Clock::duration::zero();
    // Must run before m_waitEnd is overwritten below, as it needs the end of the previous wait.
    // With a 30 s wait, a report after 45 s adds 30 s and one after 10 s adds 10 s.
    if (!waiting && m_waitStart) {
        // The waits the server asked for, not the work done since the last one ended.
        m_waited += std::min(now, *m_waitEnd) - *m_waitStart;
        m_waitStart.reset();
    }
    m_waitEnd = waiting ? std::optional(now + r.wait) : std::nullopt;
    // A further wait report moves the end but keeps the first start, so consecutive waits count as
    // one span.
    if (waiting && !m_waitStart) m_waitStart = now;
    if (r.isFinal()) {
        m_final = true;
        m_last = r;
        m_end = now;
        m_account = r.summary;
    }
}

std::optional<int> RunFigures::permille() const
{
    if (!m_total) return std::nullopt;
    // An empty run counts as complete, which also avoids dividing by zero.
    if (*m_total <= 0) return 1000;
    // Integer division rounds down: 1234 of 5000 gives 246, which barText() shows as 24 %. The cap
    // holds the share at 1000 if more messages were handled than counted.
    return static_cast<int>(std::min<std::int64_t>(1000, m_handled * 1000 / *m_total));
}

QString RunFigures::barText() const
{
    const auto share = permille();
    if (!share) return {};
    // Whole percents, rounded down: 100 % only once every message is done.
    return QString::fromUtf8("%1 / %2 messages (%3\u202f%)").arg(number(m_handled), number(*m_total)).arg(*share / 10);
}

QString RunFigures::progressLine(Clock::time_point now) const
{
    QStringList parts;
    // A wait the server imposed, counted down, so that it does not look like a hang.
    if (m_waitEnd) {
        // Rounded up, so the countdown reads 1 s until the wait is really over, then changes to
        // the retry text.
        const auto left = std::chrono::ceil<std::chrono::seconds>(*m_waitEnd - now).count();
        parts << (left > 0 ? QString::fromUtf8("en attente du serveur : nouvel essai dans %1 s").arg(left)
                           : QString::fromUtf8("nouvel essai en cours"));
    }
    parts << counted(m_imported, "message importé", "messages importés");
    if (m_skipped > 0) parts << counted(m_skipped, "déjà présent", "déjà présents");
    if (m_refused > 0) parts << counted(m_refused, "refusé", "refusés");
    if (!m_mailbox.isEmpty()) parts << QStringLiteral("dossier « %1 »").arg(m_mailbox);
    // This rate is the average since the run began, server waits included, unlike the pace used
    // for the time left.
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    if (seconds >= 1 && m_imported > 0)
        parts << QStringLiteral("%1 messages/s").arg(QLocale(QLocale::French).toString(m_imported / seconds, 'f', 1));
    // The time left from the pace since the count, once a few seconds tell it;
    // the server's waits left out, and none counted during one.
    constexpr double kSettleSeconds = 3;
    // During a wait the clock of the pace stands still at the wait's start.
    const Clock::time_point paceAt = m_waitStart ? *m_waitStart : now;
    const double counting = std::chrono::duration<double>(paceAt - m_countedAt - m_waited).count();
    const std::int64_t sinceCount = m_handled - m_handledWhenCounted;
    // Before the count m_countedAt has no meaning, so m_total must be tested first. Example:
    // counted at 10 s, now 40 s with 10 s waited, so counting = 20; 100 messages done since and
    // 400 left give 400 * 20 / 100 = 80 s, shown as "environ 2 min restantes".
    if (m_total && counting >= kSettleSeconds && sinceCount > 0 && *m_total >= m_handled) {
        const double left = static_cast<double>(*m_total - m_handled) * counting / static_cast<double>(sinceCount);
        parts << frenchTimeLeft(std::chrono::seconds(static_cast<std::int64_t>(left + 0.999)));
    }
    return parts.join(QStringLiteral(" · "));
}

std::optional<OutcomeWords> RunFigures::words(Clock::time_point now) const
{
    if (!m_last) return std::nullopt;
    // The duration stops at the final report, however much later the text is asked for.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>((m_end < now ? m_end : now) - m_start);
    return outcomeWords(*m_last, took, m_context);
}

QString RunFigures::summary(Clock::time_point now) const
{
    const auto w = words(now);
    return w ? w->sentence : QString();
}

QStringList mailboxColumns()
{
    return {QStringLiteral("Dossier"),      QStringLiteral("Importés"),    QStringLiteral("Déjà présents"),
            QStringLiteral("Refusés"),      QStringLiteral("Non importés"), QStringLiteral("Non essayés"),
            QStringLiteral("Supprimés dans la messagerie")};
}

// The order must follow mailboxColumns() without its first heading, because reportText() pairs the
// two by position.
QStringList mailboxCounts(const MailboxTally& t)
{
    // Not imported: its mailbox could not be made; not tried: the run stopped first.
    return {number(t.imported), number(t.skipped),  number(t.refused),
            number(t.notImported), number(t.notTried), number(t.deleted)};
}

QString RunFigures::reportText(const Setting& setting, const std::vector<std::shared_ptr<const RefusedMessage>>& refused,
                               Clock::time_point now) const
{
    const auto w = words(now);
    if (!w) return {};
    QStringList lines;
    lines << QStringLiteral("Rapport d'importation de yantu-import")
          << QStringLiteral("Date : %1").arg(QLocale(QLocale::French, QLocale::France)
                                                  .toString(QDateTime::currentDateTime(), QLocale::LongFormat))
          << QStringLiteral("Archive : %1").arg(setting.archive)
          << QStringLiteral("Serveur : %1, utilisateur %2").arg(setting.server, setting.user)
          << QStringLiteral("Dossier d'importation : %1")
                 .arg(setting.folder.isEmpty() ? QStringLiteral("(à côté de la boîte de réception)") : setting.folder)
          << QString() << w->sentence << w->details << w->next;
    // The final report may carry no account; the sections per mailbox and of files left out are
    // then omitted.
    if (m_account && !m_account->mailboxes.empty()) {
        lines << QString() << QStringLiteral("Par dossier :");
        const QStringList columns = mailboxColumns();
        for (const MailboxTally& t : m_account->mailboxes) {
            const QStringList cells = mailboxCounts(t);
            QStringList figures;
            // cells has no mailbox name, so cell i belongs to heading i + 1; a count added without
            // its heading would read past the end of columns.
            for (int i = 0; i < cells.size(); ++i)
                figures << QStringLiteral("%1 %2").arg(columns[i + 1].toLower(), cells[i]);
            // The two-argument arg() fills both places in one pass, so a "%2" inside a mailbox
            // name stays as it is.
            lines << QStringLiteral("  %1 : %2").arg(QString::fromStdString(t.mailbox), figures.join(QStringLiteral(", ")));
        }
    }
    if (!refused.empty()) {
        lines << QString() << QStringLiteral("Messages refusés (dossier : expéditeur, sujet, date : raison) :");
        for (const auto& m : refused) lines << refusedReportLine(*m);
    }
    auto files = [&lines](const char* title, const std::vector<std::string>& names) {
        if (names.empty()) return;
        lines << QString() << QString::fromUtf8(title);
        for (const std::string& n : names) lines << QStringLiteral("  %1").arg(QString::fromStdString(n));
    };
    if (m_account) {
        files("Fichiers laissés de côté, hors de tout dossier « .sbd » :", m_account->passedOver);
        files("Fichiers laissés de côté, qui ne sont pas des boîtes aux lettres mbox :", m_account->notMbox);
    }
    if (!setting.log.isEmpty()) lines << QString() << QStringLiteral("Journal de l'importation : %1").arg(setting.log);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace yantu::app
