// yantu-import-cli on a pseudo-terminal, as a person runs it: Ctrl-C and
// termination requests at the password prompt and during a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <random>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "support/fake_imap_server.h"
#include "unit/import/test_archive.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using yantu::test::ScriptedImapServer;

// One run of the CLI with a terminal for its standard input, output and error.
class TerminalRun {
public:
    TerminalRun(const std::vector<std::string>& args, bool withPassword)
    {
        m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            if (withPassword)
                setenv("YANTU_IMPORT_PASSWORD", "secret", 1);
            else
                unsetenv("YANTU_IMPORT_PASSWORD");
            std::vector<char*> argv;
            std::string program = YANTU_CLI_PATH;
            argv.push_back(program.data());
            std::vector<std::string> copies = args;
            for (auto& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~TerminalRun()
    {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) close(m_master);
    }

    // Reads what the program wrote until `text` shows up or the time is over.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            drain(50ms);
        }
        return true;
    }
    // The exit status, once the program has ended within `limit`.
    std::optional<int> exitStatus(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_status) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            drain(20ms);
        }
        drain(50ms);
        return m_status;
    }
    void type(const std::string& keys) { (void)!write(m_master, keys.data(), keys.size()); }
    void signal(int sig) { kill(m_pid, sig); }
    bool echoOn() const
    {
        termios t{};
        return tcgetattr(m_master, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    const std::string& output() const { return m_output; }

private:
    void drain(std::chrono::milliseconds wait)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_master, &set);
        timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
        if (select(m_master + 1, &set, nullptr, nullptr, &tv) <= 0) return;
        char buf[4096];
        ssize_t n = read(m_master, buf, sizeof buf);
        if (n > 0) m_output.append(buf, static_cast<std::size_t>(n));
    }

    int m_master = -1;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::string m_output;
};

// A server that accepts connections on loopback and never says a word: the
// client's TLS handshake waits for ever. Keeps what it received.
class SilentServer {
public:
    SilentServer()
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_listen, 4) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~SilentServer()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        close(m_listen);
    }
    unsigned short port() const { return m_port; }
    // Whether some bytes (a TLS ClientHello) came in within `limit`.
    bool waitForBytes(std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (received() == 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    std::size_t received()
    {
        std::lock_guard lock(m_mu);
        return m_received;
    }
    void serve()
    {
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        while (!m_stop) {
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                if (i == 0) {
                    if (int c = accept(m_listen, nullptr, nullptr); c >= 0) fds.push_back({c, POLLIN, 0});
                    continue;
                }
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1; // poll passes it over from now on
                    continue;
                }
                std::lock_guard lock(m_mu);
                m_received += static_cast<std::size_t>(n);
            }
            for (auto& f : fds) f.revents = 0;
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd >= 0) close(fds[i].fd);
    }

    int m_listen = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mu;
    std::size_t m_received = 0;
    std::thread m_thread;
};

class CliTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("yantu-cli-terminal-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

TEST_F(CliTerminal, InterruptAtThePasswordPromptEndsAtOnceWithTheEchoBack)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "Ctrl-C" : "SIGTERM");
        TerminalRun cli({"-server", "127.0.0.1", "-port", "1", "-user", "u", (m_dir / "none.tar.gz").string()}, false);
        ASSERT_TRUE(cli.waitFor("Password for u: ")) << cli.output();
        cli.type("half");
        EXPECT_FALSE(cli.echoOn()) << "off before the prompt shows";
        if (sig == SIGINT)
            cli.type("\x03"); // the terminal turns it into SIGINT
        else
            cli.signal(SIGTERM);
        EXPECT_EQ(cli.exitStatus(3s), 130) << cli.output();
        EXPECT_TRUE(cli.echoOn());
        // Nothing was tried with the half-typed password.
        EXPECT_THAT(cli.output(), Not(HasSubstr("Decompressing")));
        EXPECT_THAT(cli.output(), Not(HasSubstr("half")));
    }
}

TEST_F(CliTerminal, CtrlCDuringARunCancelsItAndSaysSo)
{
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const auto archive = m_dir / "backup.tar.gz";
    yantu::testing::writeTarGz(archive, {{"A", yantu::testing::mboxOf(2, "a")}});
    TerminalRun cli({"-server", "127.0.0.1", "-port", std::to_string(silent.port()), "-user", "u", archive.string()},
                    true);
    ASSERT_TRUE(silent.waitForBytes()) << cli.output(); // the ClientHello: in the handshake that never ends
    const auto t0 = std::chrono::steady_clock::now();
    cli.type("\x03");
    EXPECT_EQ(cli.exitStatus(5s), 1) << cli.output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_THAT(cli.output(), HasSubstr("Import cancelled: 0 mails imported"));
    EXPECT_THAT(cli.output(), Not(HasSubstr("Finished importing")));
    std::string out = cli.output();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "Cancelled: 0 mails imported");
}

