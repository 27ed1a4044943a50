#pragma once
// Runs yantu-import-cli in-process with no environment, no terminal and a fresh
// cancellation token, and keeps what it printed; or, on POSIX, the CLI program
// as a process of its own, for a test that kills it or judges the program whole.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

extern char** environ;
#endif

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

// A -json run with the password in YANTU_IMPORT_PASSWORD and nothing else in
// its environment; last is its last JSON line.
struct JsonCliRun {
    int status;
    std::string out, err;
    nlohmann::json last;
};

// A run in this process with the password in YANTU_IMPORT_PASSWORD and
// nothing else in its environment.
inline CliRun runCliWithPassword(const std::vector<std::string>& args, const std::string& password)
{
    std::ostringstream out, err;
    cli::CliIo io(out, err);
    io.getEnv = [password](const std::string& k) -> std::optional<std::string> {
        if (k == "YANTU_IMPORT_PASSWORD") return password;
        return std::nullopt;
    };
    io.readSecret = [](const std::string&) { return std::nullopt; };
    io.cancel = std::make_shared<CancellationToken>();
    const int status = cli::runCli(args, io);
    return {status, out.str(), err.str()};
}

inline JsonCliRun runCliJson(const std::vector<std::string>& args, const std::string& password)
{
    const CliRun run = runCliWithPassword(args, password);
    JsonCliRun r{run.status, run.out, run.err, {}};
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) r.last = nlohmann::json::parse(line);
    return r;
}

#ifndef _WIN32
// Starts the CLI program `program` with args as a process of its own, the
// password in its environment and its output thrown away (or written to the
// files given); 0 when it did not start.
inline pid_t spawnCli(const std::string& program, const std::vector<std::string>& args, const std::string& password,
                      const std::string& outFile = "/dev/null", const std::string& errFile = "/dev/null")
{
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("YANTU_IMPORT_PASSWORD=")) env.emplace_back(*e);
    env.push_back("YANTU_IMPORT_PASSWORD=" + password);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// runCliJson's run with the CLI program as a process of its own, its output
// kept in files of dir; status -1 when it did not start or did not exit.
inline JsonCliRun runCliProgramJson(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& password, const std::filesystem::path& dir)
{
    const auto outFile = dir / "cli.out", errFile = dir / "cli.err";
    JsonCliRun r{-1, {}, {}, {}};
    const pid_t pid = spawnCli(program, args, password, outFile.string(), errFile.string());
    if (pid == 0) return r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    auto slurp = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) r.last = nlohmann::json::parse(line, nullptr, false);
    return r;
}
#endif

} // namespace yantu::test
