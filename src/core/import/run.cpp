#include "core/import/run.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <new>

#include "core/archive/workdir.h"
#include "core/imap/client.h"
#include "core/imap/error.h"
#include "core/imap/naming.h"
#include "core/import/background_connect.h"
#include "core/import/failed_message.h"
#include "core/import/ledger.h"
#include "core/import/lookahead.h"
#include "core/import/original_date.h"
#include "core/import/stop_policy.h"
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
    if (auto learned = c->personalNamespace())
        *naming = std::move(*learned);
    else
        logInfo("Mailbox names stay as they are: " + learned.error().message());
    ImportSession session;
    session.createMailbox = [c, naming](const std::string& name) {
        return imap::createMailbox(*naming, name, [&c](const std::string& n) { return c->CreateMailbox(n); });
    };
    // Exactly once is the import's: the session only tells it what it stored and asks after a break.
    auto ledger = std::make_shared<MailboxLedger>();
    // A killed run's server may still be storing what it sent.
    if (takeInterruptedRunFound()) ledger->settleBeforeFirstRead();
    c->setLedger(ledger);
    session.readMailbox = [c, ledger, naming](const std::string& name) {
        return ledger->read(*c, imap::serverMailboxName(name, *naming));
    };
    session.setShared = [ledger](std::unordered_set<std::string> shared) { ledger->setShared(std::move(shared)); };
    session.rereadMailbox = [c, ledger, naming](const std::string& name) {
        const std::string box = imap::serverMailboxName(name, *naming);
        ledger->forget(box);
        return ledger->read(*c, box);
    };
    session.shortfalls = [c, ledger, naming](const std::vector<std::string>& names) -> Result<std::vector<std::int64_t>> {
        std::vector<std::string> known; // the server's names of the mailboxes the ledger read
        std::vector<std::int64_t> expected;
        for (const std::string& name : names)
            if (auto n = ledger->expected(imap::serverMailboxName(name, *naming))) {
                known.push_back(imap::serverMailboxName(name, *naming));
                expected.push_back(*n);
            }
        std::vector<std::uint32_t> counts;
        if (!known.empty()) {
            auto counted = c->messageCounts(known);
            if (!counted) return std::unexpected(counted.error());
            counts = std::move(*counted);
        }
        std::vector<std::int64_t> missing;
        std::size_t k = 0;
        for (const std::string& name : names) {
            if (k < known.size() && known[k] == imap::serverMailboxName(name, *naming)) {
                missing.push_back(std::max<std::int64_t>(0, expected[k] - static_cast<std::int64_t>(counts[k])));
                ++k;
            } else {
                missing.push_back(0);
            }
        }
        return missing;
    };
    session.alreadyStored = [ledger, naming](const std::string& name, const MessageReader& m) {
        return ledger->alreadyThere(imap::serverMailboxName(name, *naming), m);
    };
    c->setPipelineDepth(pipeline);
    session.queueAppend = [c, naming](const std::string& name, MessageReader m, const std::optional<std::string>& date,
                                      imap::AppendDone done) {
        c->queueAppend(imap::serverMailboxName(name, *naming), std::move(m), date, std::move(done));
    };
    session.flushAppends = [c] { c->flushAppends(); };
    session.prepareMailbox = [c, naming](const std::string& name) {
        // Not while the first CREATE may still learn the "INBOX" prefix: the name could change.
        if (naming->prefixUnknown && naming->prefix.empty() && !naming->delimiter.empty()) return false;
        return c->prepareMailbox(imap::serverMailboxName(name, *naming));
    };
    session.prepareWithin = [c] { return c->pipelineDepth(); };
    session.withdrawPrepared = [c] { c->withdrawPrepared(); };
    session.noteExisting = [c, naming](const std::string& folder) {
        // Only the server knows which mailboxes were there: none of those is ever withdrawn.
        const std::string parent = folder.empty() ? std::string() : imap::serverMailboxName(folder, *naming);
        if (auto noted = c->noteExisting(parent); !noted)
            logInfo("The mailboxes there before the run could not be listed (" + noted.error().message() +
                    "): none made ready ahead is removed");
    };
    session.existedBefore = [c, naming](const std::string& name) {
        return c->existedBefore(imap::serverMailboxName(name, *naming));
    };
    session.afterAppends = [c](std::function<void()> note) { c->queueNote(std::move(note)); };
    session.close = [c] { c->Close(); };
    return session;
}

