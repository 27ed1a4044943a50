#pragma once
// Where the CLI takes the password (or OAuth access token) from: never argv.
#include <optional>
#include <string>

#include "cli/cli.h"
#include "core/error.h"

namespace yantu::cli {

enum class SecretSource { File, Environment, Prompt };

struct Secret {
    std::string value;
    SecretSource source;
};

// -password-file first (its first line, without the line end), then the
// environment variable YANTU_IMPORT_PASSWORD, then, if `mayPrompt`, a no-echo
// prompt. nullopt when none gave one; an error when the file cannot be read.
Result<std::optional<Secret>> findSecret(const CliOptions& opts, CliIo& io, bool mayPrompt);

} // namespace yantu::cli
