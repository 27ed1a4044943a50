#include <iostream>

#include "cli/cli.h"
#include "cli/console.h"
#include "cli/terminal.h"

namespace {

yantu::CancellationTokenPtr interruptToken;

void interrupted(int)
{
    // Only an atomic store: safe in a signal handler.
    if (interruptToken) interruptToken->fire();
}

} // namespace

int main(int argc, char** argv)
{
    interruptToken = std::make_shared<yantu::CancellationToken>();
    yantu::cli::onInterrupt(interrupted);

    yantu::cli::CliIo io(std::cout, std::cerr);
    io.outIsTerminal = yantu::cli::stdoutIsTerminal();
    yantu::cli::useUtf8Console();
    io.getEnv = yantu::cli::environmentVariable;
    io.readSecret = yantu::cli::readSecretFromTerminal;
    io.cancel = interruptToken;
    return yantu::cli::runCli(yantu::cli::commandLineArguments(argc, argv), io);
}