TEST_F(CliTerminal, ABrokenArchiveEndsTheRunWithoutWaitingForTheServer)
{
    // The session is opened while the archive is unpacked: when the archive
    // cannot be read, the sign-in on its way is given up at once, not waited
    // for to the end of its time-out.
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const auto archive = m_dir / "backup.tar.gz";
    std::ofstream(archive) << "this is no archive\n";
    const auto t0 = std::chrono::steady_clock::now();
    TerminalRun cli({"-server", "127.0.0.1", "-port", std::to_string(silent.port()), "-user", "u", archive.string()},
                    true);
    EXPECT_EQ(cli.exitStatus(20s), 1) << cli.output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_THAT(cli.output(), HasSubstr("Error encountered while decompressing"));
    EXPECT_THAT(cli.output(), Not(HasSubstr("connect")));
}

TEST_F(CliTerminal, SecondCtrlCEndsTheProgramAtOnce)
{
    // The APPEND's literal goes out whole and the answer never comes: after the
    // first Ctrl-C the run waits for it (the server may have stored it), so the
    // second one is what ends the program.
    const auto archive = m_dir / "backup.tar.gz";
    const yantu::testing::TestMessage message("a 1");
    yantu::testing::writeTarGz(archive, {{"A", yantu::testing::mboxMessage(message)}});
    const std::string body = yantu::testing::sentBytes(message);
    ScriptedImapServer::Options options;
    options.timeout = 20s;
    ScriptedImapServer server(options);
    server.addConnection(ScriptedImapServer::Script()
                             .send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n")
                             .expect("<TAG> LOGIN \"u\" \"secret\"\r\n")
                             .send("<TAG> OK logged in\r\n")
                             .expect("<TAG> LIST \"\" \"\"\r\n")
                             .send("* LIST (\\Noselect) \"/\" \"\"\r\n<TAG> OK listed\r\n")
                             .expect("<TAG> LIST \"\" \"*\"\r\n")
                             .send("* LIST () \"/\" \"INBOX\"\r\n<TAG> OK listed\r\n")
                             .expect("<TAG> CREATE \"A\"\r\n")
                             .send("<TAG> OK created\r\n")
                             .expect("<TAG> SELECT \"A\"\r\n")
                             .send("<TAG> OK selected\r\n")
                             .expect("<TAG> APPEND \"A\" \"<DATE>\" {" + std::to_string(body.size()) + "+}\r\n" +
                                     body + "\r\n"));
    server.start();
    TerminalRun cli({"-server", "127.0.0.1", "-port", std::to_string(server.port()), "-user", "u", archive.string()},
                    true);
    // The whole command is out, the literal's line end included: the CLI waits
    // for the answer.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (server.received(0).find(body + "\r\n") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    cli.type("\x03");
    EXPECT_FALSE(cli.exitStatus(500ms)) << cli.output();
    cli.type("\x03");
    EXPECT_EQ(cli.exitStatus(2s), 130) << cli.output();
    EXPECT_THAT(server.finish(), ::testing::IsEmpty());
}

TEST_F(CliTerminal, TwoCtrlCDuringTheHandshakeEndTheProgramAtOnce)
{
    // Two interrupts typed in one go may reach the program as one: either the
    // run is cancelled (1) or the program ends on the second (130), at once.
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const auto archive = m_dir / "backup.tar.gz";
    yantu::testing::writeTarGz(archive, {{"A", yantu::testing::mboxOf(2, "a")}});
    TerminalRun cli({"-server", "127.0.0.1", "-port", std::to_string(silent.port()), "-user", "u", archive.string()},
                    true);
    ASSERT_TRUE(silent.waitForBytes()) << cli.output();
    const auto t0 = std::chrono::steady_clock::now();
    cli.type("\x03\x03");
    const auto status = cli.exitStatus(5s);
    ASSERT_TRUE(status) << "still running 5 s after the second Ctrl-C\n" << cli.output();
    EXPECT_TRUE(*status == 130 || *status == 1) << *status;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_THAT(cli.output(), Not(HasSubstr("Finished importing")));
}

TEST_F(CliTerminal, AKilledRunsWorkingFolderGoesWhenTheCliStartsAgain)
{
    // The runs note their folders in a state folder of this test's own.
    const auto state = m_dir / "state";
    const char* before = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const auto documents = m_dir / "Documents";
    fs::create_directories(documents);
    const auto archive = documents / "backup.tar.gz";
    yantu::testing::writeTarGz(archive, {{"A", yantu::testing::mboxOf(2, "a")}});
    const auto workFolders = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(documents))
            if (e.path().filename().string().starts_with("backup.yantu-import-")) found.push_back(e.path());
        return found;
    };

    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    {
        TerminalRun cli({"-server", "127.0.0.1", "-port", std::to_string(silent.port()), "-user", "u",
                         archive.string()},
                        true);
        ASSERT_TRUE(silent.waitForBytes()) << cli.output();
        cli.signal(SIGKILL);
        EXPECT_EQ(cli.exitStatus(5s), 128 + SIGKILL);
    }
    ASSERT_EQ(workFolders().size(), 1u) << "the killed run's unpacked archive";

    // Started from elsewhere, for something else: the folder goes all the same.
    TerminalRun help({"-help"}, false);
    EXPECT_EQ(help.exitStatus(10s), 0) << help.output();
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(fs::is_empty(state / "yantu-import" / "working-folders"));
    if (saved)
        setenv("XDG_STATE_HOME", saved->c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

} // namespace
