/*
 * Turns the last report of a run into an outcome and into the French words shown for it. The stop
 * reason is settled first, the outcome is chosen from it together with the report's kind and
 * counts, and the wording then follows the outcome. Failures go through a diagnosis to get their
 * advice, while limits and cancellations have fixed texts that promise a later run will continue.
 * Nothing here keeps state: each answer depends only on the arguments.
 */
#include "app/outcome.h"

#include <QStringList>


#include "app/summary.h"

namespace yantu::app {

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

QString counted(std::int64_t n, const char* one, const char* many) { return frenchCount(n, one, many); }

// rfind with position 0 can match only at the very start, so a long text is not searched through.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// What the run stored and found: "1 234 messages importés, 12 déjà présents".
QString storedCounts(const Report& r)
{
    QStringList parts;
    // The imported count is given even at zero; the others appear only above zero. With imported
    // 5, skipped 0 and refused 2, the text has two parts: the 5 imported and the 2 refused.
    parts << counted(r.imported, "message importé", "messages importés");
    if (r.skipped > 0) parts << counted(r.skipped, "déjà présent", "déjà présents");
    if (r.refused > 0) parts << counted(r.refused, "refusé", "refusés");
    if (r.notTried > 0) parts << counted(r.notTried, "non essayé", "non essayés");
    return parts.join(QStringLiteral(", "));
}

// Messages whose mailbox could not take them, summed over the mailboxes: tallies of 3, 0 and 4
// give 7. A report without a summary counts as 0, so it raises no note.
std::int64_t notImported(const Report& r)
{
    std::int64_t n = 0;
    if (r.summary)
        for (const MailboxTally& t : r.summary->mailboxes) n += t.notImported;
    return n;
}

// Adds both lists of the summary, so 2 files passed over and 1 that is not an mbox give 3; 0
// without a summary.
std::size_t filesLeftOut(const Report& r)
{
    return r.summary ? r.summary->passedOver.size() + r.summary->notMbox.size() : 0;
}

// Starts in lower case because it is always inserted after a colon. It holds UTF-8 bytes, so it
// must go through u() before it is used as an argument.
const char* kContinues = "elle continue là où elle s'est arrêtée, sans envoyer deux fois un message.";

} // namespace

// The structured error wins when there is one; the report's text is diagnosed only without it.
Diagnosis failureOf(const Report& r) { return r.error ? diagnose(*r.error) : diagnose(r.text); }

// A stated stop reason wins over the report's kind: a Cancelled report carrying AllowanceSpent
// still counts as a spent allowance. The kind decides only when no reason was given.
StopReason stopOf(const Report& last)
{
    if (last.stop != StopReason::None) return last.stop;
    return last.kind == ReportKind::Cancelled ? StopReason::Cancelled : StopReason::None;
}

// Checks run from the most specific fact to the least: the stop reason, then the kind, then the
// counts. A full mailbox is therefore Failed even with nothing imported, since its stop reason
// returns before the counts are looked at.
Outcome outcomeOf(const Report& last)
{
    switch (stopOf(last)) {
    case StopReason::Cancelled: return Outcome::Cancelled;
    case StopReason::AllowanceSpent:
    case StopReason::SignInExpired:
    case StopReason::ConnectionLost:
    case StopReason::ServerUnavailable: return Outcome::Limit;
    case StopReason::MailboxFull:
    case StopReason::RefusedInARow: return Outcome::Failed;
    case StopReason::None: break;
    }
    if (last.kind == ReportKind::Cancelled) return Outcome::Cancelled;
    // Messages already present count as stored: a failure with imported 0 and skipped 12 is
    // Failed, not FailedBeforeStoring, so the user is not told that nothing is there.
    if (last.kind == ReportKind::Failed)
        return last.imported == 0 && last.skipped == 0 ? Outcome::FailedBeforeStoring : Outcome::Failed;
    // Skipped messages are no note, as they are already on the server; a run that only skipped is
    // still Complete.
    const bool notes = last.refused > 0 || last.deleted > 0 || last.notTried > 0 || notImported(last) > 0 ||
                       filesLeftOut(last) > 0;
    return notes ? Outcome::CompleteWithNotes : Outcome::Complete;
}

bool isLeftOutNote(const Report& r)
{
    // The run tells these as errors without an Error behind them; the last
    // report names the same files in its summary.
    if (r.kind != ReportKind::Error || r.error) return false;
    for (std::string_view prefix : {"Passed over ", "Not unpacked: "})
        if (startsWith(r.text, prefix)) return true;
    // The prefix alone is not enough, since other reports may begin the same way: the text must
    // also mention " mbox file" to count as a note about files.
    return startsWith(r.text, "Not imported: ") && r.text.find(" mbox file") != std::string::npos;
}

