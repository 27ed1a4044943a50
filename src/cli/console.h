#pragma once
// The process's command line, environment and console as UTF-8 on every
// platform. On Windows the narrow forms are in the ANSI code page, which cannot
// hold most names ("é" in a path, a Japanese folder name), so the wide forms are
// read and converted.
#include <optional>
#include <string>
#include <vector>

namespace yantu::cli {

// The arguments after the program name.
std::vector<std::string> commandLineArguments(int argc, char** argv);
std::optional<std::string> environmentVariable(const std::string& name);
// Console output takes UTF-8 bytes as they are.
void useUtf8Console();

} // namespace yantu::cli
