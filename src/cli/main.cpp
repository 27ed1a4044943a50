#include <iostream>

#include "cli/cli.h"
#include "cli/console.h"
#include "cli/terminal.h"
#include "core/archive/workdir.h"

int main(int argc, char** argv)
{
    // Kept until the process ends: the interrupt handler holds its address.
    static auto interruptToken = std::make_shared<yantu::CancellationToken>();
    yantu::cli::handleInterrupts(interruptToken.get());
    // What a killed run left behind (its unpacked archive) goes before anything else.
    yantu::removeLeftoverWorkDirs();

    yantu::cli::CliIo io(std::cout, std::cerr);
    io.outIsTerminal = yantu::cli::stdoutIsTerminal();
    yantu::cli::useUtf8Console();
    io.getEnv = yantu::cli::environmentVariable;
    io.readSecret = yantu::cli::readSecretFromTerminal;
    io.cancel = interruptToken;
    return yantu::cli::runCli(yantu::cli::commandLineArguments(argc, argv), io);
}