ImportSession::QueueAppend answeredAtOnce(
    std::function<Result<void>(const std::string&, MessageReader&, const std::optional<std::string>&)> append)
{
    return [append = std::move(append)](const std::string& name, MessageReader m,
                                         const std::optional<std::string>& date, imap::AppendDone done) {
        auto outcome = append(name, m, date);
        done(outcome, m);
    };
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
                       s.imapVirtroot.get(), s.copyPerLabel.load()};
}

namespace {

// What one mbox file gave; pipelined, its last answers may come after the next file has begun.
struct FileCounts {
    MailboxTally tally;  // its mailbox as the status texts name it, and its counts
    std::string levels;  // its mailbox below the import folder: a refusal may be answered once the next file began
    std::size_t walkIndex = static_cast<std::size_t>(-1); // its place in the survey's walk order, if found there
    std::string path; // the mbox file, in the working folder
};

// The run's counts (the messages of a mailbox that could not be created among
// those not tried) and what the reports carry beside them.
struct RunCounts : Counts {
    std::optional<std::int64_t> total; // counted before connecting
    std::int64_t totalBytes = 0;
    std::string mailbox; // the one the run is at
    std::vector<std::shared_ptr<FileCounts>> files; // every file reached, in order
    std::vector<std::string> passedOver, notMbox;  // the archive's files that are no mailbox
};

// The last report's account of the run.
std::shared_ptr<const RunSummary> summaryOf(const RunCounts& counts)
{
    auto summary = std::make_shared<RunSummary>();
    for (const auto& f : counts.files) summary->mailboxes.push_back(f->tally);
    summary->passedOver = counts.passedOver;
    summary->notMbox = counts.notMbox;
    return summary;
}

// The message as the append queue keeps it until its outcome. A large
// message's bytes are taken rather than copied: held twice, it would double the
// memory a run needs. Small ones are copied, so the reader keeps its buffer for
// the next message. A spooled message's bytes are in their file: its copy shares it.
MessageReader queuedCopy(MessageReader& message)
{
    constexpr std::size_t kTakeAbove = 1u << 20;
    if (message.spooled()) return message;
    MessageReader copy(message.size() > kTakeAbove ? message.release() : message.bytes());
    copy.setEnvelope(message.envelope());
    copy.setFlags(message.flags());
    return copy;
}

// A message that was not sent: the connection could not be made again, or the
// server took nothing however long it was waited for. Never a refusal.
// A spent daily allowance refuses every message alike: none is at fault.
bool notSent(const Error& e)
{
    return e.is(ErrorScope::Connection) || e.is(ErrorKind::RetryAfterWait) || e.is(ErrorKind::RetryLater) ||
           e.is(ErrorKind::Cancelled);
}

std::string countsText(const RunCounts& n)
{
    std::string text = std::to_string(n.imported) + " imported, " + std::to_string(n.refused) + " refused";
    if (n.skipped > 0) text += ", " + std::to_string(n.skipped) + " skipped";
    if (n.deleted > 0) text += ", " + std::to_string(n.deleted) + " deleted left out";
    if (n.notTried > 0) text += ", " + std::to_string(n.notTried) + " not tried";
    return text;
}

// The last report of a stopped run: why, the counts, and what running it again does.
std::string stopText(const Stop& stop, const RunCounts& counts)
{
    const std::string& why = stop.why.message();
    std::string cause, advice;
    switch (stop.reason) {
    case StopReason::MailboxFull: cause = "the mailbox is full (" + why + ")"; break;
    case StopReason::RefusedInARow:
        cause = "the server refused " + std::to_string(stop.inARow) + " messages in a row (" + why + ")";
        break;
    case StopReason::SignInExpired:
        cause = why;
        advice = ". Sign in again and run the import again: it continues where it stopped";
        break;
    case StopReason::AllowanceSpent:
        cause = "the server's daily upload limit was reached (" + why + ")";
        advice = ". Run the import again later (tomorrow): the messages already stored are skipped";
        break;
    case StopReason::ConnectionLost:
        cause = "the connection to the server was lost (" + why + ")";
        advice = ". Running the import again continues where it stopped";
        break;
    case StopReason::ServerUnavailable:
    case StopReason::Cancelled:
    case StopReason::None:
        cause = "the server is unavailable (" + why + ")";
        advice = ". Running the import again later continues where it stopped";
        break;
    }
    return "Import stopped: " + cause + ": " + countsText(counts) + advice;
}

// One import run: its stages in order (unpack, survey, connect, walk, end),
// each a method, and what they share as members. Every way out sends one last
// report.
class ImportRun {
public:
    ImportRun(const CancellationTokenPtr& ctx, const ProgressCallback& cb, const ImportOptions& options,
              RunCounts& counts)
        : m_ctx(ctx), m_cb(cb), m_options(options), m_hooks(options.hooks), m_counts(counts),
          m_settings(options.values ? *options.values
                                    : runSettingsFrom(options.settings ? *options.settings : importSettings()))
    {
    }

