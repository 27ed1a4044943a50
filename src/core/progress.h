#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace yantu {

// What a report of an import run is, so no reader has to tell it from its text.
enum class ReportKind {
    Progress,       // a stage reached, a mailbox created, a file imported
    MessageStored,  // the server accepted one more message ("Processed total of ...")
    Error,          // something failed and the run goes on
    MessageRefused, // the server refused a message: details describe it
    Finished,       // last report: every item was walked ("Finished importing")
    Failed,         // last report: a stage failed
    Cancelled,      // last report: the run was cancelled ("Import cancelled: ...")
};

// Why a run ended before trying every message; the last report says it.
enum class StopReason {
    None,              // it did not: every message was tried, or a stage failed (Failed)
    Cancelled,         // the user cancelled it
    MailboxFull,       // the account has no room left
    RefusedInARow,     // the server refused message after message the same way
    SignInExpired,     // an OAuth sign-in ran out and could not be renewed
    AllowanceSpent,    // a provider's daily allowance is spent: a later run continues
    ConnectionLost,    // the connection broke and could not be made again
    ServerUnavailable, // the server stayed busy through every retry
};

// A message the server refused, as the window lists it and saves it again.
struct RefusedMessage {
    std::string from, to, subject, date; // from (raw), to (raw), subject (decoded), date ("02 Jan 2006 15:04")
    std::string reason;                  // the append error's text, the server's reason in it
    std::string bytes;                   // the whole message, to be saved again
    std::string mailbox;                 // the mailbox it was for, below the import folder, "/" between levels
    std::string envelope;                // its "From " line in the archive, after "From " (MessageReader::envelope)
    Error error;                         // the refusal itself: its kind, scope and response code
};

// What became of messages: of one mbox file, or of the whole run so far. Each
// message the run is done with is in exactly one of these.
struct Counts {
    std::int64_t imported = 0;    // stored by this run
    std::int64_t skipped = 0;     // on the server already, not sent again
    std::int64_t refused = 0;     // refused by the server (or too large to send)
    std::int64_t deleted = 0;     // deleted in the mail program, left out
    std::int64_t notImported = 0; // its mailbox could not be created (a mailbox's count; the run's are in notTried)
    std::int64_t notTried = 0;    // the run stopped first

    // Every message with an outcome.
    std::int64_t handled() const { return imported + skipped + refused + deleted + notImported + notTried; }
};

// What became of one mbox file's messages, by the end of the run.
struct MailboxTally : Counts {
    std::string mailbox; // as the status texts name it, the import folder included
};

// The last report's account of the whole run: every mbox file reached, in the
// order walked, and the archive's files that were not imported at all.
struct RunSummary {
    std::vector<MailboxTally> mailboxes;
    std::vector<std::string> passedOver; // outside any ".sbd" folder
    std::vector<std::string> notMbox;    // where a mailbox could be, but not an mbox file
};

// One report of a run; its counts are the run's so far (the messages of a
// mailbox that could not be created count as not tried).
struct Report : Counts {
    Report() = default;
    Report(ReportKind k, std::string t) : kind(k), text(std::move(t)) {}

    ReportKind kind = ReportKind::Progress;
    std::string text; // one line for the status label; the message of an error
    // The messages of the archive, counted before connecting: every one ends up
    // in one of the counts above. None before the count.
    std::optional<std::int64_t> total;
    // The bytes of the messages to send (deleted ones left out), as appended.
    std::int64_t totalBytes = 0;
    // The mailbox the run is at, as the status texts name it; empty before the first.
    std::string mailbox;
    // A waiting notice: how long until the next try.
    std::chrono::milliseconds wait{0};
    // Error, MessageRefused and Failed reports, and a last report that stopped
    // early: the failure, whose kind, scope, response code and transport fault
    // the front ends decide on (its text is `text`'s source).
    std::optional<Error> error;
    // The last report: why the run stopped before trying every message.
    StopReason stop = StopReason::None;
    // A MessageRefused report's message.
    std::shared_ptr<const RefusedMessage> message;
    // The last report's account of the run, per mailbox; null before.
    std::shared_ptr<const RunSummary> summary;

    bool isError() const
    {
        return kind == ReportKind::Error || kind == ReportKind::MessageRefused || kind == ReportKind::Failed;
    }
    bool isFinal() const
    {
        return kind == ReportKind::Finished || kind == ReportKind::Failed || kind == ReportKind::Cancelled;
    }
};

// The report channel of an import run. Every run sends exactly one final report
// (isFinal), and it is the last one.
using ProgressCallback = std::function<void(const Report&)>;

} // namespace yantu
