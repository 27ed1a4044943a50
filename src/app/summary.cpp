#include "app/summary.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <algorithm>

namespace yantu::app {

namespace {

QString number(std::int64_t n) { return QLocale(QLocale::French, QLocale::France).toString(static_cast<qlonglong>(n)); }

// "1 message importé", "3 messages importés".
QString counted(std::int64_t n, const char* one, const char* many)
{
    return number(n) + QLatin1Char(' ') + QString::fromUtf8(n > 1 ? many : one);
}

} // namespace

QString frenchDuration(std::chrono::seconds s)
{
    const auto total = s.count() < 0 ? 0 : s.count();
    const auto h = total / 3600, m = total / 60 % 60, sec = total % 60;
    if (h > 0) return QStringLiteral("%1 h %2 min").arg(h).arg(m, 2, 10, QLatin1Char('0'));
    if (m > 0) return QStringLiteral("%1 min %2 s").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 s").arg(sec);
}

QString frenchTimeLeft(std::chrono::seconds s)
{
    const auto minutes = (s.count() + 59) / 60;
    if (minutes <= 1 && s.count() < 60) return QString::fromUtf8("moins d'une minute restante");
    if (minutes == 1) return QString::fromUtf8("environ 1 min restante");
    if (minutes < 60) return QString::fromUtf8("environ %1 min restantes").arg(minutes);
    return QString::fromUtf8("environ %1 h %2 min restantes").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

void RunFigures::add(const Report& r, Clock::time_point now)
{
    if (m_final) return;
    m_imported = r.imported;
    m_skipped = r.skipped;
    m_refused = r.refused;
    m_deleted = r.deleted;
    m_notTried = r.notTried;
    m_handled = r.handled();
    if (r.total && !m_total) {
        m_countedAt = now;
        m_handledWhenCounted = m_handled;
    }
    if (r.total) m_total = r.total;
    if (!r.mailbox.empty()) m_mailbox = QString::fromStdString(r.mailbox);
    // Any other report means the run has moved on from the wait.
    m_waitEnd = r.wait > Clock::duration::zero() ? std::optional(now + r.wait) : std::nullopt;
    if (r.isFinal()) {
        m_final = true;
        m_finalKind = r.kind;
        m_end = now;
        m_account = r.summary;
    }
}

std::optional<int> RunFigures::permille() const
{
    if (!m_total) return std::nullopt;
    if (*m_total <= 0) return 1000;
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
        const auto left = std::chrono::ceil<std::chrono::seconds>(*m_waitEnd - now).count();
        parts << (left > 0 ? QString::fromUtf8("en attente du serveur : nouvel essai dans %1 s").arg(left)
                           : QString::fromUtf8("nouvel essai en cours"));
    }
    parts << counted(m_imported, "message importé", "messages importés");
    if (m_skipped > 0) parts << counted(m_skipped, "déjà présent", "déjà présents");
    if (m_refused > 0) parts << counted(m_refused, "refusé", "refusés");
    if (!m_mailbox.isEmpty()) parts << QStringLiteral("dossier « %1 »").arg(m_mailbox);
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    if (seconds >= 1 && m_imported > 0)
        parts << QStringLiteral("%1 messages/s").arg(QLocale(QLocale::French).toString(m_imported / seconds, 'f', 1));
    // The time left from the pace since the count, once a few seconds tell it.
    constexpr double kSettleSeconds = 3;
    const double counting = std::chrono::duration<double>(now - m_countedAt).count();
    const std::int64_t sinceCount = m_handled - m_handledWhenCounted;
    if (m_total && counting >= kSettleSeconds && sinceCount > 0 && *m_total >= m_handled) {
        const double left = static_cast<double>(*m_total - m_handled) * counting / static_cast<double>(sinceCount);
        parts << frenchTimeLeft(std::chrono::seconds(static_cast<std::int64_t>(left + 0.999)));
    }
    return parts.join(QStringLiteral(" · "));
}

QString RunFigures::summary(Clock::time_point now) const
{
    if (!m_final) return {};
    const auto took = std::chrono::duration_cast<std::chrono::seconds>((m_end < now ? m_end : now) - m_start);
    const QString stored = counted(m_imported, "message importé", "messages importés");
    QString text;
    switch (m_finalKind) {
    case ReportKind::Finished:
        text = QStringLiteral("Importation terminée en %1 : %2").arg(frenchDuration(took), stored);
        if (m_skipped > 0) text += QStringLiteral(", %1 (non envoyés une seconde fois)").arg(counted(m_skipped, "déjà présent", "déjà présents"));
        if (m_refused > 0) text += QStringLiteral(", %1 (voir la liste)").arg(counted(m_refused, "refusé", "refusés"));
        if (m_deleted > 0)
            text += QStringLiteral(", %1").arg(counted(m_deleted, "supprimé dans la messagerie laissé de côté",
                                                       "supprimés dans la messagerie laissés de côté"));
        if (m_notTried > 0) text += QStringLiteral(", %1").arg(counted(m_notTried, "non importé", "non importés"));
        if (const std::size_t files = m_account ? m_account->passedOver.size() + m_account->notMbox.size() : 0)
            text += QStringLiteral(", %1 (voir le rapport)")
                        .arg(counted(static_cast<std::int64_t>(files), "fichier de l'archive laissé de côté",
                                     "fichiers de l'archive laissés de côté"));
        return text + QLatin1Char('.');
    case ReportKind::Cancelled:
        return QStringLiteral("Importation arrêtée après %1 : %2 %3 sur le serveur. Relancez l'importation pour "
                              "continuer : elle reprend là où elle s'est arrêtée, sans doublon.")
            .arg(frenchDuration(took), stored, QString::fromUtf8(m_imported > 1 ? "sont" : "est"));
    default:
        text = QStringLiteral("L'importation s'est arrêtée sur une erreur après %1 : %2 %3 sur le serveur")
                   .arg(frenchDuration(took), stored, QString::fromUtf8(m_imported > 1 ? "sont" : "est"));
        if (m_notTried > 0) text += QStringLiteral(", %1").arg(counted(m_notTried, "message non essayé", "messages non essayés"));
        return text + QStringLiteral(". Une fois le problème réglé, relancez l'importation : elle reprend là où elle "
                                     "s'est arrêtée, sans doublon.");
    }
}

QStringList mailboxColumns()
{
    return {QStringLiteral("Dossier"), QStringLiteral("Importés"), QStringLiteral("Déjà présents"),
            QStringLiteral("Refusés"), QStringLiteral("Non importés"), QStringLiteral("Supprimés")};
}

QStringList mailboxCells(const MailboxTally& t)
{
    // Not imported: its mailbox could not be made, or the run stopped first.
    return {QString::fromStdString(t.mailbox), number(t.imported), number(t.skipped), number(t.refused),
            number(t.notImported + t.notTried), number(t.deleted)};
}

QString RunFigures::reportText(const Setting& setting, Clock::time_point now) const
{
    if (!m_final) return {};
    QStringList lines;
    lines << QStringLiteral("Rapport d'importation de yantu-import")
          << QStringLiteral("Date : %1").arg(QLocale(QLocale::French, QLocale::France)
                                                  .toString(QDateTime::currentDateTime(), QLocale::LongFormat))
          << QStringLiteral("Archive : %1").arg(setting.archive)
          << QStringLiteral("Serveur : %1, utilisateur %2").arg(setting.server, setting.user)
          << QStringLiteral("Dossier d'importation : %1")
                 .arg(setting.folder.isEmpty() ? QStringLiteral("(à côté de la boîte de réception)") : setting.folder)
          << QString() << summary(now);
    if (m_account && !m_account->mailboxes.empty()) {
        lines << QString() << QStringLiteral("Par dossier :");
        const QStringList columns = mailboxColumns();
        for (const MailboxTally& t : m_account->mailboxes) {
            const QStringList cells = mailboxCells(t);
            QStringList figures;
            for (int i = 1; i < cells.size(); ++i) figures << QStringLiteral("%1 %2").arg(columns[i].toLower(), cells[i]);
            lines << QStringLiteral("  %1 : %2").arg(cells[0], figures.join(QStringLiteral(", ")));
        }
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
