#include "core/import/run.h"

#include <cstdint>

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

void importMbox2Imap(CancellationTokenPtr ctx, ProgressCallback cb, const ImportOptions& options)
{
    ImportSettings& settings = options.settings ? *options.settings : importSettings();
    const ImportHooks& hooks = options.hooks;

    // A stage failure: logged with the error alone, reported with its context, and the run ends.
    auto stageFailed = [&](const std::string& context, const Error& err) {
        logError(err.message());
        cb(context + err.message(), "", true, true);
    };

    cb("Decompressing selected archive", "", false, false);
    // Removed with everything in it on every way out of the run.
    auto unpacked = UnpackedArchive::unpack(settings.path.get(), options.unpack);
    if (!unpacked) {
        stageFailed("Error encountered while decompressing: ", unpacked.error());
        return;
    }
    const UnpackedArchive &archive = **unpacked;
    cb("Finished decompressing", "", false, false);
    // Found before connecting: an archive without a mailbox needs no sign-in.
    auto survey = surveyTree(archive);
    if (!survey) {
        stageFailed("Error encountered while importing: ", survey.error());
        return;
    }
    if (survey->mailboxes == 0) {
        stageFailed("Error encountered while importing: ", Error("no mailbox found in the archive"));
        return;
    }
    if (hooks.extracted) hooks.extracted(archive);

    ConnectSettings connectSettings{settings.serverAddress.get(), settings.serverPort.get(), settings.username.get(),
                                    settings.password.get(), settings.authMode.load()};
    auto session = options.connect ? options.connect(connectSettings) : connectImap(connectSettings, options.imapEnv);
    if (!session) {
        stageFailed("Error encountered while connecting: ", session.error());
        return;
    }
    cb("Successfully connected to IMAP server", "", false, false);

    std::int64_t count = 0;
    std::int64_t mailboxCount = 0;
    std::string currentMailbox;

    auto appendMessage = [&](MessageReader& message) {
        const std::size_t size = message.remaining();
        logDebug("Appending mail with Content-Length: " + std::to_string(size));
        auto appended = session->appendToMailbox(currentMailbox, message);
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
        // Cancellation is honoured between items only: the file in progress is finished.
        if (ctx && ctx->fired()) return;
        if (item.Type == FolderType) {
            currentMailbox = mailboxName(settings.imapVirtroot.get(), item.Path);
            if (hooks.mailbox) hooks.mailbox(currentMailbox);
            logDebug("Creating mailbox: " + currentMailbox);
            if (auto created = session->createMailbox(currentMailbox); !created) {
                logError(created.error().message());
                cb("Error encountered while creating mailbox: " + created.error().message(), "", true, false);
                return;
            }
            cb("Created \"" + currentMailbox + "\" mailbox", "", false, false);
        } else if (item.Type == MboxType) {
            mailboxCount = 0;
            if (auto read = readMboxFile(item.Path, appendMessage); !read) {
                logError(read.error().message());
                cb("Error encountered while processing mbox: " + read.error().message(), "", true, false);
                return;
            }
            cb("Imported " + std::to_string(mailboxCount) + " mails in \"" + currentMailbox + "\"", "", false, false);
        }
    };

    if (auto walked = readMboxDir(archive.root(), handleItem, archive.walkOptions()); !walked) {
        // The session is left as it is: only a completed walk logs out.
        stageFailed("Error encountered while importing: ", walked.error());
        return;
    }
    if (!survey->passedOver.empty()) {
        const std::string text = passedOverReport(survey->passedOver);
        logError(text);
        cb(text, "", true, false);
    }
    cb("Finished importing", "", false, true);
    if (session->close) session->close();
}

} // namespace yantu
