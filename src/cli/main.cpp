#include <cstdlib>
#include <iostream>

#include "cli/cli.h"
#include "cli/terminal.h"

int main(int argc, char** argv)
{
    // Kept until the process ends: the interrupt handler holds its address.
    static auto interruptToken = std::make_shared<yantu::CancellationToken>();
    yantu::cli::handleInterrupts(interruptToken.get());

    yantu::cli::CliIo io(std::cout, std::cerr);
    io.outIsTerminal = yantu::cli::stdoutIsTerminal();
    io.getEnv = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    io.readSecret = yantu::cli::readSecretFromTerminal;
    io.cancel = interruptToken;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return yantu::cli::runCli(args, io);
}
