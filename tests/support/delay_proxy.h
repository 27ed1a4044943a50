#pragma once
// Proxies for the tests, each a Python script between the client and a server
// on loopback for as long as its object lives (POSIX only):
//   DelayProxy     bench/import/delay_proxy.py: a distant server, adding a round trip
//   ProviderProxy  tests/support/provider_proxy.py: Gmail's or Outlook's answers in
//                  front of the private Dovecot (see the script for its options)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace yantu::test {

// python3 running a script of the source tree, which writes the port it
// listens on (127.0.0.1) to the file named by its first argument.
class ScriptProxy {
public:
    // port() is empty when it did not start.
    ScriptProxy(const std::filesystem::path& dir, const std::filesystem::path& script, std::vector<std::string> args)
    {
        const char* source = std::getenv("YANTU_SOURCE_DIR");
        if (!source) return;
        // Each its own file: a proxy started after another in the same directory never reads the old port.
        static std::atomic<int> started = 0;
        const auto portFile = dir / ("proxy-" + std::to_string(++started) + ".port");
        std::filesystem::remove(portFile);
        args.insert(args.begin(), {"python3", (std::filesystem::path(source) / script).string(), portFile.string()});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = 0;
            return;
        }
        for (int i = 0; i < 100 && m_port.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(portFile);
            std::getline(in, m_port);
        }
    }
    ~ScriptProxy()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    ScriptProxy(const ScriptProxy&) = delete;
    ScriptProxy& operator=(const ScriptProxy&) = delete;

    const std::string& port() const { return m_port; }

private:
    pid_t m_pid = 0;
    std::string m_port;
};

class DelayProxy : public ScriptProxy {
public:
    // Forwards a free port on 127.0.0.1 to 127.0.0.1:targetPort.
    DelayProxy(const std::filesystem::path& dir, const std::string& targetPort, int rttMs)
        : ScriptProxy(dir, "bench/import/delay_proxy.py", {"127.0.0.1", targetPort, std::to_string(rttMs)})
    {
    }
};

class ProviderProxy : public ScriptProxy {
public:
    // profile "gmail" or "outlook", then the script's options; what the proxy
    // answered itself is in events(), one line each.
    ProviderProxy(const std::filesystem::path& dir, const std::string& targetPort, const std::string& profile,
                  std::vector<std::string> options)
        : ProviderProxy(Events{nextEventsFile(dir)}, targetPort, profile, std::move(options))
    {
    }

    std::vector<std::string> events() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_events);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    struct Events {
        std::filesystem::path file;
    };
    ProviderProxy(Events events, const std::string& targetPort, const std::string& profile,
                  std::vector<std::string> options)
        : ScriptProxy(events.file.parent_path(), "tests/support/provider_proxy.py",
                      arguments(events.file, targetPort, profile, std::move(options))),
          m_events(std::move(events.file))
    {
    }

    static std::filesystem::path nextEventsFile(const std::filesystem::path& dir)
    {
        static std::atomic<int> made = 0;
        auto file = dir / ("provider-" + std::to_string(++made) + ".events");
        std::filesystem::remove(file);
        return file;
    }

    static std::vector<std::string> arguments(const std::filesystem::path& events, const std::string& targetPort,
                                              const std::string& profile, std::vector<std::string> options)
    {
        options.insert(options.begin(), {targetPort, "--profile", profile, "--events", events.string()});
        return options;
    }

    std::filesystem::path m_events;
};

} // namespace yantu::test
