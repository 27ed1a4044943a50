#include "app/summary.h"

#include <QLocale>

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

void RunFigures::add(const Report& r)
{
    if (m_final) return;
    m_imported = r.imported;
    m_skipped = r.skipped;
    m_refused = r.refused;
    m_notTried = r.notTried;
    // The mailbox the run is at, from its "Created "X" mailbox" report.
    const QString text = QString::fromStdString(r.text);
    if (r.kind == ReportKind::Progress && text.startsWith(QStringLiteral("Created \"")) &&
        text.endsWith(QStringLiteral("\" mailbox")))
        m_mailbox = text.mid(9, text.size() - 9 - 9);
    if (r.isFinal()) {
        m_final = true;
        m_finalKind = r.kind;
        m_end = Clock::now();
    }
}

QString RunFigures::progressLine(Clock::time_point now) const
{
    QStringList parts{counted(m_imported, "message importé", "messages importés")};
    if (m_skipped > 0) parts << counted(m_skipped, "déjà présent", "déjà présents");
    if (m_refused > 0) parts << counted(m_refused, "refusé", "refusés");
    if (!m_mailbox.isEmpty()) parts << QStringLiteral("dossier « %1 »").arg(m_mailbox);
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    if (seconds >= 1 && m_imported > 0)
        parts << QStringLiteral("%1 messages/s").arg(QLocale(QLocale::French).toString(m_imported / seconds, 'f', 1));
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

} // namespace yantu::app
