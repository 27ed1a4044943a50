// Nothing on the network can keep a run waiting for ever: time-outs on every
// wait, the run's cancellation reaching a dial, a read and a back-off, and
// servers that break the protocol losing their connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <functional>
#include <future>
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

// A TCP listener that never speaks TLS (nor is it asked to speak first): it
// reads the first byte of the client's hello and then calls onHello, so a test
// knows the handshake is under way.
class SilentListener {
public:
    explicit SilentListener(std::function<void()> onHello)
        : m_acceptor(m_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), m_peer(m_io)
    {
        m_acceptor.async_accept(m_peer, [this, onHello = std::move(onHello)](std::error_code ec) {
            if (ec) return;
            m_peer.async_read_some(asio::buffer(m_byte), [onHello](std::error_code e, std::size_t) {
                if (!e && onHello) onHello();
            });
        });
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~SilentListener()
    {
        m_io.stop();
        m_thread.join();
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string port() const { return std::to_string(m_acceptor.local_endpoint().port()); }

private:
    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    asio::ip::tcp::socket m_peer;
    std::array<char, 1> m_byte{};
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
    struct Case {
        const char* name;
        bool cancel;
        std::string error;
    } cases[] = {
        {"the handshake times out", false, "tls: handshake timed out after 300ms"},
        // Fired once the client's hello has arrived, with a time-out far off:
        // only the cancel can end the handshake.
        {"a cancel aborts the handshake", true, kCancelledText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = h.env();
        env.cancel = std::make_shared<CancellationToken>();
        Timeouts t = shortTimeouts();
        if (c.cancel) t.connect = std::chrono::minutes(5);
        env.timeouts = t;
        std::function<void()> onHello;
        if (c.cancel) onHello = [cancel = env.cancel] { cancel->fire(); };
        SilentListener silent(onHello);
        const auto t0 = SteadyClock::now();
        auto client = New("127.0.0.1", silent.port(), "user", "secret", AuthModePlain, env);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(), c.error);
        // The time-out is measured on the steady clock, which the stream does not take from outside.
        if (!c.cancel) {
            EXPECT_LT(secondsSince(t0), 2.0);
        }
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
    Environment env = h.env();
    env.cancel = std::make_shared<CancellationToken>();
    // The cancel comes once the command has arrived, while the client waits for
    // an answer that never comes.
    ScriptedImapServer server;
    server.addConnection(loggedIn().expect("<TAG> CREATE \"Box\"\r\n").call([cancel = env.cancel] { cancel->fire(); }));
    server.start();
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "secret", AuthModePlain, env);
    ASSERT_TRUE(client) << client.error().message();
    auto created = (*client)->CreateMailbox("Box");
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().message(), HasSubstr(kCancelledText));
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
    // Fired from another thread as the sleep begins, as the cancel button does:
    // a ten-minute sleep says it was cut short.
    std::promise<void> sleeping;
    std::thread button([&token, started = sleeping.get_future()] {
        started.wait();
        token->fire();
    });
    sleeping.set_value();
    EXPECT_FALSE(sleepUnlessCancelled(std::chrono::minutes(10), token.get()));
    button.join();
    // Already fired: no wait at all is begun.
    EXPECT_FALSE(sleepUnlessCancelled(std::chrono::minutes(10), token.get()));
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