    ImportRun(const ImportRun&) = delete;
    ImportRun& operator=(const ImportRun&) = delete;

    void run()
    {
        // A session of the run's own connector is opened in turn, as before.
        if (!m_options.connect)
            m_connecting.start(m_settings, m_options.imapEnv, m_options.pipeline, m_ctx, m_cb);
        if (!unpack() || !survey()) return m_connecting.giveUp();
        if (!connect()) return;
        walk();
    }

private:
    bool cancelled() const { return m_ctx && m_ctx->fired(); }

    // The one last report of a cancelled run: how many messages the server holds from it.
    void reportCancelled()
    {
        accountForTheRest();
        Report last{ReportKind::Cancelled, "Import cancelled: " + std::to_string(m_counts.imported) + " mails imported"};
        last.stop = StopReason::Cancelled;
        m_cb(last);
    }

    // A stage failure: logged with the error alone, reported with its context, and the run ends.
    void stageFailed(const std::string& context, const Error& err)
    {
        if (cancelled()) return reportCancelled();
        accountForTheRest();
        logError(err.message());
        m_cb(failure(ReportKind::Failed, context, err));
    }

    // Trust, then verify: a server may answer OK and keep less (GNU Mailutils
    // kept one of the messages appended into the mailbox it had open). One
    // count of every mailbox the run stored into tells; what is missing is
    // named and counted as refused, never as imported, and the run fails.
    // Only after a run that went to its end.
    void verifyStored()
    {
        // A stopped run is run again, and that run reads what each mailbox holds anyway.
        if (!m_session.shortfalls || m_stops.stopped()) return;
        std::vector<std::string> boxes;
        std::vector<FileCounts*> files;
        for (const auto& f : m_counts.files) {
            if (f->tally.imported == 0) continue;
            boxes.push_back(f->tally.mailbox);
            files.push_back(f.get());
        }
        if (boxes.empty()) return;
        auto missing = m_session.shortfalls(boxes);
        if (!missing) {
            logInfo("What the server holds could not be counted: " + missing.error().message());
            return;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::int64_t lost = std::min((*missing)[i], files[i]->tally.imported);
            if (lost <= 0) continue;
            files[i]->tally.imported -= lost;
            files[i]->tally.refused += lost;
            m_counts.imported -= lost;
            m_counts.refused += lost;
            const auto [sent, stored] = sendAgain(*files[i]);
            const std::string text = "Missing after the import: \"" + files[i]->tally.mailbox + "\" held " +
                                     std::to_string(lost) + " mails fewer than the server accepted; sent again once (" +
                                     std::to_string(stored) + " of " + std::to_string(sent) +
                                     " accepted), they count as refused: check the mailbox, or run the import again";
            logError(text);
            m_cb(Report{ReportKind::Error, text});
        }
    }

    // The messages of a file the server accepted and did not keep go again,
    // once: what its mailbox holds is read anew, and every message of the file
    // it lacks is sent. How many were sent, and how many the server accepted.
    std::pair<std::int64_t, std::int64_t> sendAgain(const FileCounts& file)
    {
        const std::string& box = file.tally.mailbox;
        if (!m_session.rereadMailbox || !m_session.alreadyStored || !m_session.queueAppend || file.path.empty())
            return {0, 0};
        if (auto reread = m_session.rereadMailbox(box); !reread) {
            logInfo("\"" + box + "\" could not be read again: " + reread.error().message());
            return {0, 0};
        }
        std::int64_t sent = 0, stored = 0;
        Result<void> read;
        auto each = [&](MessageReader& message) {
            if (cancelled()) throw StopReading{};
            if (!mail::takeMessageState(message, m_options.includeDeleted)) return;
            if (m_session.alreadyStored(box, message)) return;
            ++sent;
            const std::optional<std::string> date = m_options.keepDates ? originalDate(message) : std::nullopt;
            m_session.queueAppend(box, queuedCopy(message), date,
                                  [&stored](const Result<void>& outcome, MessageReader&) {
                                      if (outcome) ++stored;
                                  });
        };
        try {
            read = readMboxFile(file.path, each,
                                SpoolOptions{m_archive->scratchDir(), m_options.spoolAbove, !m_options.keepLargeMessages});
        } catch (const StopReading&) {
            read = fail("the run was cancelled");
        }
        if (m_session.flushAppends) m_session.flushAppends();
        if (!read) logInfo("\"" + box + "\" could not be sent again whole: " + read.error().message());
        return {sent, stored};
    }

