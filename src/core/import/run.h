#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/imap/client.h"
#include "core/import/unpacked.h"
#include "core/message.h"
#include "core/mode.h"
#include "core/progress.h"
#include "core/settings.h"

namespace yantu {

// The whole import on the calling thread: unpack into a private working folder,
// connect, walk, append; the folder is removed when the run ends. Copies
// importSettings() at its start; everything it has to say goes through cb, the
// last report with finished set. A fired ctx ends the run within a second with
// "Import cancelled: N mails imported", N being what the server accepted; any
// exception inside becomes the last error report.
void importMbox2Imap(CancellationTokenPtr ctx, ProgressCallback cb);

// The IMAP session as the run uses it: the three operations of a Client.
struct ImportSession {
    std::function<Result<void>(const std::string& mailbox)> createMailbox;
    // Reads what the mailbox holds before the run appends to it; empty: nothing to read.
    std::function<Result<void>(const std::string& mailbox)> readMailbox;
    // Whether the mailbox read held the message before the run (a copy not yet
    // matched, which this takes); empty: nothing is ever found there.
    std::function<bool(const std::string& mailbox, const MessageReader& message)> alreadyStored;
    // The run's one way to append: the message goes out at once or once there
    // is room, and its outcome comes to done (perhaps later), in message order.
    // dateTime: the internal date to give the message; nothing: the time of the
    // APPEND. flushAppends waits for every outcome.
    using QueueAppend = std::function<void(const std::string& mailbox, MessageReader message,
                                           const std::optional<std::string>& dateTime, imap::AppendDone done)>;
    QueueAppend queueAppend;
    std::function<void()> flushAppends;
    // A mailbox createMailbox will be asked for later (several: in that order),
    // given while the messages before it still go out, so it is ready by then;
    // false: not now (the next call is given it again). Empty: never.
    std::function<bool(const std::string& mailbox)> prepareMailbox;
    // About how many messages go out at once: mailboxes are given to
    // prepareMailbox when fewer than twice as many come before them.
    std::function<std::size_t()> prepareWithin;
    // Undoes prepareMailbox for the mailboxes createMailbox was not asked for, once the walk is over.
    std::function<void()> withdrawPrepared;
    // Notes the mailboxes there before the run below the import folder (the
    // run's name for it; empty: the top), so that none of them is ever withdrawn.
    std::function<void(const std::string& folder)> noteExisting;
    // Whether the mailbox was there before the run made it (for the log).
    std::function<bool(const std::string& mailbox)> existedBefore;
    // The fingerprints several messages of the archive share (see TreeSurvey::shared).
    std::function<void(std::unordered_set<std::string>)> setShared;
    // Reads what the mailbox holds anew, for alreadyStored (see readMailbox).
    std::function<Result<void>(const std::string& mailbox)> rereadMailbox;
    // For each mailbox, how many fewer messages it holds than it held before
    // the run plus those the server accepted (0: all there, or not known).
    std::function<Result<std::vector<std::int64_t>>(const std::vector<std::string>& mailboxes)> shortfalls;
    // Calls the function once every message queued before has its outcome.
    std::function<void(std::function<void()>)> afterAppends;
    std::function<void()> close;
};

// A session's queueAppend whose every append is answered before it returns
// (the dry run's, a test's): `append` gives the outcome.
ImportSession::QueueAppend answeredAtOnce(
    std::function<Result<void>(const std::string& mailbox, MessageReader& message,
                               const std::optional<std::string>& dateTime)>
        append);

struct ConnectSettings {
    std::string serverAddress, serverPort, username, password;
    AuthMode authMode = AuthModePlain;
    AccessTokenSourcePtr tokens = nullptr; // renews an OAuth password; null: it is used as it is
};

// Opens an authenticated session, or fails with the connect step's error.
using ImportConnector = std::function<Result<ImportSession>(const ConnectSettings&)>;

// A session over yantu::imap::New with up to `pipeline` appends in flight,
// or as many as the link takes with imap::kAdaptiveDepth.
Result<ImportSession> connectImap(const ConnectSettings& settings, imap::Environment env = {},
                                  std::size_t pipeline = imap::kAdaptiveDepth);

// Extra views of a run for its callers (the CLI's progress line); all called on
// the run's thread. The reports stay the one channel the window relies on.
struct ImportHooks {
    // The archive is unpacked and surveyed; nothing is connected yet.
    std::function<void(const UnpackedArchive& archive, const TreeSurvey& survey)> surveyed;
    // A mailbox name was formed, before its creation is attempted.
    std::function<void(const std::string& mailbox)> mailbox;
    // One append ended: the message's size and whether the server stored it.
    std::function<void(std::size_t bytes, bool stored)> message;
    // A message was found on the server already and not sent.
    std::function<void(std::size_t bytes)> skipped;
    // A message deleted in the mail program was left out.
    std::function<void(std::size_t bytes)> deleted;
    // An mbox file could not be read to its end (the error is reported too).
    std::function<void(const Error& why)> fileFailed;
};

// What one run works with, copied once at its start: the window may change
// its entries (or a sign-in its mode) while the run goes on.
struct RunSettings {
    std::string path;
    ConnectSettings connect;
    std::string imapVirtroot;
    bool copyPerLabel = false; // a Gmail export: a copy in every label's folder
};

// A copy of the process-wide settings, each text read whole.
RunSettings runSettingsFrom(const ImportSettings& s);

struct ImportOptions {
    std::optional<RunSettings> values;  // the run's own copy; else taken from settings at the start
    ImportSettings* settings = nullptr; // nullptr: the process-wide importSettings()
    ImportConnector connect;            // empty: connectImap with imapEnv
    imap::Environment imapEnv;          // waits, clock and trace of the real session
    UnpackOptions unpack;               // free-space probe, temporary folder
    ImportHooks hooks;
    // Messages already in their mailbox are not appended again.
    bool skipExisting = true;
    // Each message's internal date is its own date (see originalDate) instead of the import time.
    bool keepDates = true;
    // Messages deleted in the mail program (see mail/status.h) are imported too.
    bool includeDeleted = false;
    // APPENDs in flight at once on the real session (1: each waits for its
    // answer); imap::kAdaptiveDepth: as many as the link takes.
    std::size_t pipeline = imap::kAdaptiveDepth;
    // A message larger than this is written to a file of the working folder
    // as it is read and sent from there: memory does not grow with the
    // largest message. 0: every message is held in memory.
    std::size_t spoolAbove = 8u << 20;
    // False for a run that sends nothing (the dry run): past spoolAbove a
    // message's bytes are only counted, not written anywhere.
    bool keepLargeMessages = true;
};

void importMbox2Imap(CancellationTokenPtr ctx, ProgressCallback cb, const ImportOptions& options);

} // namespace yantu
