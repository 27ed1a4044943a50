#pragma once
// The few terminal facilities the CLI needs, behind one portable face.
#include <functional>
#include <optional>
#include <string>

#include "core/cancel.h"

namespace yantu::cli {

bool stdoutIsTerminal();
// Prompts on standard error and reads one line from the terminal without echo.
// Ctrl-C or a termination request while it waits ends the program at once with
// status 130, the echo restored.
std::optional<std::string> readSecretFromTerminal(const std::string& prompt);
// Ctrl-C and termination requests: the first fires `token` (the run ends within
// a second with its cancel report), a second one ends the program at once with
// status 130. The token must live until the program ends.
void handleInterrupts(CancellationToken* token);

} // namespace yantu::cli
