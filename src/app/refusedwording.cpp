/*
 * Turns the raw fields of a refused message into text people can read. refusedEntryText and
 * refusedReportLine share the same steps for sender, date, reason and server answer, so the dialog
 * and the report agree. A sender that cannot be decoded or a date of another form appears as it
 * came instead of being dropped.
 */
#include "app/refusedwording.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "app/advice.h"
#include "core/mail/encoded_word.h"

namespace yantu::app {

namespace {

QString decodedSender(const std::string& from)
{
    auto decoded = mail::decodeHeader(from);
    return QString::fromStdString(decoded ? *decoded : from);
}

} // namespace

Fact refusalFact(const RefusedMessage& m)
{
    return (m.error.message().empty() ? diagnose(m.reason) : diagnose(m.error)).fact;
}

// Having no bytes is enough, whatever the reason says.
bool isArchiveSide(const RefusedMessage& m) { return m.bytes.empty() || isArchiveProblem(refusalFact(m)); }

QString frenchDate(const std::string& date)
{
    const QString text = QString::fromStdString(date);
    // The run writes English month names, whatever the system's language.
    const QDateTime when = QLocale::c().toDateTime(text, QStringLiteral("dd MMM yyyy HH:mm"));
    if (!when.isValid()) return text;
    return QLocale(QLocale::French, QLocale::France).toString(when, QStringLiteral("d MMMM yyyy 'à' HH:mm"));
}

QString serverText(const std::string& reason)
{
    QString text = QString::fromStdString(reason);
    // The markers are tried in this order and the first one present wins. Searching from the end
    // keeps the innermost answer: "imap: the server answered NO full" gives "NO full".
    for (const QString& marker : {QStringLiteral("the server answered "), QStringLiteral("imap: "),
                                  QStringLiteral("Failed to execute operation: ")}) {
        const qsizetype at = text.lastIndexOf(marker);
        if (at >= 0) {
            text = text.mid(at + marker.size());
            break;
        }
    }
    // "NO full (0.001 + 0.000 secs)." becomes "NO full".
    static const QRegularExpression timing(QStringLiteral("\\s*\\(\\d+\\.\\d+ \\+ \\d+\\.\\d+( \\+ \\d+)? secs\\)\\.?\\s*$"));
    return text.remove(timing).trimmed();
}


QString refusedEntryText(const RefusedMessage& m)
{
    // One arg call fills all the places at once, so a "%4" inside a subject is not taken for a
    // place.
    return QStringLiteral("De : %1\nSujet : %2\nDate : %3\nRaison : %4\n    %5")
        .arg(decodedSender(m.from), QString::fromStdString(m.subject), frenchDate(m.date),
             frenchRefusalReason(refusalFact(m)), serverText(m.reason));
}

QString refusedReportLine(const RefusedMessage& m)
{
    return QStringLiteral("  %1 : de %2, « %3 », %4 : %5 (%6)")
        .arg(QString::fromStdString(m.mailbox), decodedSender(m.from), QString::fromStdString(m.subject),
             frenchDate(m.date), frenchRefusalReason(refusalFact(m)), serverText(m.reason));
}

} // namespace yantu::app
