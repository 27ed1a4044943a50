#pragma once
// A distant server for the tests: bench/import/delay_proxy.py between the client
// and a server on loopback, adding a round trip, for as long as this object
// lives. POSIX only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace yantu::test {

class DelayProxy {
public:
    // Forwards a free port on 127.0.0.1 to 127.0.0.1:targetPort; port() is empty when it did not start.
    DelayProxy(const std::filesystem::path& dir, const std::string& targetPort, int rttMs)
    {
        const char* source = std::getenv("YANTU_SOURCE_DIR");
        if (!source) return;
        const auto portFile = dir / "proxy.port";
        std::vector<std::string> args{"python3",
                                      (std::filesystem::path(source) / "bench" / "import" / "delay_proxy.py").string(),
                                      portFile.string(), "127.0.0.1", targetPort, std::to_string(rttMs)};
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
    ~DelayProxy()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    const std::string& port() const { return m_port; }

private:
    pid_t m_pid = 0;
    std::string m_port;
};

} // namespace yantu::test
