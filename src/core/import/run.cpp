#include "core/import/run.h"

#include <cstdint>
#include <exception>
#include <new>

#include "core/imap/client.h"
#include "core/imap/error.h"
#include "core/imap/naming.h"
#include "core/import/failed_message.h"
#include "core/import/original_date.h"
#include "core/log.h"
#include "core/mail/status.h"
#include "core/mbox/reader.h"
#include "core/mbox/walk.h"
#include "core/paths.h"

namespace yantu {

Result<ImportSession> connectImap(const ConnectSettings& s, imap::Environment env, std::size_t pipeline)
{
    if (!env.tokens) env.tokens = s.tokens;
    auto client = imap::New(s.serverAddress, s.serverPort, s.username, s.password, s.authMode, std::move(env));
    if (!client) return std::unexpected(client.error());
    // Shared so the session's functions can hold the one Client.
    std::shared_ptr<imap::Client> c(std::move(*client));
    // The run names mailboxes with "/" between levels; the server gets its own form.
    // Shared: the first CREATE may still learn the "INBOX" prefix (imap::createMailbox).
    auto naming = std::make_shared<imap::MailboxNaming>();
    if (auto learned = c->PersonalNamespace())
        *naming = std::move(*learned);
    else
        logInfo("Mailbox names stay as they are: " + learned.error().message());
    ImportSession session;
    session.createMailbox = [c, naming](const std::string& name) {
        return imap::createMailbox(*naming, name, [&c](const std::string& n) { return c->CreateMailbox(n); });
    };
    session.readMailbox = [c, naming](const std::string& name) {
        return c->ReadMailbox(imap::serverMailboxName(name, *naming));
    };
    session.alreadyStored = [c, naming](const std::string& name, const MessageReader& m) {
        return c->AlreadyInMailbox(imap::serverMailboxName(name, *naming), m);
    };
    c->SetPipelineDepth(pipeline);
    session.queueAppend = [c, naming](const std::string& name, MessageReader m, const std::optional<std::string>& date,
                                      imap::AppendDone done) {
        c->QueueAppend(imap::serverMailboxName(name, *naming), std::move(m), date, std::move(done));
    };
    session.flushAppends = [c] { c->FlushAppends(); };
    session.afterAppends = [c](std::function<void()> note) { c->QueueNote(std::move(note)); };
    session.close = [c] { c->Close(); };
    return session;
}

void importMbox2Imap(CancellationTokenPtr ctx, ProgressCallback cb)
{
    importMbox2Imap(std::move(ctx), std::move(cb), ImportOptions{});
}

namespace {

// Thrown from the message handler to leave the mbox file in progress once the
// run is cancelled; caught below, around the read, never outside this file.
struct StopReading {};

} // namespace

RunSettings runSettingsFrom(const ImportSettings& s)
{
    return RunSettings{s.path.get(),
                       ConnectSettings{s.serverAddress.get(), s.serverPort.get(), s.username.get(), s.password.get(),
                                       s.authMode.load(), s.tokens.forPassword(s.password.get())},
                       s.imapVirtroot.get()};
}

namespace {

// The same refusal this many times in a row means the mailbox takes nothing
// more (a full mailbox without [OVERQUOTA]): the run stops instead of trying
// every remaining message.
constexpr int kSameRefusalsToStop = 10;

// Whether a refusal may mean that the account takes nothing more. Refusals
// for the message's size do not (the next message may fit), nor do those of
// one mailbox (missing, not writable): the next mailbox may be fine.
bool mayMeanFull(const Error& why)
{
    if (why.is(ErrorScope::Mailbox)) return false;
    return why.code() != "LIMIT" && why.code() != "TOOBIG";
}

struct RunCounts {
    std::int64_t imported = 0;
    std::int64_t refused = 0;
    std::int64_t notTried = 0;
    std::int64_t skipped = 0; // already on the server, not sent again
    std::int64_t deleted = 0; // deleted in the mail program, left out
    std::optional<std::int64_t> total; // counted before connecting
    std::int64_t totalBytes = 0;
    std::string mailbox; // the one the run is at
};

// The status line while the session waits to try again.
std::string waitText(const imap::RetryWait& w)
{
    std::string text = w.reconnecting ? "Connection to the server lost (" + w.why.message() + "): next try in "
                                      : "The server is busy (" + w.why.message() + "): next try in ";
    text += imap::formatWait(w.wait);
    if (w.asked)
        text += " (it asked for " + imap::formatWait(*w.asked) + "; no single wait is longer than " +
                imap::formatWait(imap::kMaxSuggestedWait) + ")";
    return text;
}

// A message that was not sent: the connection could not be made again, or the
// server took nothing however long it was waited for. Never a refusal.
// A spent daily allowance refuses every message alike: none is at fault.
bool notSent(const Error& e)
{
    return e.is(ErrorScope::Connection) || e.is(ErrorKind::RetryAfterWait) || e.is(ErrorKind::RetryLater) ||
           e.is(ErrorKind::Cancelled);
}

// Why the run stops when a message was not sent, and what running again does.
std::string notSentStop(const Error& e)
{
    if (e.is(ErrorKind::RetryLater)) return "the server's daily upload limit was reached (" + e.message() + ")";
    if (e.is(ErrorScope::Connection)) return "the connection to the server was lost (" + e.message() + ")";
    return "the server is unavailable (" + e.message() + ")";
}

std::string countsText(const RunCounts& n)
{
    std::string text = std::to_string(n.imported) + " imported, " + std::to_string(n.refused) + " refused";
    if (n.skipped > 0) text += ", " + std::to_string(n.skipped) + " skipped";
    if (n.deleted > 0) text += ", " + std::to_string(n.deleted) + " deleted left out";
    if (n.notTried > 0) text += ", " + std::to_string(n.notTried) + " not tried";
    return text;
}

void runImport(const CancellationTokenPtr& ctx, const ProgressCallback& cb, const ImportOptions& options,
               RunCounts& counts)
{
    std::int64_t& count = counts.imported;
    const RunSettings settings =
        options.values ? *options.values : runSettingsFrom(options.settings ? *options.settings : importSettings());
    const ImportHooks& hooks = options.hooks;
    auto cancelled = [&] { return ctx && ctx->fired(); };
    // The one last report of a cancelled run: how many messages the server holds from it.
    auto reportCancelled = [&] {
        cb(Report{ReportKind::Cancelled, "Import cancelled: " + std::to_string(count) + " mails imported"});
    };

    // A stage failure: logged with the error alone, reported with its context, and the run ends.
    auto stageFailed = [&](const std::string& context, const Error& err) {
        if (cancelled()) return reportCancelled();
        logError(err.message());
        cb(Report{ReportKind::Failed, context + err.message()});
    };

    cb(Report{ReportKind::Progress, "Decompressing selected archive"});
    // Removed with everything in it on every way out of the run.
    auto unpacked = UnpackedArchive::unpack(settings.path, options.unpack);
    if (!unpacked) {
        stageFailed("Error encountered while decompressing: ", unpacked.error());
        return;
    }
    const UnpackedArchive &archive = **unpacked;
    cb(Report{ReportKind::Progress, "Finished decompressing"});
    if (cancelled()) return reportCancelled();
    // Found before connecting: an archive without a mailbox needs no sign-in.
    // Counted with the import's own splitter, so every message counted ends up in one of the counts.
    auto survey = surveyTree(archive, SurveyOptions{true, options.includeDeleted, ctx});
    if (cancelled()) return reportCancelled();
    if (!survey) {
        stageFailed("Error encountered while importing: ", survey.error());
        return;
    }
    if (survey->mailboxes == 0) {
        stageFailed("Error encountered while importing: ", Error("no mailbox found in the archive"));
        return;
    }
    counts.total = survey->messages;
    counts.totalBytes = survey->bytes;
    if (hooks.extracted) hooks.extracted(archive);

    imap::Environment env = options.imapEnv;
    if (!env.cancel) env.cancel = ctx;
    if (!env.waiting)
        env.waiting = [&cb](const imap::RetryWait& w) {
            Report notice{ReportKind::Progress, waitText(w)};
            notice.wait = w.wait;
            cb(notice);
        };
    auto session =
        options.connect ? options.connect(settings.connect) : connectImap(settings.connect, env, options.pipeline);
    // A sign-in that expired before the run: every message is counted as not tried.
    std::string expiredAtStart;
    if (!session && isSignInExpired(session.error())) {
        expiredAtStart = session.error().message();
        session = ImportSession{};
    } else if (!session) {
        stageFailed("Error encountered while connecting: ", session.error());
        return;
    } else {
        cb(Report{ReportKind::Progress, "Successfully connected to IMAP server"});
    }
    // A session that answers each append at once goes the same way, its outcome handed on at once.
    if (!session->queueAppend && session->appendToMailbox)
        session->queueAppend = [append = session->appendToMailbox](const std::string& name, MessageReader m,
                                                                   const std::optional<std::string>& date,
                                                                   imap::AppendDone done) {
            auto outcome = append(name, m, date);
            done(outcome, m);
        };

    // What one mbox file gave; pipelined, its last answers may come after the next file has begun.
    struct FileCounts {
        std::int64_t stored = 0;
        std::int64_t skipped = 0;
        std::int64_t notImported = 0; // its mailbox could not be created
        std::int64_t deleted = 0;
        std::string mailbox; // below the import folder: a refusal may be answered once the next file began
    };
    auto file = std::make_shared<FileCounts>();
    bool mailboxRead = false;    // what the current mailbox holds has been read, or could not be
    bool mailboxCreated = false; // its creation was not refused (a refusal was reported already)
    bool mailboxMissing = false; // its creation was refused and it is not there: nothing goes in
    std::string currentMailbox;
    std::string currentLevels; // the current mailbox below the import folder, "/" between levels
    // Set when the mailbox takes nothing more: the walk goes on only to count what is left.
    std::string stopped = expiredAtStart;
    std::string stoppedAdvice; // what running again does, after the counts
    bool signInExpired = !expiredAtStart.empty();
    std::string lastRefusal;
    int sameRefusals = 0;
    // The first message or mailbox that could not be sent ends the run.
    auto stopNotSent = [&](const Error& e) {
        // A sign-in that can no longer be renewed: the next run starts with a new one.
        if (isSignInExpired(e)) {
            if (stopped.empty()) {
                stopped = e.message();
                signInExpired = true;
            }
            return;
        }
        if (!stopped.empty()) return;
        stopped = notSentStop(e);
        if (e.is(ErrorKind::RetryLater))
            stoppedAdvice = ". Run the import again later (tomorrow): the messages already stored are skipped";
        else if (e.is(ErrorScope::Connection))
            stoppedAdvice = ". Running the import again continues where it stopped";
        else
            stoppedAdvice = ". Running the import again later continues where it stopped";
    };

    // One message's outcome, in message order: counts, reports, and whether the run must stop.
    std::function<void(const Result<void>&, MessageReader&, std::size_t, FileCounts&)> finished =
        [&](const Result<void>& appended, MessageReader& message, std::size_t size, FileCounts& from) {
            // A pipelined message left unsent or cut off by a cancel: not stored, not a refusal.
            if (!appended && cancelled()) return;
            if (!appended && (notSent(appended.error()) || isSignInExpired(appended.error()))) {
                // Not stored, and not refused either: the run ends, and the next one sends it.
                ++counts.notTried;
                logError(appended.error().message());
                stopNotSent(appended.error());
                return;
            }
            if (hooks.message) hooks.message(size, appended.has_value());
            if (appended) {
                sameRefusals = 0;
                ++count;
                ++from.stored;
                cb(Report{ReportKind::MessageStored, "Processed total of " + std::to_string(count) + " mails"});
                return;
            }
            const std::string& why = appended.error().message();
            logError(why);
            ++counts.refused;
            // The append may have consumed the reader; the report parses the message from its start.
            message.rewind();
            treatMailImportError(appended.error(), cb, message, from.mailbox);
            if (appended.error().code() == "OVERQUOTA") {
                stopped = "the mailbox is full (" + why + ")";
            } else if (mayMeanFull(appended.error())) {
                sameRefusals = why == lastRefusal ? sameRefusals + 1 : 1;
                lastRefusal = why;
                if (sameRefusals >= kSameRefusalsToStop)
                    stopped = "the server refused " + std::to_string(sameRefusals) + " messages in a row (" + why + ")";
            }
        };

    auto appendMessage = [&](MessageReader& message) {
        // Looked at before each message, so a cancel never waits for the rest of a file.
        if (cancelled()) throw StopReading{};
        if (!stopped.empty()) {
            ++counts.notTried;
            return;
        }
        // Appended into a mailbox that is not there, each would only be refused.
        if (mailboxMissing) {
            ++counts.notTried;
            ++file->notImported;
            return;
        }
        const std::size_t size = message.remaining();
        // The state the mail program left: its flags go with the message; deleted mail stays out.
        if (!mail::takeMessageState(message, options.includeDeleted)) {
            ++counts.deleted;
            ++file->deleted;
            return;
        }
        if (!mailboxRead && session->readMailbox) {
            // Before the first APPEND: what is there already, for skipping it and
            // for telling after a broken connection whether a message got stored.
            mailboxRead = true;
            if (auto read = session->readMailbox(currentMailbox); !read) {
                if (cancelled()) throw StopReading{};
                logError(read.error().message());
                if (notSent(read.error())) {
                    stopNotSent(read.error());
                    ++counts.notTried;
                    return;
                }
                cb(Report{ReportKind::Error, "Error encountered while reading mailbox \"" + currentMailbox +
                                                 "\": " + read.error().message() +
                                                 "; its messages are appended without looking for copies"});
            }
        }
        if (options.skipExisting && session->alreadyStored && session->alreadyStored(currentMailbox, message)) {
            ++counts.skipped;
            ++file->skipped;
            if (hooks.skipped) hooks.skipped(size);
            return;
        }
        logDebug("Appending mail with Content-Length: " + std::to_string(size));
        // The outcome comes now or later, in message order, through finished.
        std::optional<Result<void>> notQueued;
        try {
            const std::optional<std::string> date = options.keepDates ? originalDate(message) : std::nullopt;
            MessageReader copy(message.bytes());
            copy.setEnvelope(message.envelope());
            copy.setFlags(message.flags());
            session->queueAppend(currentMailbox, std::move(copy), date,
                                 [&finished, size, from = file](const Result<void>& outcome, MessageReader& m) {
                                     finished(outcome, m, size, *from);
                                 });
        } catch (const std::bad_alloc&) {
            // The command around a very large message could not be built: the
            // server has seen nothing of it, and the next message may fit.
            notQueued = fail("the message (" + std::to_string(size) + " bytes) is too large to be held in memory");
        }
        if (notQueued) {
            // Reported after the messages before it.
            if (session->flushAppends) session->flushAppends();
            finished(*notQueued, message, size, *file);
        }
        // A cancel on the way: the rest of the file is not read.
        if (cancelled()) throw StopReading{};
    };

    auto handleItem = [&](const StructuredMboxFile& item) {
        if (cancelled()) return;
        if (item.Type == FolderType) {
            if (!stopped.empty()) return;
            currentMailbox = mailboxName(settings.imapVirtroot, item.Path);
            currentLevels = mailboxName("", item.Path);
            counts.mailbox = currentMailbox;
            if (hooks.mailbox) hooks.mailbox(currentMailbox);
            logDebug("Creating mailbox: " + currentMailbox);
            mailboxCreated = false;
            mailboxMissing = false;
            if (auto created = session->createMailbox(currentMailbox); !created) {
                if (cancelled()) return;
                logError(created.error().message());
                if (notSent(created.error())) return stopNotSent(created.error());
                mailboxMissing = true;
                cb(Report{ReportKind::Error, "Error encountered while creating mailbox: " + created.error().message()});
                return;
            }
            mailboxCreated = true;
            cb(Report{ReportKind::Progress, "Created \"" + currentMailbox + "\" mailbox"});
        } else if (item.Type == MboxType) {
            file = std::make_shared<FileCounts>();
            file->mailbox = currentLevels;
            // A mailbox whose creation failed cannot be read either: one report is enough.
            mailboxRead = !mailboxCreated;
            Result<void> read;
            bool cutShort = false;
            try {
                read = readMboxFile(item.Path, appendMessage);
            } catch (const StopReading&) {
                cutShort = true;
            } catch (const std::bad_alloc&) {
                read = fail("a message is too large to be held in memory; the rest of the file is skipped");
            }
            // Pipelined, the file's own reports wait for its last answers, which come
            // while the next mailbox is made ready; otherwise (and when anything
            // went wrong) the answers still awaited come first, also before a
            // cancelled run counts what the server holds.
            const bool deferred = session->afterAppends && !cutShort && read && stopped.empty();
            if (!deferred && session->flushAppends) session->flushAppends();
            if (cutShort) return;
            if (!stopped.empty() && read) return;
            if (!read) {
                logError(read.error().message());
                cb(Report{ReportKind::Error, "Error encountered while processing mbox: " + read.error().message()});
                return;
            }
            auto reportFile = [&cb, &stopped, counts = file, box = currentMailbox] {
                // A stop on the way leaves the file unfinished: no report of it.
                if (!stopped.empty()) return;
                if (counts->notImported > 0) {
                    const std::string text = "Not imported: " + std::to_string(counts->notImported) + " mails of \"" +
                                             box + "\", a mailbox that could not be created";
                    logError(text);
                    cb(Report{ReportKind::Error, text});
                    return;
                }
                if (counts->skipped > 0)
                    cb(Report{ReportKind::Progress, "Skipped " + std::to_string(counts->skipped) +
                                                        " mails already in \"" + box + "\""});
                if (counts->deleted > 0)
                    cb(Report{ReportKind::Progress, "Left out " + std::to_string(counts->deleted) +
                                                        " messages deleted in the mail program from \"" + box + "\""});
                cb(Report{ReportKind::Progress,
                          "Imported " + std::to_string(counts->stored) + " mails in \"" + box + "\""});
            };
            if (deferred)
                session->afterAppends(reportFile);
            else
                reportFile();
        }
    };

    auto walked = readMboxDir(archive.root(), handleItem, archive.walkOptions());
    if (session->flushAppends) session->flushAppends();
    if (!walked) {
        // The session is left as it is: only a completed walk logs out.
        stageFailed("Error encountered while importing: ", walked.error());
        return;
    }
    // A cancelled run drops its connection without LOGOUT: nothing may keep it waiting.
    if (cancelled()) return reportCancelled();
    if (!survey->companions.empty()) logInfo(companionsReport(survey->companions));
    for (const std::string& text : leftOutReports(*survey)) {
        logError(text);
        cb(Report{ReportKind::Error, text});
    }
    if (!archive.notWritten().empty()) {
        const std::string text = notWrittenReport(archive.notWritten());
        logError(text);
        cb(Report{ReportKind::Error, text});
    }
    if (!stopped.empty()) {
        std::string text = "Import stopped: " + stopped + ": " + countsText(counts);
        text += signInExpired ? ". Sign in again and run the import again: it continues where it stopped" : stoppedAdvice;
        logError(text);
        Report last{ReportKind::Failed, text};
        last.signInExpired = signInExpired;
        cb(last);
    } else {
        cb(Report{ReportKind::Finished, "Finished importing: " + countsText(counts)});
    }
    if (session->close) session->close();
}

} // namespace

void importMbox2Imap(CancellationTokenPtr ctx, ProgressCallback cb, const ImportOptions& options)
{
    // Whatever happens inside, the run ends with exactly one last report.
    bool finalSent = false;
    RunCounts counts;
    ProgressCallback report = [&](const Report& r) {
        if (finalSent) return;
        finalSent = r.isFinal();
        Report counted = r;
        counted.imported = counts.imported;
        counted.refused = counts.refused;
        counted.notTried = counts.notTried;
        counted.skipped = counts.skipped;
        counted.deleted = counts.deleted;
        counted.total = counts.total;
        counted.totalBytes = counts.totalBytes;
        counted.mailbox = counts.mailbox;
        cb(counted);
    };
    std::string failure;
    try {
        runImport(ctx, report, options, counts);
        return;
    } catch (const std::bad_alloc&) {
        failure = "not enough memory";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (finalSent) return;
    try {
        logError(failure);
        report(Report{ReportKind::Failed, "Error encountered while importing: " + failure});
    } catch (...) {
        // The report channel itself failed: nothing is left to tell.
    }
}

} // namespace yantu
