/*
 * Turns the command line into a CliOptions and starts either the dry run or the real import.
 * defineFlags ties each switch to a field; runCli parses, then checks the archive paths, the
 * account, the pipeline depth and the file for refused messages, and sets up logging before it
 * hands over. The first check that fails prints its reason and the usage text and returns 2, so
 * neither mode starts on a bad option. usageText builds its list from the same defineFlags, so the
 * help and the parser share one set of switches.
 */
#include "cli/cli.h"

#include <charconv>
#include <ostream>

#include "core/archive/parts.h"
#include "core/flags.h"
#include "core/imap/client.h"
#include "core/import/refused_archive.h"
#include "core/log.h"

namespace yantu::cli {

namespace {

// One bound for the help text and for the check in runCli, so the two cannot disagree.
constexpr std::size_t kMaxPipeline = imap::kMaxPipelineDepth;

// Parsing writes through the pointers taken here, so o must stay alive and in place for as long as
// flags is used.
void defineFlags(FlagSet& flags, CliOptions& o)
{
    flags.stringFlag("server", &o.server, "IMAP server (implicit TLS)");
    flags.stringFlag("port", &o.port, "IMAP port");
    flags.stringFlag("user", &o.user, "user name");
    flags.stringFlag("folder", &o.folder, "import folder, the prefix of every mailbox created (may be empty)");
    flags.stringFlag("account", &o.account,
                     "account kind: plain, gmail or outlook (gmail and outlook sign in through the browser)");
    flags.stringFlag("password-file", &o.passwordFile,
                     "file holding the password or access token; else $YANTU_IMPORT_PASSWORD, else a prompt");
    flags.stringFlag("gmail-client-id", &o.gmailClientID,
                     "Google OAuth client ID, when the build has none; else $YANTU_GMAIL_CLIENT_ID "
                     "(its secret: $YANTU_GMAIL_CLIENT_SECRET)");
    flags.stringFlag("outlook-client-id", &o.outlookClientID,
                     "Microsoft OAuth client ID, when the build has none; else $YANTU_OUTLOOK_CLIENT_ID");
    flags.stringFlag("refused", &o.refusedFile,
                     "new file to save the messages not imported to, as a .tar.gz that puts each back in its own "
                     "mailbox when imported again (made only when a message was refused)");
    flags.boolFlag("dry-run", &o.dryRun, "unpack, walk and read only: one line per mailbox (name, messages, bytes)");
    flags.boolFlag("json", &o.json, "progress as one JSON object per line on standard output");
    flags.boolFlag("debug", &o.debug, "Enable debug logging");
    flags.boolFlag("skip-existing", &o.skipExisting,
                   "leave out messages already in their mailbox (-skip-existing=false appends everything)");
    // Taken as text, not as a number, so that runCli can tell a switch left out (empty, adaptive)
    // from a value to be checked.
    flags.stringFlag("pipeline", &o.pipeline,
                     "messages on their way at once, 1 to " + std::to_string(kMaxPipeline) +
                         "; by default as many as the link and the server take");
    flags.boolFlag("keep-dates", &o.keepDates,
                   "give each message its own date (Date field, else the mbox From line); -keep-dates=false gives "
                   "the import time");
    flags.boolFlag("include-deleted", &o.includeDeleted,
                   "import the messages deleted in the mail program too (X-Mozilla-Status 0x0008); "
                   "else they are left out and counted");
    flags.boolFlag("copy-per-label", &o.copyPerLabel,
                   "a Gmail export (Google Takeout): a copy of each message in the folder of every label; else one "
                   "folder per message (its first own label, else Sent, else Inbox, else Archives)");
    flags.boolFlag("include-spam-trash", &o.includeSpamTrash,
                   "a Gmail export: import the messages labelled Spam, Trash or Chat too (each in its label's "
                   "folder); else they are left out and counted");
    flags.stringFlag("mail-account", &o.mailAccount,
                     "a Thunderbird profile backup with several accounts: the one to import (\"Local Folders\", "
                     "\"ImapMail/SERVER\"; -dry-run lists them)");
}

// The backup to import: every argument left, each a path (parts of one export
// are given together); held as one text, as the window holds its choice.
bool archiveArgument(const std::vector<std::string>& args, CliOptions& o, CliIo& io)
{
    if (args.empty()) {
        io.err << "missing ARCHIVE\n" << usageText();
        return false;
    }
    // Every path is checked before o.archive is written, so a refusal leaves it unchanged. One bad
    // path refuses the whole list, and the quotes in the message make an empty one visible.
    for (const auto& arg : args) {
        if (arg.empty() || arg.find('\n') != std::string::npos) {
            io.err << "invalid ARCHIVE \"" << arg << "\": an empty path or one with a line break\n" << usageText();
            return false;
        }
    }
    o.archive = joinChosenPaths(args);
    return true;
}

} // namespace

std::string usageText()
{
    // A throwaway set of options: defineFlags needs fields to point at, but nothing is parsed into
    // them.
    CliOptions o;
    FlagSet flags("yantu-import-cli");
    defineFlags(flags, o);
    return "yantu-import-cli [switches] ARCHIVE...\n"
           "Imports a mail backup into an IMAP mailbox: a .tar.gz (.tgz) or .zip of mbox files, a plain mbox\n"
           "file, or a folder; several of them (the parts of one export) together. The other numbered parts\n"
           "of a split export (name-001.zip, name-002.zip ...) are found beside the one given.\n\n" +
           flags.usage();
}

int runCli(const std::vector<std::string>& args, CliIo& io)
{
    CliOptions opts;
    FlagSet flags("yantu-import-cli");
    defineFlags(flags, opts);
    auto outcome = flags.parse(args);
    if (outcome.status == FlagSet::Status::Help) {
        // Help that was asked for is not an error: the status is 0, though the text goes to the
        // error stream like the other usage output.
        io.err << usageText();
        return 0;
    }
    if (outcome.status == FlagSet::Status::Error) {
        io.err << outcome.error << "\n" << usageText();
        return 2;
    }
    if (!archiveArgument(outcome.args, opts, io)) return 2;
    // The match is case-sensitive: -account Gmail is refused here, and browserSignIn compares just
    // as exactly.
    if (opts.account != "plain" && opts.account != "gmail" && opts.account != "outlook") {
        io.err << "invalid value \"" << opts.account << "\" for -account: want plain, gmail or outlook\n"
               << usageText();
        return 2;
    }
    if (!opts.pipeline.empty()) {
        std::size_t depth = 0;
        const char* first = opts.pipeline.data();
        const char* last = first + opts.pipeline.size();
        auto parsed = std::from_chars(first, last, depth);
        // from_chars skips no leading space and stops at the first non-digit, so several tests are
        // needed: 12x parses as 12 but leaves ptr short of last, abc and -1 set ec, as does a
        // number too big for size_t, and 0 parses cleanly but falls below 1. A plain 1 passes them
        // all and becomes pipelineDepth.
        if (parsed.ec != std::errc() || parsed.ptr != last || depth < 1 || depth > kMaxPipeline) {
            io.err << "invalid value \"" << opts.pipeline << "\" for -pipeline: want a whole number from 1 to "
                   << kMaxPipeline << "\n"
                   << usageText();
            return 2;
        }
        opts.pipelineDepth = depth;
    }
    // Known before the run: its end is too late to learn that the refused messages cannot be kept.
    if (!opts.dryRun && !opts.refusedFile.empty()) {
        // A dry run skips this check, since its session takes every message and it never writes
        // the file.
        if (auto usable = checkRefusedArchive(opts.refusedFile, false); !usable) {
            io.err << "invalid value \"" << opts.refusedFile << "\" for -refused: " << usable.error().message() << "\n"
                   << usageText();
            return 2;
        }
    }
    // The level is set only after the checks. runDryRun saves it, lowers logging to Fatal unless
    // -debug was given, and restores it at the end.
    if (opts.debug) {
        setLogLevel(LogLevel::Debug);
        logDebug("Debug mode enabled");
    } else {
        setLogLevel(LogLevel::Info);
    }
    // Every error reaches stderr once, as the run's report with its advice;
    // with -debug the log's own error lines come too, beside the trace.
    setErrorsOnStandardError(opts.debug);
    return opts.dryRun ? runDryRun(opts, io) : runImport(opts, io);
}

} // namespace yantu::cli
