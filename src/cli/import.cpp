/*
 * Turns the parsed options into one import run and its exit status: 2 when required input is
 * missing, 1 after a failure or a cancel, 0 otherwise. Credentials are settled first, from a given
 * secret or a browser sign-in, and gathered in a local ConnectSettings. They are then copied into
 * the object importSettings() returns, which the run receives by pointer. While it runs, reports
 * and byte counts reach one ProgressDisplay through callbacks, and its error flag helps decide the
 * status.
 */
#include <memory>
#include <ostream>
#include <vector>

#include "cli/account.h"
#include "cli/advice.h"
#include "cli/cli.h"
#include "cli/progress_display.h"
#include "cli/secret.h"
#include "core/import/refused_archive.h"
#include "core/import/run.h"
#include "core/log.h"
#include "core/settings.h"

namespace yantu::cli {

namespace {

// Supplies the host when a given token bypasses the browser sign-in, which would otherwise bring
// it. Any other account name gives an empty string, which runImport then rejects as a missing
// server.
const char* defaultServer(const std::string& account)
{
    if (account == "gmail") return "imap.gmail.com";
    if (account == "outlook") return "outlook.office365.com";
    return "";
}

} // namespace

int runImport(const CliOptions& opts, CliIo& io)
{
    // Every account except "plain" counts as OAuth. Its server may still be empty here, because
    // defaultServer or the sign-in can fill it in later.
    const bool oauth = opts.account != "plain";
    if (!oauth && opts.server.empty()) {
        io.err << "missing -server\n" << usageText();
        return 2;
    }
    ConnectSettings conn{opts.server, opts.port, opts.user, "", AuthModePlain, nullptr};
    if (opts.account == "gmail") conn.authMode = AuthModeGmail;
    if (opts.account == "outlook") conn.authMode = AuthModeOutlook;

    // An OAuth account takes a token given where a password goes as its access
    // token (admins often hold one), and signs in through the browser otherwise.
    auto secret = findSecret(opts, io, !oauth);
    // Two layers: the Result fails on an unreadable password file, while a success holding nullopt
    // means no source gave a secret and is handled further down.
    if (!secret) {
        io.err << secret.error().message() << "\n";
        return 1;
    }
    if (*secret) {
        conn.password = (*secret)->value;
        if (oauth && conn.serverAddress.empty()) conn.serverAddress = defaultServer(opts.account);
        // Without the browser nothing looks the account up: both mechanisms name the user.
        if (oauth && conn.username.empty()) {
            io.err << "missing -user: an access token given with -account " << opts.account
                   << " needs the account's address\n";
            return 2;
        }
    } else if (oauth) {
        auto signedIn = browserSignIn(opts, io);
        if (!signedIn) {
            io.err << "Error encountered while signing in: " << signedIn.error().message() << "\n";
            if (auto advice = englishAdvice(diagnose(signedIn.error()), conn.authMode, conn.serverAddress);
                !advice.empty())
                io.err << "What to do: " << advice << "\n";
            return 1;
        }
        // The sign-in's server and port replace those from the options, but -user survives when
        // the sign-in names no user.
        conn.serverAddress = signedIn->serverAddress;
        conn.serverPort = signedIn->serverPort;
        if (!signedIn->username.empty()) conn.username = signedIn->username;
        conn.password = signedIn->accessToken;
        conn.tokens = signedIn->tokens;
    } else {
        io.err << "no password: give -password-file, set YANTU_IMPORT_PASSWORD, or run on a terminal to be asked\n";
        return 2;
    }
    if (conn.serverAddress.empty()) {
        io.err << "missing -server\n" << usageText();
        return 2;
    }

    ImportSettings& settings = importSettings();
    settings.path.set(opts.archive);
    settings.serverAddress.set(conn.serverAddress);
    settings.serverPort.set(conn.serverPort);
    settings.username.set(conn.username);
    settings.password.set(conn.password);
    settings.imapVirtroot.set(opts.folder);
    settings.authMode.store(conn.authMode);
    settings.tokens.set(conn.tokens);

    // JSON output takes precedence over the terminal check, so redirecting or not makes no
    // difference to it.
    auto mode = opts.json ? ProgressDisplay::Mode::Json
                          : (io.outIsTerminal ? ProgressDisplay::Mode::Live : ProgressDisplay::Mode::Plain);
    ProgressDisplay display(io.out, io.err, mode);
    display.setAdviceContext(conn.authMode, conn.serverAddress);

    ImportOptions options;
    options.settings = &settings;
    options.skipExisting = opts.skipExisting;
    options.keepDates = opts.keepDates;
    options.includeDeleted = opts.includeDeleted;
    options.unpack.shapes.copyPerLabel = opts.copyPerLabel;
    options.unpack.shapes.includeSpamTrashChat = opts.includeSpamTrash;
    options.unpack.shapes.account = opts.mailAccount;
    options.pipeline = opts.pipelineDepth;
    // The live line's bytes done; the run's reports bring the rest of its figures.
    options.hooks.message = [&](std::size_t bytes, bool) { display.message(bytes); };
    // A message found on the server is done as far as the progress line goes.
    options.hooks.skipped = [&](std::size_t bytes) { display.message(bytes); };

    std::int64_t imported = 0;
    std::vector<std::shared_ptr<const RefusedMessage>> refused;
    // The callbacks hold references to locals of this function, so display, imported and refused
    // must be declared before the call and outlive it.
    importMbox2Imap(io.cancel,
                    [&](const Report& r) {
                        // Each report carries a running count, so the latest value replaces the
                        // previous one; adding them up would count mails repeatedly.
                        imported = r.imported;
                        // The shared pointer keeps the message alive after its report is gone.
                        // Nothing is collected unless a refused file was asked for.
                        if (r.message && !opts.refusedFile.empty()) refused.push_back(r.message);
                        display.report(r);
                    },
                    options);
    bool refusedWritten = true;
    if (!opts.refusedFile.empty()) {
        // Runs before the cancel check, so a cancelled run also writes the messages refused so
        // far. The writer is called even when none were refused.
        if (auto written = writeRefusedArchive(opts.refusedFile, refused, false); !written) {
            io.err << written.error().message() << "\n";
            refusedWritten = false;
        } else if (!opts.json && !refused.empty()) {
            io.err << refused.size() << (refused.size() == 1 ? " refused message" : " refused messages")
                   << " written to " << opts.refusedFile << "\n";
        }
    }

    if (io.cancel && io.cancel->fired()) {
        if (!opts.json) io.err << "Cancelled: " << imported << (imported == 1 ? " mail" : " mails") << " imported\n";
        return 1;
    }
    // A refused file that could not be written makes the status 1 even if the display saw no
    // error.
    return display.sawError() || !refusedWritten ? 1 : 0;
}

} // namespace yantu::cli