    // Every message the survey counted has one outcome, whatever way the run
    // ends: those of files cut short or never reached (a cancel, a stop, a
    // failure) and those a cancel left without an answer count as not tried,
    // in their own mailbox, so the counts add up to the total.
    void accountForTheRest()
    {
        const auto& order = m_survey.walkOrder;
        if (!m_counts.total || order.empty()) return;
        std::vector<std::shared_ptr<FileCounts>> files;
        std::vector<std::shared_ptr<FileCounts>> elsewhere; // reached, but not in the survey's order
        std::vector<std::shared_ptr<FileCounts>> at(order.size());
        for (const auto& f : m_counts.files) {
            if (f->walkIndex < order.size() && !at[f->walkIndex])
                at[f->walkIndex] = f;
            else
                elsewhere.push_back(f);
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            auto f = at[i];
            if (!f && order[i].messages > 0) {
                f = std::make_shared<FileCounts>();
                f->tally.mailbox = mailboxName(m_settings.imapVirtroot, order[i].path);
                f->levels = mailboxName("", order[i].path);
                f->walkIndex = i;
            }
            if (!f) continue;
            const std::int64_t left = order[i].messages - f->tally.handled();
            if (left > 0) {
                f->tally.notTried += left;
                m_counts.notTried += left;
            }
            files.push_back(std::move(f));
        }
        files.insert(files.end(), elsewhere.begin(), elsewhere.end());
        m_counts.files = std::move(files);
    }

    // The archive into a private folder, removed with everything in it on every way out of the run.
    bool unpack()
    {
        m_cb(Report{ReportKind::Progress, "Decompressing selected archive"});
        UnpackOptions unpackOptions = m_options.unpack;
        // The window's choice comes with the settings, the CLI's with the options.
        unpackOptions.shapes.copyPerLabel = unpackOptions.shapes.copyPerLabel || m_settings.copyPerLabel;
        auto unpacked = UnpackedArchive::unpack(m_settings.path, unpackOptions);
        if (!unpacked) {
            stageFailed("Error encountered while decompressing: ", unpacked.error());
            return false;
        }
        m_archive = std::move(*unpacked);
        m_cb(Report{ReportKind::Progress, "Finished decompressing"});
        if (cancelled()) {
            reportCancelled();
            return false;
        }
        return true;
    }

    // Found before anything is done on the server: an archive without a mailbox
    // ends the run there. Counted with the import's own splitter, so every
    // message counted ends up in one of the counts.
    bool survey()
    {
        auto found = surveyTree(*m_archive, SurveyOptions{true, m_options.includeDeleted, m_ctx});
        if (cancelled()) {
            reportCancelled();
            return false;
        }
        if (!found) {
            stageFailed("Error encountered while importing: ", found.error());
            return false;
        }
        if (found->mailboxes == 0) {
            stageFailed("Error encountered while importing: ", Error("no mailbox found in the archive"));
            return false;
        }
        m_survey = std::move(*found);
        m_counts.total = m_survey.messages;
        m_counts.totalBytes = m_survey.bytes;
        m_counts.passedOver = m_survey.passedOver;
        m_counts.notMbox = m_survey.notMbox;
        if (m_hooks.surveyed) m_hooks.surveyed(*m_archive, m_survey);
        return true;
    }

    bool connect()
    {
        const bool ownConnector = !m_connecting.started();
        Result<ImportSession> session =
            ownConnector ? m_options.connect(m_settings.connect) : m_connecting.take(m_cb);
        if (!session && isSignInExpired(session.error())) {
            // A sign-in that expired before the run: every message is counted as not tried.
            m_stops.notSent(session.error());
            session = ImportSession{};
        } else if (!session) {
            stageFailed("Error encountered while connecting: ", session.error());
            return false;
        } else {
            m_cb(Report{ReportKind::Progress, "Successfully connected to IMAP server"});
        }
        m_session = std::move(*session);
        if (ownConnector && m_session.noteExisting) m_session.noteExisting(m_settings.imapVirtroot);
        if (m_session.setShared) m_session.setShared(std::move(m_survey.shared));
        return true;
    }

