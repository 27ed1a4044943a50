#pragma once
// yantu-import-cli: the import without a window, for admins and scripts.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/settings.h"

namespace yantu::cli {

struct CliOptions {
    std::string server;
    std::string port = defaultImapPort;
    std::string user;
    std::string folder;
    std::string account = "plain"; // plain, gmail or outlook
    std::string passwordFile;
    // An organisation's own OAuth desktop clients, for a build that carries none.
    // The Google client secret is read from the environment only, like the password.
    std::string gmailClientID;
    std::string outlookClientID;
    std::string refusedFile; // a new file: the refused messages as a .tar.gz (refused_archive.h)
    bool dryRun = false;
    bool json = false;
    bool debug = false;
    bool skipExisting = true;
    bool keepDates = true;
    bool includeDeleted = false;
    bool copyPerLabel = false;  // a Gmail export: a copy in every label's folder
    bool includeSpamTrash = false; // a Gmail export: Spam, Trash and Chat too
    std::string mailAccount;    // a profile backup: the account to import
    std::string pipeline;           // APPENDs in flight at once, as given; empty: adaptive
    std::size_t pipelineDepth = 0;  // imap::kAdaptiveDepth unless -pipeline pins it
    std::string archive; // the paths given, one text (joinChosenPaths)
};

// Everything the CLI touches outside itself, so tests run it in-process.
struct CliIo {
    CliIo(std::ostream& o, std::ostream& e) : out(o), err(e) {}
    std::ostream& out;
    std::ostream& err;
    bool outIsTerminal = false;
    std::function<std::optional<std::string>(const std::string& name)> getEnv;
    // Reads a secret without echo; nullopt when there is no terminal to ask on.
    std::function<std::optional<std::string>(const std::string& prompt)> readSecret;
    // Fired by Ctrl-C.
    CancellationTokenPtr cancel;
};

// Exit status: 0 all done, 1 something failed, 2 usage error.
int runCli(const std::vector<std::string>& args, CliIo& io);

std::string usageText();

// The modes, each in its own file.
int runDryRun(const CliOptions& opts, CliIo& io);
int runImport(const CliOptions& opts, CliIo& io);

} // namespace yantu::cli
