#include "core/import/run.h"

#include <cstdint>
#include <exception>
#include <new>

#include "core/archive/extract.h"
#include "core/imap/client.h"
#include "core/import/failed_message.h"
#include "core/log.h"
#include "core/mbox/reader.h"
#include "core/mbox/walk.h"
#include "core/paths.h"

namespace yantu {

Result<ImportSession> connectImap(const ConnectSettings& s, imap::Environment env)
{
    auto client = imap::New(s.serverAddress, s.serverPort, s.username, s.password, s.authMode, std::move(env));
    if (!client) return std::unexpected(client.error());
    // Shared so the session's three functions can hold the one Client.
    std::shared_ptr<imap::Client> c(std::move(*client));
    ImportSession session;
    session.createMailbox = [c](const std::string& name) { return c->CreateMailbox(name); };
    session.appendToMailbox = [c](const std::string& name, MessageReader& m) { return c->AppendToMailbox(name, m); };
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
                                       s.authMode.load()},
                       s.imapVirtroot.get()};
}

namespace {

void runImport(const CancellationTokenPtr& ctx, const ProgressCallback& cb, const ImportOptions& options,
               std::int64_t& count)
{
    const RunSettings settings =
        options.values ? *options.values : runSettingsFrom(options.settings ? *options.settings : importSettings());
    const ImportHooks& hooks = options.hooks;
    auto cancelled = [&] { return ctx && ctx->fired(); };
    // The one last report of a cancelled run: how many messages the server holds from it.
    auto reportCancelled = [&] {
        cb("Import cancelled: " + std::to_string(count) + " mails imported", "", false, true);
    };

    // A stage failure: logged with the error alone, reported with its context, and the run ends.
    auto stageFailed = [&](const std::string& context, const Error& err) {
        if (cancelled()) return reportCancelled();
        logError(err.message());
        cb(context + err.message(), "", true, true);
    };

    cb("Decompressing selected archive", "", false, false);
    const std::string base = basePath(settings.path);
    if (auto extracted = extractTarGz(base + ".tar.gz", base); !extracted) {
        stageFailed("Error encountered while decompressing: ", extracted.error());
        return;
    }
    cb("Finished decompressing", "", false, false);
    if (cancelled()) return reportCancelled();
    if (hooks.extracted) hooks.extracted(base);

    imap::Environment env = options.imapEnv;
    if (!env.cancel) env.cancel = ctx;
    auto session = options.connect ? options.connect(settings.connect) : connectImap(settings.connect, env);
    if (!session) {
        stageFailed("Error encountered while connecting: ", session.error());
        return;
    }
    cb("Successfully connected to IMAP server", "", false, false);

    std::int64_t mailboxCount = 0;
    std::string currentMailbox;

    auto appendMessage = [&](MessageReader& message) {
        // Looked at before each message, so a cancel never waits for the rest of a file.
        if (cancelled()) throw StopReading{};
        const std::size_t size = message.remaining();
        logDebug("Appending mail with Content-Length: " + std::to_string(size));
        Result<void> appended;
        try {
            appended = session->appendToMailbox(currentMailbox, message);
        } catch (const std::bad_alloc&) {
            // The command around a very large message could not be built: the
            // server has seen nothing of it, and the next message may fit.
            appended = fail("the message (" + std::to_string(size) + " bytes) is too large to be held in memory");
        }
        // Cut off by the cancel while it was being sent: not stored, not a refusal.
        if (!appended && cancelled()) throw StopReading{};
        if (hooks.message) hooks.message(size, appended.has_value());
        if (appended) {
            ++count;
            ++mailboxCount;
            cb("Processed total of " + std::to_string(count) + " mails", "", false, false);
            return;
        }
        logError(appended.error().message());
        // The append may have consumed the reader; the report parses the message from its start.
        message.rewind();
        treatMailImportError(appended.error(), cb, message);
    };

    auto handleItem = [&](const StructuredMboxFile& item) {
        if (cancelled()) return;
        if (item.Type == FolderType) {
            currentMailbox = mailboxName(settings.imapVirtroot, item.Path);
            if (hooks.mailbox) hooks.mailbox(currentMailbox);
            logDebug("Creating mailbox: " + currentMailbox);
            if (auto created = session->createMailbox(currentMailbox); !created) {
                if (cancelled()) return;
                logError(created.error().message());
                cb("Error encountered while creating mailbox: " + created.error().message(), "", true, false);
                return;
            }
            cb("Created \"" + currentMailbox + "\" mailbox", "", false, false);
        } else if (item.Type == MboxType) {
            mailboxCount = 0;
            Result<void> read;
            try {
                read = readMboxFile(item.Path, appendMessage);
            } catch (const StopReading&) {
                return;
            } catch (const std::bad_alloc&) {
                read = fail("a message is too large to be held in memory; the rest of the file is skipped");
            }
            if (!read) {
                logError(read.error().message());
                cb("Error encountered while processing mbox: " + read.error().message(), "", true, false);
                return;
            }
            cb("Imported " + std::to_string(mailboxCount) + " mails in \"" + currentMailbox + "\"", "", false, false);
        }
    };

    if (auto walked = readMboxDir(base, handleItem); !walked) {
        // The session is left as it is: only a completed walk logs out.
        stageFailed("Error encountered while importing: ", walked.error());
        return;
    }
    // A cancelled run drops its connection without LOGOUT: nothing may keep it waiting.
    if (cancelled()) return reportCancelled();
    cb("Finished importing", "", false, true);
    if (session->close) session->close();
}

} // namespace

void importMbox2Imap(CancellationTokenPtr ctx, ProgressCallback cb, const ImportOptions& options)
{
    // Whatever happens inside, the run ends with exactly one last report.
    bool finalSent = false;
    ProgressCallback report = [&](const std::string& text, const std::string& longtext, bool error, bool finished) {
        if (finalSent) return;
        finalSent = finished;
        cb(text, longtext, error, finished);
    };
    std::int64_t count = 0;
    std::string failure;
    try {
        runImport(ctx, report, options, count);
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
        report("Error encountered while importing: " + failure, "", true, true);
    } catch (...) {
        // The report channel itself failed: nothing is left to tell.
    }
}

} // namespace yantu
