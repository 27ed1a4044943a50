// Nothing on the network can keep a run waiting for ever: time-outs on every
// wait, the run's cancellation reaching a dial, a read and a back-off, and
// servers that break the protocol losing their connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "core/imap/tls_stream.h"
#include "core/log.h"
#include "harness.h"
#include "support/matchers.h"

namespace yantu::imap {
namespace {

using test::ScriptedImapServer;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using yantu::test::FullyMatches;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

Timeouts shortTimeouts()
{
    Timeouts t;
    t.connect = milliseconds(300);
    t.idle = milliseconds(300);
    return t;
}

// Fires the token after a delay, from another thread, as the cancel button does.
class LateCancel {
public:
    explicit LateCancel(CancellationTokenPtr token, milliseconds after = milliseconds(200))
        : m_thread([token, after] {
              std::this_thread::sleep_for(after);
              token->fire();
          })
    {
    }
    ~LateCancel() { m_thread.join(); }

private:
    std::thread m_thread;
};

double secondsSince(SteadyClock::time_point t0)
{
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

class ImapInterrupt : public ::testing::Test {
protected:
    void SetUp() override { setLogLevel(LogLevel::Info); }
    LogCapture logs;
    Harness h;
};

TEST_F(ImapInterrupt, ListenerThatNeverAnswersTheHandshake)
{
    // The kernel completes the TCP handshake from the backlog; nobody ever speaks TLS.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(silent.local_endpoint().port());
    struct Case {
        const char* name;
        bool cancel;
        std::string error;
    } cases[] = {
        {"the handshake times out", false, "tls: handshake timed out after 300ms"},
        {"a cancel aborts the handshake", true, kCancelledText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = h.env();
        env.cancel = std::make_shared<CancellationToken>();
        Timeouts t = shortTimeouts();
        if (c.cancel) t.connect = std::chrono::minutes(5);
        env.timeouts = t;
        std::optional<LateCancel> late;
        if (c.cancel) late.emplace(env.cancel);
        const auto t0 = SteadyClock::now();
        auto client = New("127.0.0.1", port, "user", "secret", AuthModePlain, env);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(), c.error);
        EXPECT_LT(secondsSince(t0), 2.0);
    }
}

TEST_F(ImapInterrupt, ServerThatNeverGreets)
{
    ScriptedImapServer server;
    server.addConnection(Script()); // TLS, then silence until the client hangs up
    server.start();
    Environment env = h.env();
    env.timeouts = shortTimeouts();
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "secret", AuthModePlain, env);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "imap: no greeting from the server within 300ms");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapInterrupt, CancelDuringAReadThatNeverCompletes)
{
    ScriptedImapServer server;
    server.addConnection(loggedIn().expect("<TAG> CREATE \"Box\"\r\n")); // and never an answer
    server.start();
    Environment env = h.env();
    env.cancel = std::make_shared<CancellationToken>();
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "secret", AuthModePlain, env);
    ASSERT_TRUE(client) << client.error().message();
    const auto t0 = SteadyClock::now();
    {
        LateCancel late(env.cancel);
        auto created = (*client)->CreateMailbox("Box");
        ASSERT_FALSE(created);
        EXPECT_THAT(created.error().message(), HasSubstr(kCancelledText));
    }
    EXPECT_LT(secondsSince(t0), 2.0);
    EXPECT_THAT(logs.messages(LogLevel::Info), IsEmpty()); // no retry, no reconnection
    EXPECT_THAT(h.diagnostics, IsEmpty());                  // a cancel is no fault of the server
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapInterrupt, CancelWakesTheBackOff)
{
    ScriptedImapServer server;
    server.addConnection(
        loggedIn().expect("<TAG> CREATE \"Box\"\r\n").send("<TAG> NO [UNAVAILABLE] Server Unavailable. 15\r\n"));
    server.start();
    Environment env = h.env();
    env.cancel = std::make_shared<CancellationToken>();
    // The cancel comes during the wait: the wait returns, and nothing is tried again.
    env.sleep = [&](milliseconds d) {
        h.sleeps.push_back(d);
        env.cancel->fire();
    };
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "secret", AuthModePlain, env);
    ASSERT_TRUE(client) << client.error().message();
    auto created = (*client)->CreateMailbox("Box");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Failed to execute operation: [UNAVAILABLE] Server Unavailable. 15");
    EXPECT_EQ(h.sleeps.size(), 1u);
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(CancellableSleep, ReturnsEarlyOnlyWhenFired)
{
    auto token = std::make_shared<CancellationToken>();
    EXPECT_TRUE(sleepUnlessCancelled(milliseconds(30), token.get()));
    EXPECT_TRUE(sleepUnlessCancelled(milliseconds(30), nullptr));
    const auto t0 = SteadyClock::now();
    {
        LateCancel late(token, milliseconds(100));
        EXPECT_FALSE(sleepUnlessCancelled(std::chrono::minutes(10), token.get()));
    }
    EXPECT_LT(secondsSince(t0), 1.0);
}

TEST_F(ImapInterrupt, ServerGoingSilentMidAppendGetsTheMessageOnceOnANewConnection)
{
    const std::string command = "<TAG> APPEND \"Box\" \"<DATE>\" {5+}\r\nhello\r\n";
    ScriptedImapServer server;
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+").expect(command)); // stored? never says
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+").expect(command).send("<TAG> OK appended\r\n"));
    server.start();
    Environment env = h.env();
    env.timeouts = shortTimeouts();
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "secret", AuthModePlain, env);
    ASSERT_TRUE(client) << client.error().message();
    MessageReader reader(std::string("hello"));
    auto appended = (*client)->AppendToMailbox("Box", reader);
    EXPECT_TRUE(appended) << appended.error().message();
    EXPECT_THAT(logs.messages(LogLevel::Info),
                ElementsAre(FullyMatches("Attempt 0 failed: read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: "
                                         "timed out: nothing from the server for 300ms\\. Reconnecting\\.\\.\\.")));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    EXPECT_EQ(server.connectionsServed(), 2u);
}

TEST_F(ImapInterrupt, ProtocolViolationsEndTheConnection)
{
    std::string flood;
    for (int i = 0; i < 500; ++i) flood += "ZZZZZZ OK not yours\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"a continuation request with no literal pending", "+ more\r\n", "imap: unexpected continuation request"},
        {"responses that cannot be handled, in a row", flood, "imap: too many responses that cannot be handled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        h.diagnostics.clear();
        ScriptedImapServer server;
        server.addConnection(loggedIn().expect("<TAG> CREATE \"Box\"\r\n").send(c.answer));
        server.addConnection(loggedIn()
                                 .expect("<TAG> CREATE \"Box\"\r\n")
                                 .send("<TAG> OK created\r\n")
                                 .expect("<TAG> SELECT \"Box\"\r\n")
                                 .send("<TAG> OK selected\r\n"));
        server.start();
        auto client = connect(server, h);
        ASSERT_TRUE(client) << client.error().message();
        auto created = (*client)->CreateMailbox("Box");
        EXPECT_TRUE(created) << created.error().message();
        // Treated as a broken connection: one reconnection, and a bounded trail.
        EXPECT_THAT(logs.messages(LogLevel::Info), ElementsAre("Attempt 0 failed: " + c.error + ". Reconnecting..."));
        EXPECT_LE(h.diagnostics.size(), 11u);
        client = fail("dropped");
        (void)server.finish(); // the first server may or may not get its flood out before the hang-up
    }
}

} // namespace
} // namespace yantu::imap
