#pragma once
// Proxies for the tests, each a Python script between the client and a server
// on loopback for as long as its object lives (POSIX only):
//   DelayProxy     bench/import/delay_proxy.py: a distant server, adding a round trip
//   ProviderProxy  tests/support/provider_proxy.py: Gmail's or Outlook's answers in
//                  front of the private Dovecot (see the script for its options)
//   FaultProxy     tests/support/fault_proxy.py: a link or server that breaks
//                  given commands (see the script for the faults)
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
        // A bound for a start that failed, not a guess at how long one takes: a
        // loaded machine has taken more than 5 s to start python3.
        for (int i = 0; i < 600 && m_port.empty(); ++i) {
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

// A proxy that notes what it did in a file of its own, one JSON object a line.
class EventsProxy : public ScriptProxy {
public:
    std::vector<std::string> events() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_events);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits until an event line holds `text`; false when `limit` passed first.
    bool waitForEvent(const std::string& text, std::chrono::milliseconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& line : events())
                if (line.find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

protected:
    // The script gets targetPort, "--events" and the file, then options.
    EventsProxy(const std::filesystem::path& dir, const std::filesystem::path& script, const std::string& targetPort,
                std::vector<std::string> options)
        : EventsProxy(Events{nextEventsFile(dir)}, script, targetPort, std::move(options))
    {
    }

private:
    struct Events {
        std::filesystem::path file;
    };
    EventsProxy(Events events, const std::filesystem::path& script, const std::string& targetPort,
                std::vector<std::string> options)
        : ScriptProxy(events.file.parent_path(), script, arguments(events.file, targetPort, std::move(options))),
          m_events(std::move(events.file))
    {
    }

    static std::filesystem::path nextEventsFile(const std::filesystem::path& dir)
    {
        static std::atomic<int> made = 0;
        auto file = dir / ("proxy-" + std::to_string(++made) + ".events");
        std::filesystem::remove(file);
        return file;
    }

    static std::vector<std::string> arguments(const std::filesystem::path& events, const std::string& targetPort,
                                              std::vector<std::string> options)
    {
        options.insert(options.begin(), {targetPort, "--events", events.string()});
        return options;
    }

    std::filesystem::path m_events;
};

class ProviderProxy : public EventsProxy {
public:
    // profile "gmail" or "outlook", then the script's options; what the proxy
    // answered itself is in events(), one line each.
    ProviderProxy(const std::filesystem::path& dir, const std::string& targetPort, const std::string& profile,
                  std::vector<std::string> options)
        : EventsProxy(dir, "tests/support/provider_proxy.py", targetPort, withProfile(profile, std::move(options)))
    {
    }

private:
    static std::vector<std::string> withProfile(const std::string& profile, std::vector<std::string> options)
    {
        options.insert(options.begin(), {"--profile", profile});
        return options;
    }
};

class FaultProxy : public EventsProxy {
public:
    // The faults of plan in the script's form (KIND:VERB:N[:WHERE]), each once;
    // events() says which fired.
    FaultProxy(const std::filesystem::path& dir, const std::string& targetPort, std::vector<std::string> plan)
        : EventsProxy(dir, "tests/support/fault_proxy.py", targetPort, withPlan(std::move(plan)))
    {
    }

private:
    static std::vector<std::string> withPlan(std::vector<std::string> plan)
    {
        plan.insert(plan.begin(), "--plan");
        return plan;
    }
};

} // namespace yantu::test
