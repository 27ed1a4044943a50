#pragma once
// How a run ended, told apart, and what the window says about it in French: one
// sentence, the notes worth reading, and the next step that fits. The one place
// that reads the last report to decide it, from its facts: its kind, its stop
// reason, its counts and its error.
#include <chrono>
#include <string_view>

#include <QString>

#include "app/advice.h"
#include "core/diagnosis.h"
#include "core/progress.h"

namespace yantu::app {

enum class Outcome {
    Complete,          // every message is on the server
    CompleteWithNotes, // every message was tried; some refused, deleted ones or files left out
    Limit,             // stopped by a limit (daily allowance, sign-in expired, server or connection gone): a later run continues
    Cancelled,         // the user stopped it: a later run continues
    FailedBeforeStoring, // nothing stored: a wrong password, an unknown server, not an archive...
    Failed,            // stopped on an error after storing some (a full mailbox, refusal after refusal)
};

// What failed, from a report's error (from its text for a report without one).
Diagnosis failureOf(const Report& r);

// Why the run stopped before trying every message.
StopReason stopOf(const Report& last);

Outcome outcomeOf(const Report& last);

// A report about the archive's files left out (not mailboxes, outside any
// ".sbd" folder, not unpacked): a note for the results, not a failure.
bool isLeftOutNote(const Report& r);

struct OutcomeWords {
    QString sentence; // the outcome in one sentence, with its counts
    QString details;  // the time taken, then one line per note
    QString next;     // what to do now
};

// The words for a run's last report, `took` after its start; the context words
// a failure's advice.
OutcomeWords outcomeWords(const Report& last, std::chrono::milliseconds took, const AdviceContext& context);

} // namespace yantu::app
