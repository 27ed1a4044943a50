/*
 * Finds the secret to sign in with and tags it with its source. The first source that answers ends
 * the search, even with an empty value, and an unreadable password file ends it with an error
 * rather than moving on to the next source.
 */
#include "cli/secret.h"

#include <cstdio>

#include "core/paths.h"

namespace yantu::cli {

namespace {

// Reads blocks only until one contains a line feed. Without one the whole file is the secret, and
// an empty file gives an empty string.
Result<std::string> readFirstLine(const std::string& path)
{
    std::FILE* f = openFile(path, "rb");
    if (!f) return fail(fileErrorFromErrno("open", path));
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        if (text.find('\n') != std::string::npos) break;
    }
    // The error flag must be taken before fclose, which ends the stream's life.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return fail("read " + path + ": read error");
    // A file written by an editor or `echo` ends in a line feed that is not part of the secret.
    if (auto eol = text.find('\n'); eol != std::string::npos) text.resize(eol);
    // With Windows line ends, "abc\r\n" is first cut to "abc\r" and here to "abc".
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

} // namespace

Result<std::optional<Secret>> findSecret(const CliOptions& opts, CliIo& io, bool mayPrompt)
{
    if (!opts.passwordFile.empty()) {
        auto line = readFirstLine(opts.passwordFile);
        if (!line) return std::unexpected(Error::wrap("cannot read the password file: ", line.error()));
        return Secret{std::move(*line), SecretSource::File};
    }
    if (io.getEnv) {
        if (auto value = io.getEnv("YANTU_IMPORT_PASSWORD")) return Secret{std::move(*value), SecretSource::Environment};
    }
    if (mayPrompt && io.readSecret) {
        std::string prompt = opts.user.empty() ? "Password: " : "Password for " + opts.user + ": ";
        if (auto value = io.readSecret(prompt)) return Secret{std::move(*value), SecretSource::Prompt};
    }
    return std::optional<Secret>();
}

} // namespace yantu::cli