    // Every mailbox and mbox file in walk order, then the run's end.
    void walk()
    {
        auto walked = readMboxDir(m_archive->root(), [this](const StructuredMboxFile& item) { handleItem(item); },
                                  m_archive->walkOptions());
        if (m_session.flushAppends) m_session.flushAppends();
        // Cancelled or stopped before the mailboxes made ready ahead: not left there empty.
        if (m_session.withdrawPrepared) m_session.withdrawPrepared();
        if (!walked) {
            // The session is left as it is: only a completed walk logs out.
            stageFailed("Error encountered while importing: ", walked.error());
            return;
        }
        // A cancelled run drops its connection without LOGOUT: nothing may keep it waiting.
        if (cancelled()) return reportCancelled();
        end();
    }

    void end()
    {
        if (!m_survey.companions.empty()) logInfo(companionsReport(m_survey.companions));
        for (const std::string& text : shapeReports(m_survey)) {
            logInfo(text);
            m_cb(Report{ReportKind::Progress, text});
        }
        for (const std::string& text : leftOutReports(m_survey)) {
            logError(text);
            m_cb(Report{ReportKind::Error, text});
        }
        if (!m_archive->notWritten().empty()) {
            const std::string text = notWrittenReport(m_archive->notWritten());
            logError(text);
            m_cb(Report{ReportKind::Error, text});
        }
        for (const UnpackDamage& damage : m_archive->damage()) {
            logError(damageReport(damage));
            m_cb(Report{ReportKind::Error, damageReport(damage)});
        }
        verifyStored();
        accountForTheRest();
        if (const Stop& stop = m_stops.stop()) {
            const std::string text = stopText(stop, m_counts);
            logError(text);
            Report last{ReportKind::Failed, text};
            last.error = stop.why;
            last.stop = stop.reason;
            m_cb(last);
        } else {
            std::string text = "Finished importing: " + countsText(m_counts);
            for (const UnpackDamage& damage : m_archive->damage()) text += ". " + damageReport(damage);
            m_cb(Report{ReportKind::Finished, text});
        }
        if (m_session.close) m_session.close();
    }

    void handleItem(const StructuredMboxFile& item)
    {
        if (cancelled()) return;
        if (item.Type == FolderType)
            enterMailbox(item);
        else if (item.Type == MboxType)
            importFile(item);
    }

    void enterMailbox(const StructuredMboxFile& item)
    {
        // Named even after a stop: the messages left are counted as its.
        m_mailbox = mailboxName(m_settings.imapVirtroot, item.Path);
        m_levels = mailboxName("", item.Path);
        m_here = m_lookAhead.enter(item.Path);
        if (m_stops.stopped()) return;
        m_counts.mailbox = m_mailbox;
        if (m_hooks.mailbox) m_hooks.mailbox(m_mailbox);
        logDebug("Creating mailbox: " + m_mailbox);
        m_mailboxCreated = false;
        m_mailboxMissing = false;
        if (auto created = m_session.createMailbox(m_mailbox); !created) {
            if (cancelled()) return;
            logError(created.error().message());
            if (notSent(created.error())) return m_stops.notSent(created.error());
            m_mailboxMissing = true;
            inOrder(failure(ReportKind::Error, "Error encountered while creating mailbox: ", created.error()));
            return;
        }
        m_mailboxCreated = true;
        const bool existed = m_session.existedBefore && m_session.existedBefore(m_mailbox);
        inOrder(Report{ReportKind::Progress,
                       (existed ? "Using the existing \"" : "Created \"") + m_mailbox + "\" mailbox"});
        m_lookAhead.prepare(m_session, m_settings.imapVirtroot);
    }

    // A report about the mailbox the walk just came to, given once those about
    // the messages before it are: with a pipeline, their outcomes may still be
    // coming.
    void inOrder(Report report)
    {
        if (m_session.afterAppends)
            m_session.afterAppends([this, report = std::move(report)] { m_cb(report); });
        else
            m_cb(report);
    }

