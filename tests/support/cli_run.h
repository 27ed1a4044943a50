#pragma once
// Runs yantu-import-cli in-process with no environment, no terminal and a fresh
// cancellation token, and keeps what it printed.
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace yantu::test {

struct CliRun {
    int status;
    std::string out, err;
};

inline CliRun runCliQuietly(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    cli::CliIo io(out, err);
    io.getEnv = [](const std::string&) { return std::nullopt; };
    io.readSecret = [](const std::string&) { return std::nullopt; };
    io.cancel = std::make_shared<CancellationToken>();
    int status = cli::runCli(args, io);
    return {status, out.str(), err.str()};
}

} // namespace yantu::test
