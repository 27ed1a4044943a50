#pragma once
// The few terminal facilities the CLI needs, behind one portable face.
#include <functional>
#include <optional>
#include <string>

namespace yantu::cli {

bool stdoutIsTerminal();
// Prompts on standard error and reads one line from the terminal without echo.
std::optional<std::string> readSecretFromTerminal(const std::string& prompt);
// Calls onInterrupt (from a signal context: keep it async-signal-safe) on Ctrl-C.
void onInterrupt(void (*handler)(int));

} // namespace yantu::cli