    void importFile(const StructuredMboxFile& item)
    {
        m_file = std::make_shared<FileCounts>();
        m_file->tally.mailbox = m_mailbox;
        m_file->levels = m_levels;
        m_file->walkIndex = m_here;
        m_file->path = item.Path;
        m_counts.files.push_back(m_file);

        // A mailbox whose creation failed cannot be read either: one report is enough.
        m_mailboxRead = !m_mailboxCreated;
        Result<void> read;
        bool cutShort = false;
        try {
            read = readMboxFile(item.Path, [this](MessageReader& message) { appendMessage(message); },
                                SpoolOptions{m_archive->scratchDir(), m_options.spoolAbove,
                                             !m_options.keepLargeMessages});
        } catch (const StopReading&) {
            cutShort = true;
        } catch (const std::bad_alloc&) {
            read = fail("a message is too large to be held in memory; the rest of the file is skipped");
        }
        // Pipelined, the file's own reports wait for its last answers, which come
        // while the next mailbox is made ready; otherwise (and when anything
        // went wrong) the answers still awaited come first, also before a
        // cancelled run counts what the server holds.
        const bool deferred = m_session.afterAppends && !cutShort && read && !m_stops.stopped();
        if (!deferred && m_session.flushAppends) m_session.flushAppends();
        if (cutShort) return;
        if (m_stops.stopped() && read) return;
        if (!read) {
            logError(read.error().message());
            if (m_hooks.fileFailed) m_hooks.fileFailed(read.error());
            m_cb(failure(ReportKind::Error, "Error encountered while processing mbox: ", read.error()));
            return;
        }
        auto report = [this, file = m_file] { reportFile(*file); };
        if (deferred)
            m_session.afterAppends(report);
        else
            report();
    }

    // What one file gave, once its last outcome is known.
    void reportFile(const FileCounts& file)
    {
        // A stop on the way leaves the file unfinished: no report of it.
        if (m_stops.stopped()) return;
        const MailboxTally& n = file.tally;
        const std::string& box = n.mailbox;
        if (n.notImported > 0) {
            const std::string text = "Not imported: " + std::to_string(n.notImported) + " mails of \"" + box +
                                     "\", a mailbox that could not be created";
            logError(text);
            m_cb(Report{ReportKind::Error, text});
            return;
        }
        if (n.skipped > 0)
            m_cb(Report{ReportKind::Progress, "Skipped " + std::to_string(n.skipped) + " mails already in \"" + box + "\""});
        if (n.deleted > 0)
            m_cb(Report{ReportKind::Progress, "Left out " + std::to_string(n.deleted) +
                                                  " messages deleted in the mail program from \"" + box + "\""});
        m_cb(Report{ReportKind::Progress, "Imported " + std::to_string(n.imported) + " mails in \"" + box + "\""});
    }

    void appendMessage(MessageReader& message)
    {
        // Looked at before each message, so a cancel never waits for the rest of a file.
        if (cancelled()) throw StopReading{};
        if (m_stops.stopped()) {
            ++m_counts.notTried;
            ++m_file->tally.notTried;
            return;
        }
        // Appended into a mailbox that is not there, each would only be refused.
        if (m_mailboxMissing) {
            ++m_counts.notTried;
            ++m_file->tally.notImported;
            return;
        }
        m_lookAhead.messageRead();
        const std::size_t size = message.remaining();
        // The state the mail program left: its flags go with the message; deleted mail stays out.
        if (!mail::takeMessageState(message, m_options.includeDeleted)) {
            ++m_counts.deleted;
            ++m_file->tally.deleted;
            if (m_hooks.deleted) m_hooks.deleted(size);
            return;
        }
        if (!m_mailboxRead && m_session.readMailbox) {
            // Before the first APPEND: what is there already, for skipping it and
            // for telling after a broken connection whether a message got stored.
            m_mailboxRead = true;
            if (auto read = m_session.readMailbox(m_mailbox); !read) {
                if (cancelled()) throw StopReading{};
                logError(read.error().message());
                if (notSent(read.error())) {
                    m_stops.notSent(read.error());
                    ++m_counts.notTried;
                    ++m_file->tally.notTried;
                    return;
                }
                Report text = failure(ReportKind::Error, "Error encountered while reading mailbox \"" + m_mailbox + "\": ",
                                      read.error());
                text.text += "; its messages are appended without looking for copies";
                m_cb(text);
            }
        }
        if (m_options.skipExisting && m_session.alreadyStored && m_session.alreadyStored(m_mailbox, message)) {
            ++m_counts.skipped;
            ++m_file->tally.skipped;
            if (m_hooks.skipped) m_hooks.skipped(size);
            return;
        }
        logDebug("Appending mail with Content-Length: " + std::to_string(size));
        // The outcome comes now or later, in message order, through finished.
        std::optional<Result<void>> notQueued;
        try {
            const std::optional<std::string> date = m_options.keepDates ? originalDate(message) : std::nullopt;
            MessageReader copy = queuedCopy(message);
            m_lookAhead.prepare(m_session, m_settings.imapVirtroot);
            m_session.queueAppend(m_mailbox, std::move(copy), date,
                                  [this, size, from = m_file](const Result<void>& outcome, MessageReader& m) {
                                      finished(outcome, m, size, *from);
                                  });
        } catch (const std::bad_alloc&) {
            // The command around a very large message could not be built: the
            // server has seen nothing of it, and the next message may fit.
            notQueued = fail("the message (" + std::to_string(size) + " bytes) is too large to be held in memory");
        }
        if (notQueued) {
            // Reported after the messages before it.
            if (m_session.flushAppends) m_session.flushAppends();
            finished(*notQueued, message, size, *m_file);
        }
        // A cancel on the way: the rest of the file is not read.
        if (cancelled()) throw StopReading{};
    }