// Fills the sentence and the next step by outcome; the duration goes into the details whatever the
// outcome.
OutcomeWords outcomeWords(const Report& last, std::chrono::milliseconds took, const AdviceContext& context)
{
    OutcomeWords w;
    QStringList details{u("Durée : %1.").arg(frenchDuration(took))};
    const QString counts = storedCounts(last);
    const Outcome outcome = outcomeOf(last);
    switch (outcome) {
    case Outcome::Complete:
    case Outcome::CompleteWithNotes: {
        w.sentence = outcome == Outcome::Complete ? u("Importation terminée : %1.").arg(counts)
                                                  : u("Importation terminée, avec des remarques : %1.").arg(counts);
        // One entry per kind of note, in a fixed order, joined with line breaks below.
        QStringList next;
        if (last.refused > 0)
            next << u("%1 par le serveur : « Messages refusés » les montre et les enregistre pour les importer plus "
                      "tard.")
                        .arg(counted(last.refused, "message refusé", "messages refusés"));
        if (const std::int64_t n = notImported(last); n > 0)
            next << u("%1 : leur dossier n'a pas pu être créé (voir le journal).")
                        .arg(counted(n, "message non importé", "messages non importés"));
        if (last.deleted > 0)
            next << u("%1 : cochez « Importer aussi les messages supprimés dans la messagerie » pour les importer.")
                        .arg(counted(last.deleted, "message supprimé dans la messagerie laissé de côté",
                                     "messages supprimés dans la messagerie laissés de côté"));
        if (const std::size_t files = filesLeftOut(last); files > 0)
            next << u("%1 : le rapport les nomme.")
                        .arg(counted(static_cast<std::int64_t>(files), "fichier de l'archive n'est pas un dossier de "
                                                                       "messages",
                                     "fichiers de l'archive ne sont pas des dossiers de messages"));
        w.next = next.isEmpty() ? u("Tout est sur le serveur : vous pouvez fermer yantu-import.") : next.join('\n');
        break;
    }
    // outcomeOf gives Limit for four stop reasons only, so the final else below stands for
    // ServerUnavailable. A new reason mapped to Limit needs its own branch here, or it gets that
    // wording.
    case Outcome::Limit: {
        const StopReason stop = stopOf(last);
        if (stop == StopReason::AllowanceSpent) {
            w.sentence = u("Importation interrompue : la limite quotidienne d'envoi du serveur est atteinte (%1).").arg(counts);
            w.next = u("Ce n'est pas une boîte pleine. Relancez l'importation demain : %1").arg(u(kContinues));
        } else if (stop == StopReason::SignInExpired) {
            w.sentence = u("Importation interrompue : la connexion au compte a expiré (%1).").arg(counts);
            w.next = u("Connectez-vous à nouveau, puis relancez l'importation : %1").arg(u(kContinues));
        } else if (stop == StopReason::ConnectionLost) {
            w.sentence = u("Importation interrompue : la connexion au serveur a été coupée (%1).").arg(counts);
            w.next = u("Vérifiez votre connexion à Internet et relancez l'importation : %1").arg(u(kContinues));
        } else {
            w.sentence = u("Importation interrompue : le serveur ne répond plus (%1).").arg(counts);
            w.next = u("Vérifiez votre connexion à Internet et relancez l'importation plus tard : %1").arg(u(kContinues));
        }
        break;
    }
    case Outcome::Cancelled:
        w.sentence = u("Importation annulée : %1.").arg(counts);
        w.next = u("Relancez l'importation quand vous le souhaitez : %1").arg(u(kContinues));
        break;
    case Outcome::FailedBeforeStoring: {
        // The caller's context may say that something was stored, perhaps by an earlier run. This
        // outcome means the run stored nothing, so the advice is worded from a corrected copy.
        AdviceContext before = context;
        before.somethingStored = false;
        const Advice advice = frenchAdvice(failureOf(last), before);
        w.sentence = u("Rien n'a été importé. %1").arg(advice.what);
        w.next = advice.todo;
        break;
    }
    case Outcome::Failed: {
        const Advice advice = frenchAdvice(failureOf(last), context);
        // Both values go in through one arg call, which replaces the markers in a single pass: a
        // percent marker inside the advice text is left as it is.
        w.sentence = u("Importation arrêtée sur une erreur (%1). %2").arg(counts, advice.what);
        w.next = advice.todo;
        break;
    }
    }
    w.details = details.join('\n');
    return w;
}

} // namespace yantu::app