    // One message's outcome, in message order: counts, reports, and whether the run must stop.
    void finished(const Result<void>& appended, MessageReader& message, std::size_t size, FileCounts& from)
    {
        // A pipelined message left unsent or cut off by a cancel: not stored, not a refusal.
        if (!appended && cancelled()) return;
        if (!appended && (notSent(appended.error()) || isSignInExpired(appended.error()))) {
            // Not stored, and not refused either: the run ends, and the next one sends it.
            ++m_counts.notTried;
            ++from.tally.notTried;
            logError(appended.error().message());
            m_stops.notSent(appended.error());
            return;
        }
        if (m_hooks.message) m_hooks.message(size, appended.has_value());
        if (appended) {
            m_stops.stored();
            ++m_counts.imported;
            ++from.tally.imported;
            m_cb(Report{ReportKind::MessageStored, "Processed total of " + std::to_string(m_counts.imported) + " mails"});
            return;
        }
        logError(appended.error().message());
        ++m_counts.refused;
        ++from.tally.refused;
        // The append may have consumed the reader; the report parses the message from its start.
        message.rewind();
        treatMailImportError(appended.error(), m_cb, message, from.levels);
        m_stops.refused(appended.error());
    }

    // A report of a failure: the context and the error's text, and the error itself for deciding on.
    static Report failure(ReportKind kind, const std::string& context, const Error& err)
    {
        Report report{kind, context + err.message()};
        report.error = err;
        return report;
    }

    const CancellationTokenPtr& m_ctx;
    const ProgressCallback& m_cb;
    const ImportOptions& m_options;
    const ImportHooks& m_hooks;
    RunCounts& m_counts;
    const RunSettings m_settings;
    // Declared first, so the unpacked folder goes last, after the session.
    std::unique_ptr<UnpackedArchive> m_archive;
    BackgroundConnect m_connecting;
    TreeSurvey m_survey;
    MailboxLookAhead m_lookAhead{m_survey};
    ImportSession m_session;
    std::shared_ptr<FileCounts> m_file = std::make_shared<FileCounts>(); // the file being read
    bool m_mailboxRead = false;       // what the current mailbox holds has been read, or could not be
    bool m_mailboxCreated = false;    // its creation was not refused (a refusal was reported already)
    bool m_mailboxMissing = false;    // its creation was refused and it is not there: nothing goes in
    std::size_t m_here = MailboxLookAhead::kNowhere; // the current mailbox in the survey's walk order
    std::string m_mailbox;            // the current mailbox, as the status texts name it
    std::string m_levels;             // the current mailbox below the import folder, "/" between levels
    // Once it has stopped, the run takes nothing more: the walk goes on only to count what is left.
    StopPolicy m_stops;
};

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
        static_cast<Counts&>(counted) = counts;
        counted.total = counts.total;
        counted.totalBytes = counts.totalBytes;
        counted.mailbox = counts.mailbox;
        if (r.isFinal()) counted.summary = summaryOf(counts);
        cb(counted);
    };
    std::string failure;
    try {
        ImportRun(ctx, report, options, counts).run();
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
