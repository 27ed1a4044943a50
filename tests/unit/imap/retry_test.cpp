// The retry executor over real connections to the scripted server: waits after
// a server-unavailable answer, reconnection after a broken or logged-out
// connection, and the errors it hands back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/imap/datetime.h"
#include "core/imap/error.h"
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

// GoogleTest builds a new fixture for each test, so logs and recorded waits start fresh between
// tests. A test that loops over cases shares one fixture across its passes and has to clear what
// it compares.
class ImapRetry : public ::testing::Test {
protected:
    // The retry messages compared below are Info messages, so the level is set before the test
    // body opens a connection.
    void SetUp() override { setLogLevel(LogLevel::Info); }
    LogCapture logs;
    // h.sleeps lists the waits the executor asked for, in order, and h.jitter is the number of
    // milliseconds added to a back-off step. A fixed jitter lets the tests compare exact
    // durations.
    Harness h;
};

TEST_F(ImapRetry, TenServerUnavailableAnswers)
{
    // All ten refusals are scripted on one connection and no second one is offered, so the
    // executor must wait and repeat on the connection it has.
    Script script = loggedIn();
    for (int i = 0; i < 10; ++i)
        script.expect("<TAG> CREATE \"Box\"\r\n").send("<TAG> NO [UNAVAILABLE] Server Unavailable. 15\r\n");
    ScriptedImapServer server;
    server.addConnection(script);
    server.start();
    // With 499 here, a wait that left out the jitter, or added it twice, would not match the
    // expected values.
    h.jitter = 499;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();

    auto created = (*client)->CreateMailbox("Box");
    ASSERT_FALSE(created);
    // Once the tries are used up, the last failure is wrapped: the message gains a prefix, and the
    // server's own text stays available unchanged as the cause.
    EXPECT_EQ(created.error().message(), "Failed to execute operation: [UNAVAILABLE] Server Unavailable. 15");
    ASSERT_NE(created.error().cause(), nullptr);
    EXPECT_EQ(created.error().cause()->message(), "[UNAVAILABLE] Server Unavailable. 15");

    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::string> lines;
    const char* printed[] = {"1.499s", "2.499s", "4.499s", "8.499s", "16.499s", "32.499s", "1m4.499s",
                             "2m8.499s", "4m16.499s", "8m32.499s"};
    // No wait after the tenth: its failure is reported at once.
    for (int n = 0; n < 9; ++n) {
        // The step doubles with each attempt, counted from 0: n = 0 gives 1000 + 499 = 1499 ms,
        // printed 1.499s; n = 6 gives 64000 + 499 = 64499 ms, printed 1m4.499s; n = 8 gives 256499
        // ms, printed 4m16.499s.
        waits.push_back(std::chrono::milliseconds((1000LL << n) + 499));
        lines.push_back("Attempt " + std::to_string(n) + " failed: [UNAVAILABLE] Server Unavailable. 15. Retrying in " +
                        printed[n] + "...");
    }
    // Comparing whole vectors checks the order and the number of waits too: ten attempts have nine
    // gaps between them.
    EXPECT_EQ(h.sleeps, waits);
    EXPECT_EQ(logs.messages(LogLevel::Info), lines);
    // Assigning an error to the Result releases the client it held. The tests do this before
    // finish(), so the client's side is let go before the server is asked whether the script was
    // followed.
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapRetry, RetryableTextThatAlsoNamesAClosedConnectionWaitsWithoutReconnecting)
{
    ScriptedImapServer server;
    // The refusal holds both a retryable text and the words "connection closed". The repeated
    // CREATE is scripted on the same connection, so an executor that went by the latter words and
    // reconnected would find no script for it.
    server.addConnection(loggedIn()
                             .expect("<TAG> CREATE \"Box\"\r\n")
                             .send("<TAG> NO Server Unavailable. 15 (connection closed)\r\n")
                             .expect("<TAG> CREATE \"Box\"\r\n")
                             .send("<TAG> OK created\r\n")
                             .expect("<TAG> SELECT \"Box\"\r\n")
                             .send("<TAG> OK selected\r\n"));
    server.start();
    h.jitter = 7;
    auto client = connect(server, h);
    ASSERT_TRUE(client);
    auto created = (*client)->CreateMailbox("Box");
    EXPECT_TRUE(created) << created.error().message();
    // This is the first back-off step, 1000 ms, plus the jitter of 7 ms.
    EXPECT_THAT(h.sleeps, ElementsAre(std::chrono::milliseconds(1007)));
    EXPECT_THAT(logs.messages(LogLevel::Info),
                ElementsAre("Attempt 0 failed: Server Unavailable. 15 (connection closed). Retrying in 1.007s..."));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    // Counting connections proves that the second CREATE went over the connection that carried the
    // refusal.
    EXPECT_EQ(server.connectionsServed(), 1u);
}

TEST_F(ImapRetry, ThrottledOrUnavailableAppendIsRetriedAndStoredOnce)
{
    using std::chrono::milliseconds;
    // A case holds the refused first exchange and the wait it must cause; the successful second
    // exchange is built in the loop. In the scripts, {5+} is a literal sent without waiting for
    // the server, while {5} needs a "+" answer before the five bytes may follow.
    struct Case {
        const char* name;
        Script refusal; // the first attempt's exchange
        milliseconds wait;
    } cases[] = {
        // Microsoft 365's throttling: the suggested time, when longer than the back-off step.
        {"throttled, long suggestion",
         Script()
             .expect("<TAG> APPEND \"Box\" \"<DATE>\" {5+}\r\nhello\r\n")
             .send("<TAG> NO Request is throttled. Suggested Backoff Time: 5000 milliseconds\r\n"),
         milliseconds(5000)},
        {"throttled, short suggestion",
         Script()
             .expect("<TAG> APPEND \"Box\" \"<DATE>\" {5+}\r\nhello\r\n")
             .send("<TAG> NO Request is throttled. Suggested Backoff Time: 20 milliseconds\r\n"),
         milliseconds(1007)},
        // The standard code, here instead of the continuation request.
        {"[UNAVAILABLE] before the literal",
         Script()
             .expect("<TAG> APPEND \"Box\" \"<DATE>\" {5}\r\n")
             .send("<TAG> NO [UNAVAILABLE] Backend busy\r\n"),
         milliseconds(1007)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        h.sleeps.clear();
        h.jitter = 7;
        // The literal form is picked from the start of the case's name. Renaming a case can
        // therefore change both the announced capabilities and the second exchange expected.
        const bool sync = std::string(c.name).starts_with("[UNAVAILABLE]");
        Script second = sync ? Script()
                                   .expect("<TAG> APPEND \"Box\" \"<DATE>\" {5}\r\n")
                                   .send("+ go\r\n")
                                   .expect("hello\r\n")
                                   .send("<TAG> OK [APPENDUID 1 1] stored\r\n")
                             : Script()
                                   .expect("<TAG> APPEND \"Box\" \"<DATE>\" {5+}\r\nhello\r\n")
                                   .send("<TAG> OK [APPENDUID 1 1] stored\r\n");
        ScriptedImapServer server;
        // Both exchanges are joined into one connection's script, because a throttled or
        // unavailable answer leaves the connection usable. The capabilities passed here decide
        // whether the client may send {5+}.
        server.addConnection(loggedIn(sync ? "IMAP4rev1" : "IMAP4rev1 LITERAL+").then(c.refusal).then(second));
        server.start();
        // LOGIN's answer names no LITERAL+: the literal form follows the greeting's capabilities.
        auto client = connect(server, h);
        ASSERT_TRUE(client) << client.error().message();
        // The same reader serves both attempts. The second exchange expects "hello" in full again,
        // so a retry has to start reading from the beginning of the message.
        MessageReader reader("hello");
        auto appended = (*client)->AppendToMailbox("Box", reader);
        EXPECT_TRUE(appended) << appended.error().message();
        // The longer of suggestion and back-off wins: 5000 ms beats 1007 ms and is used as it
        // stands, with no jitter added, while 20 ms loses to 1000 + 7 = 1007 ms.
        EXPECT_THAT(h.sleeps, ElementsAre(c.wait));
        // The size is asserted before element 0 is read; with no message logged, the next line
        // would index an empty list.
        ASSERT_EQ(logs.messages(LogLevel::Info).size(), 1u);
        EXPECT_THAT(logs.messages(LogLevel::Info)[0], HasSubstr("Retrying in " + formatWait(c.wait)));
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
        EXPECT_EQ(server.connectionsServed(), 1u);
    }
}

TEST_F(ImapRetry, CreateOutcomes)
{
    // The exchanges fix which commands may follow CREATE. OK and ALREADYEXISTS lead straight to
    // SELECT; another refusal leads to LIST, and SELECT follows only if LIST names this mailbox.
    // An answer naming "Other" counts as not found, and the error reported is then CREATE's
    // refusal, not anything from LIST.
    struct Case {
        const char* name;
        Script exchange;
        // The text is compared whole, including the prefix the executor puts before the server's
        // words.
        const char* error; // nullptr: success
    } cases[] = {
        {"created and selected",
         Script()
             .expect("<TAG> CREATE \"Box\"\r\n")
             .send("<TAG> OK created\r\n")
             .expect("<TAG> SELECT \"Box\"\r\n")
             .send("<TAG> OK [READ-WRITE] selected\r\n"),
         nullptr},
        {"already exists",
         Script()
             .expect("<TAG> CREATE \"Box\"\r\n")
             .send("<TAG> NO [ALREADYEXISTS] Mailbox already exists\r\n")
             .expect("<TAG> SELECT \"Box\"\r\n")
             .send("<TAG> OK selected\r\n"),
         nullptr},
        // Any other refusal: a LIST of the name tells whether the mailbox is there.
        {"duplicate folder name: listed",
         Script()
             .expect("<TAG> CREATE \"Box\"\r\n")
             .send("<TAG> NO Duplicate folder name Box (Failure)\r\n")
             .expect("<TAG> LIST \"\" \"Box\"\r\n")
             .send("* LIST (\\HasNoChildren) \"/\" Box\r\n<TAG> OK listed\r\n")
             .expect("<TAG> SELECT \"Box\"\r\n")
             .send("<TAG> OK selected\r\n"),
         nullptr},
        {"other refusal, not listed: no SELECT",
         Script()
             .expect("<TAG> CREATE \"Box\"\r\n")
             .send("<TAG> NO [CANNOT] Invalid mailbox name\r\n")
             .expect("<TAG> LIST \"\" \"Box\"\r\n")
             .send("<TAG> OK listed\r\n"),
         "Failed to execute operation: [CANNOT] Invalid mailbox name"},
        {"the words without the code decide nothing",
         Script()
             .expect("<TAG> CREATE \"Box\"\r\n")
             .send("<TAG> NO mailbox already exists\r\n")
             .expect("<TAG> LIST \"\" \"Box\"\r\n")
             .send("* LIST () \"/\" \"Other\"\r\n<TAG> OK listed\r\n"),
         "Failed to execute operation: mailbox already exists"},
        {"retryable text in other letter case: one attempt",
         Script()
             .expect("<TAG> CREATE \"Box\"\r\n")
             .send("<TAG> NO server unavailable. 15\r\n")
             .expect("<TAG> LIST \"\" \"Box\"\r\n")
             .send("<TAG> OK listed\r\n"),
         "Failed to execute operation: server unavailable. 15"},
        {"created, SELECT refused",
         Script()
             .expect("<TAG> CREATE \"Box\"\r\n")
             .send("<TAG> OK created\r\n")
             .expect("<TAG> SELECT \"Box\"\r\n")
             .send("<TAG> NO Mailbox doesn't exist: Box\r\n"),
         "Failed to execute operation: Mailbox doesn't exist: Box"},
    };
    // Server and client are new in each pass, but the log capture and the harness belong to the
    // fixture, so leftovers of one case would otherwise count against the next.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        h.sleeps.clear();
        ScriptedImapServer server;
        server.addConnection(loggedIn().then(c.exchange));
        server.start();
        auto client = connect(server, h);
        ASSERT_TRUE(client);
        auto created = (*client)->CreateMailbox("Box");
        if (c.error) {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().message(), c.error);
        } else {
            EXPECT_TRUE(created) << created.error().message();
        }
        // This holds for the failing cases as well: a refusal that is not retryable ends after one
        // attempt, with no retry message and no wait. The lower-case "server unavailable. 15"
        // falls in this group, although "Server Unavailable. 15" is retried in the tests above.
        EXPECT_THAT(logs.messages(LogLevel::Info), IsEmpty());
        EXPECT_THAT(h.sleeps, IsEmpty());
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

TEST_F(ImapRetry, ByeThenNotLoggedInThenReconnection)
{
    ScriptedImapServer server;
    // The BYE arrives ahead of the tagged OK, so CREATE itself succeeds but the connection counts
    // as logged out afterwards. The SELECT that should follow then fails with "Not logged in",
    // before anything is sent.
    server.addConnection(loggedIn()
                             .expect("<TAG> CREATE \"Box\"\r\n")
                             .send("* BYE Server shutting down\r\n<TAG> OK created\r\n")
                             .close());
    // A new connection: CREATE again ("already exists" now), then SELECT.
    server.addConnection(loggedIn()
                             .expect("<TAG> CREATE \"Box\"\r\n")
                             .send("<TAG> NO [ALREADYEXISTS] Mailbox already exists\r\n")
                             .expect("<TAG> SELECT \"Box\"\r\n")
                             .send("<TAG> OK selected\r\n"));
    server.start();
    auto client = connect(server, h);
    ASSERT_TRUE(client);
    auto created = (*client)->CreateMailbox("Box");
    EXPECT_TRUE(created) << created.error().message();
    EXPECT_THAT(logs.messages(LogLevel::Info), ElementsAre("Attempt 0 failed: Not logged in. Reconnecting..."));
    EXPECT_THAT(h.sleeps, IsEmpty());
    // The connection is asked for again here, after the retry, so the state belongs to the one
    // that replaced the logged-out connection.
    EXPECT_EQ((*client)->connection()->state(), ConnectionState::Selected);
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapRetry, ByeInsteadOfACompletion)
{
    ScriptedImapServer server;
    // Here CREATE never gets a tagged answer, so the command itself fails, unlike a BYE followed
    // by OK. The client cannot know whether the mailbox was made and sends CREATE again on the
    // next connection.
    server.addConnection(loggedIn().expect("<TAG> CREATE \"Box\"\r\n").send("* BYE Autologout\r\n").close());
    server.addConnection(loggedIn()
                             .expect("<TAG> CREATE \"Box\"\r\n")
                             .send("<TAG> OK created\r\n")
                             .expect("<TAG> SELECT \"Box\"\r\n")
                             .send("<TAG> OK selected\r\n"));
    server.start();
    auto client = connect(server, h);
    ASSERT_TRUE(client);
    EXPECT_TRUE((*client)->CreateMailbox("Box"));
    EXPECT_THAT(logs.messages(LogLevel::Info),
                ElementsAre("Attempt 0 failed: imap: connection closed during command execution. Reconnecting..."));
    EXPECT_THAT(h.diagnostics, IsEmpty()); // the end of the stream after BYE is expected
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapRetry, CutInTheMiddleOfTheLiteralResendsTheWholeMessage)
{
    // The two sizes reach different failure points. A small message can be handed to the system
    // whole before the break is noticed, while a large one is still being written when the peer
    // has gone.
    struct Case {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"small message: the cut shows on reading", 10'000},
        {"large message: the cut shows on writing", 8'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        h.diagnostics.clear();
        std::string message;
        message.reserve(c.size);
        while (message.size() < c.size) message += "Line " + std::to_string(message.size()) + "\r\n";
        const std::string head = "<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(message.size()) + "}\r\n";
        ScriptedImapServer server;
        // The cut comes 1000 bytes into the literal, well short of either message, after the
        // server has already agreed to take it.
        server.addConnection(loggedIn().expect(head).send("+ go\r\n").readThenClose(1000));
        server.addConnection(
            loggedIn().expect(head).send("+ go\r\n").expect(message + "\r\n").send("<TAG> OK appended\r\n"));
        server.start();
        // The harness clock moves on by an hour between readings, so the date-times of the two
        // attempts are sure to differ.
        h.clockStep = std::chrono::seconds(3600);
        // Taken before connecting, and anew in each pass because the clock has moved. The first
        // APPEND is expected to carry exactly this time, so a clock reading added to the sign-in
        // would shift both expected dates.
        auto t0 = h.clock;
        auto client = connect(server, h);
        ASSERT_TRUE(client);
        MessageReader reader(message);
        auto appended = (*client)->AppendToMailbox("Box", reader);
        EXPECT_TRUE(appended) << appended.error().message();
        auto lines = logs.messages(LogLevel::Info);
        ASSERT_EQ(lines.size(), 1u);
        // Where the break shows depends on the socket, so either text is accepted: the plain
        // closed connection, or a write error with both local addresses and the system's reason.
        EXPECT_THAT(lines[0], FullyMatches("Attempt 0 failed: (imap: connection closed|write tcp "
                                           "127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: .+)\\. Reconnecting\\.\\.\\."));
        // The second attempt carries a later date-time: the clock's next reading.
        EXPECT_THAT(server.dates(), ElementsAre(formatImapDateTime(toUtc(t0)),
                                                formatImapDateTime(toUtc(t0 + std::chrono::seconds(3600)))));
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

TEST_F(ImapRetry, ARefusedSignInAfterAReconnectionEndsTheRetriesWithItsOwnError)
{
    // The sign-in is refused for good: nothing was sent, and no wait changes that.
    ScriptedImapServer server;
    // The first connection signs in and then closes without answering CREATE, which forces the
    // reconnection that the second script refuses.
    server.addConnection(loggedIn().expect("<TAG> CREATE \"Box\"\r\n").close());
    server.addConnection(Script()
                             .send(greeting())
                             .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                             .send("<TAG> NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"));
    server.start();
    auto client = connect(server, h);
    ASSERT_TRUE(client);
    // Kept to check below that a failed reconnection leaves the client's connection in place
    // instead of replacing it.
    Connection* before = (*client)->connection();
    auto created = (*client)->CreateMailbox("Box");
    ASSERT_FALSE(created);
    // The sign-in error comes back as it is, without the "Failed to execute operation" prefix and
    // without a cause, so a caller can tell it from a failure of the operation.
    EXPECT_EQ(created.error().message(), "[AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(created.error().cause(), nullptr);
    // Not a refusal of the mailbox: the connection could not be made again.
    EXPECT_EQ(created.error().scope(), ErrorScope::Connection);
    EXPECT_EQ(created.error().kind(), ErrorKind::Final);
    EXPECT_THAT(h.sleeps, IsEmpty());
    // The single message shows that CREATE was attempted once; the refused sign-in is not counted
    // or logged as another attempt.
    EXPECT_THAT(logs.messages(LogLevel::Info),
                ElementsAre("Attempt 0 failed: imap: connection closed. Reconnecting..."));
    // The client keeps its broken connection, and the next operation fails on it again.
    EXPECT_EQ((*client)->connection(), before);
    EXPECT_EQ(before->create("Box").error().message(), "imap: connection closed");
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapRetry, AnOutageIsWaitedOutWithGrowingWaitsAndEachWaitIsTold)
{
    // The connection breaks; the next sign-in finds the server busy, then no
    // connection can be made twice (the server is gone), then all is well.
    ScriptedImapServer server;
    server.addConnection(loggedIn().expect("<TAG> CREATE \"Box\"\r\n").close());
    server.addConnection(Script()
                             .send(greeting())
                             .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                             .send("<TAG> NO [UNAVAILABLE] Temporary authentication failure\r\n"));
    server.addConnection(loggedIn()
                             .expect("<TAG> CREATE \"Box\"\r\n")
                             .send("<TAG> OK created\r\n")
                             .expect("<TAG> SELECT \"Box\"\r\n")
                             .send("<TAG> OK selected\r\n"));
    server.start();
    // The callbacks below capture this list and the counter by reference, so both are declared
    // before the client that uses them and outlive it.
    std::vector<RetryWait> told;
    int dials = 0;
    // Only the waiting and dial hooks are replaced. The rest of the environment stays the
    // harness's, which is why h.sleeps still fills up.
    Environment env = h.env();
    env.waiting = [&](const RetryWait& w) { told.push_back(w); };
    // Dial 1 is the first sign-in, dial 2 meets the busy answer, 3 and 4 fail here without
    // reaching the server, and 5 succeeds. Three scripted connections are therefore enough for
    // five dials.
    env.dial = [&](const std::string& address) -> Result<std::unique_ptr<Transport>> {
        // Dials 3 and 4 find nobody listening.
        if (++dials == 3 || dials == 4)
            return fail(Error("dial tcp " + address + ": connect: Connection refused")
                            .setTransport(TransportFault::Refused, address));
        return dialTls(address, nullptr, currentTimeouts());
    };
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "secret", AuthModePlain, env);
    ASSERT_TRUE(client) << client.error().message();
    auto created = (*client)->CreateMailbox("Box");
    EXPECT_TRUE(created) << created.error().message();
    using std::chrono::milliseconds;
    // The first reconnection is tried at once; waits follow only the failed ones. Dials 2, 3 and 4
    // fail, giving 1000, 2000 and 4000 ms, with no jitter set in this test.
    EXPECT_THAT(h.sleeps, ElementsAre(milliseconds(1000), milliseconds(2000), milliseconds(4000)));
    ASSERT_EQ(told.size(), 3u);
    for (const auto& w : told) {
        EXPECT_TRUE(w.reconnecting);
        // Even the server's [UNAVAILABLE] answer to LOGIN has connection scope here, because it
        // stopped a connection from being made again.
        EXPECT_EQ(w.why.scope(), ErrorScope::Connection);
    }
    EXPECT_EQ(told[0].why.message(), "[UNAVAILABLE] Temporary authentication failure");
    // The fault set by the dial hook must survive up to the callback, so that a listener can tell
    // a refused connection without reading the text.
    EXPECT_EQ(told[1].why.transport(), TransportFault::Refused);
    EXPECT_THAT(logs.messages(LogLevel::Info),
                ElementsAre("Attempt 0 failed: imap: connection closed. Reconnecting...",
                            "Connection lost ([UNAVAILABLE] Temporary authentication failure): next try in 1s...",
                            HasSubstr("next try in 2s..."), HasSubstr("next try in 4s...")));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapRetry, ACertificateRefusedOnReconnectionIsNotWaitedOut)
{
    // The connection breaks; the next one meets a certificate that is not
    // trusted (a proxy in between, a certificate replaced): no wait cures that.
    ScriptedImapServer server;
    server.addConnection(loggedIn().expect("<TAG> CREATE \"Box\"\r\n").close());
    server.start();
    std::vector<RetryWait> told;
    int dials = 0;
    Environment env = h.env();
    env.waiting = [&](const RetryWait& w) { told.push_back(w); };
    env.dial = [&](const std::string& address) -> Result<std::unique_ptr<Transport>> {
        // The first dial serves the initial sign-in and has to succeed; the second is the
        // reconnection, and it fails before any server is reached.
        if (++dials == 2)
            return fail(Error("tls: failed to verify certificate: self-signed certificate")
                            .setTransport(TransportFault::TlsUntrusted, address));
        return dialTls(address, nullptr, currentTimeouts());
    };
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "secret", AuthModePlain, env);
    ASSERT_TRUE(client) << client.error().message();
    auto created = (*client)->CreateMailbox("Box");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().transport(), TransportFault::TlsUntrusted);
    EXPECT_EQ(created.error().kind(), ErrorKind::Final);
    // Exactly two dials: the initial one and the one that met the certificate. A third would mean
    // the executor had tried again after a final error.
    EXPECT_EQ(dials, 2);
    EXPECT_THAT(h.sleeps, IsEmpty());
    EXPECT_THAT(told, IsEmpty());
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapRetry, AServerThatTakesNothingEndsTheRetriesInBoundedTime)
{
    // Every APPEND throttled with a wait far beyond the cap: each wait is cut to
    // the cap, and once the server has taken nothing for the limit, no more tries.
    const std::string throttled = "NO Request is throttled. Suggested Backoff Time: 999999999 milliseconds\r\n";
    Script script = loggedIn();
    // Two refusals are scripted for one wait. The first leads to a wait cut to the cap, the second
    // makes the executor give up, and a third CREATE would find no script.
    for (int i = 0; i < 2; ++i) script.expect("<TAG> CREATE \"Box\"\r\n").send("<TAG> " + throttled);
    ScriptedImapServer server;
    server.addConnection(script);
    server.start();
    std::vector<RetryWait> told;
    Environment env = h.env();
    env.waiting = [&](const RetryWait& w) { told.push_back(w); };
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "secret", AuthModePlain, env);
    ASSERT_TRUE(client) << client.error().message();
    auto created = (*client)->CreateMailbox("Box");
    ASSERT_FALSE(created);
    // Giving up does not change the kind: the error still says that a wait could help, so the
    // caller can tell this end from a final refusal.
    EXPECT_EQ(created.error().kind(), ErrorKind::RetryAfterWait);
    EXPECT_THAT(h.sleeps, ElementsAre(kMaxSuggestedWait)) << "a second ten-minute wait would pass the limit";
    // The callback is told of waits that are really begun, so the second refusal, after which the
    // executor stops, adds no entry.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].reconnecting);
    // Here asked keeps the server's full 999999999 ms, about eleven and a half days, while the
    // recorded sleep is the capped value. The two must not be mixed up.
    EXPECT_EQ(told[0].asked, std::chrono::milliseconds(999999999)) << "the status line shows what was asked";
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapRetry, TenBrokenConnectionsLeaveAFreshOne)
{
    ScriptedImapServer server;
    // Ten connections each break on CREATE: the initial one and the nine opened after attempts 0
    // to 8. The eleventh script, added next, is for the reconnection after attempt 9.
    for (int i = 0; i < 10; ++i) server.addConnection(loggedIn().expect("<TAG> CREATE \"Box\"\r\n").close());
    server.addConnection(loggedIn()
                             .expect("<TAG> CREATE \"Next\"\r\n")
                             .send("<TAG> OK created\r\n")
                             .expect("<TAG> SELECT \"Next\"\r\n")
                             .send("<TAG> OK selected\r\n"));
    server.start();
    auto client = connect(server, h);
    ASSERT_TRUE(client);
    auto created = (*client)->CreateMailbox("Box");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Failed to execute operation: imap: connection closed");
    auto lines = logs.messages(LogLevel::Info);
    ASSERT_EQ(lines.size(), 10u);
    // The tenth failure still leads to a reconnection although no attempt follows. A wait would be
    // pointless there, but a fresh connection leaves the client usable.
    EXPECT_EQ(lines[9], "Attempt 9 failed: imap: connection closed. Reconnecting...");
    // Reconnections that succeed cost no wait, however many there are in a row; back-off applies
    // when making the connection fails.
    EXPECT_THAT(h.sleeps, IsEmpty());
    // This runs on the eleventh connection and would fail if the client had been left with the
    // tenth, which is broken.
    EXPECT_TRUE((*client)->CreateMailbox("Next"));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST_F(ImapRetry, ExecutorAlone)
{
    ScriptedImapServer server;
    // The script ends after sign-in, since the operations below are plain lambdas that send
    // nothing to the server.
    server.addConnection(loggedIn());
    server.start();
    auto client = connect(server, h);
    ASSERT_TRUE(client);

    int calls = 0;
    // The executor runs whatever callable it is given and judges only the returned Result, so its
    // rules can be checked by counting calls.
    EXPECT_TRUE((*client)->doOperation([&]() -> Result<void> {
        ++calls;
        return {};
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(logs.messages(LogLevel::Info), IsEmpty());

    calls = 0;
    // An error created without a kind is not retried: one call, then the wrapped message with the
    // original as its cause.
    auto failed = (*client)->doOperation([&]() -> Result<void> {
        ++calls;
        return fail("permission denied");
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(failed.error().message(), "Failed to execute operation: permission denied");
    EXPECT_EQ(failed.error().cause()->message(), "permission denied");

    calls = 0;
    h.jitter = 0;
    // Calls 1 and 2 fail and call 3 succeeds, so there are two waits, 1000 and 2000 ms with the
    // jitter at 0. The back-off starts again at its first step for each operation.
    auto recovered = (*client)->doOperation([&]() -> Result<void> {
        // The kind decides, not the words.
        if (++calls < 3) return fail("busy", ErrorKind::RetryAfterWait, ErrorScope::Account);
        return {};
    });
    EXPECT_TRUE(recovered);
    EXPECT_EQ(calls, 3);
    EXPECT_THAT(h.sleeps, ElementsAre(std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

// The providers' own words where no standard code says it: Gmail's limit on
// connections is waited out at sign-in, Outlook's session without a backend is
// a new connection after a wait, and Gmail's daily allowance ends the tries at
// once as a limit for a later run.
TEST_F(ImapRetry, ProvidersWordsDecideTheKind)
{
    // The message is 12 + 2 + 6 = 20 bytes, so the command announces {20}. It already ends in a
    // line break; the further one expected after it closes the APPEND command and is not part of
    // the literal.
    const std::string m = "Subject: x\r\n\r\nbody\r\n";
    const std::string append = "<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(m.size()) + "}\r\n";
    // Adds to a script an APPEND whose literal is taken in full and answered only then, so the
    // refusal comes at completion and not in place of the "+" answer.
    auto appendTaken = [&](Script s, const std::string& answer) {
        return std::move(s).expect(append).send("+ go\r\n").expect(m + "\r\n").send("<TAG> " + answer + "\r\n");
    };
    // A case lists one script per connection the client must open, in order. The kind is checked
    // only for a failure and stays empty for a case that ends well.
    struct Case {
        const char* name;
        std::vector<Script> connections;
        bool appended;
        std::optional<ErrorKind> kind; // of the failure
        std::size_t waits;
    };
    std::vector<Case> cases;
    // The refusal meets the initial sign-in, so the wait happens inside connect(), before there is
    // a client to append with.
    cases.push_back({"too many connections at sign-in: waited out",
                     {Script()
                          .send(greeting())
                          .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                          .send("<TAG> NO [ALERT] Too many simultaneous connections. (Failure)\r\n"),
                      appendTaken(loggedIn(), "OK stored")},
                     true, std::nullopt, 1});
    // A tagged NO normally leaves the connection in use, but this one needs both a wait and a new
    // sign-in, hence two scripts and one wait.
    cases.push_back({"authenticated but not connected: a new connection after a wait",
                     {appendTaken(loggedIn(), "NO User is authenticated but not connected."),
                      appendTaken(loggedIn(), "OK stored")},
                     true, std::nullopt, 1});
    cases.push_back({"daily limit: no more tries",
                     {appendTaken(loggedIn(), "NO [OVERQUOTA] Account exceeded command or bandwidth limits. (Failure)")},
                     false, ErrorKind::RetryLater, 0});
    // Where the server announces QUOTA, the quota tells a spent allowance from a full mailbox.
    auto overQuota = [&](const std::string& quota) {
        const Script quotaServer = Script()
                                       .send(greeting("IMAP4rev1 QUOTA"))
                                       .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                                       .send("<TAG> OK [CAPABILITY IMAP4rev1 QUOTA] Logged in\r\n");
        return appendTaken(quotaServer, "NO [OVERQUOTA] Sending limit exceeded")
            .expect("<TAG> GETQUOTAROOT \"Box\"\r\n")
            .send("* QUOTAROOT \"Box\" \"\"\r\n* QUOTA \"\" (" + quota + ")\r\n<TAG> OK done\r\n");
    };
    // Each resource gives usage, then limit. With 10 of 1024 storage units and 3 of 100 messages
    // used, the 20 bytes would fit, so fullness cannot explain the refusal.
    cases.push_back({"over quota with room in the quota: an allowance, for a later run",
                     {overQuota("STORAGE 10 1024 MESSAGE 3 100")}, false, ErrorKind::RetryLater, 0});
    // Usage equals the limit, so not even 20 bytes fit, and trying again later would not help
    // until something is deleted.
    cases.push_back({"over quota, no room for the message's bytes: a full mailbox",
                     {overQuota("STORAGE 1024 1024")}, false, ErrorKind::Final, 0});
    // Storage has plenty of room, but 100 of 100 messages are used: one exhausted resource is
    // enough to make the failure final.
    cases.push_back({"over quota, no room for one more message: a full mailbox",
                     {overQuota("STORAGE 10 1024 MESSAGE 100 100")}, false, ErrorKind::Final, 0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A harness of its own for each case, used instead of the fixture's h, so the waits
        // counted below belong to this case alone.
        Harness harness;
        ScriptedImapServer server;
        for (auto& script : c.connections) server.addConnection(script);
        server.start();
        auto client = connect(server, harness);
        ASSERT_TRUE(client) << client.error().message();
        MessageReader reader(m);
        auto appended = (*client)->AppendToMailbox("Box", reader);
        EXPECT_EQ(appended.has_value(), c.appended);
        if (c.kind) {
            ASSERT_FALSE(appended);
            EXPECT_TRUE(appended.error().is(*c.kind)) << to_string(appended.error().kind());
        }
        EXPECT_EQ(harness.sleeps.size(), c.waits);
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
        // This tells a wait on the same connection from a wait followed by a new one, which the
        // number of waits alone would not show.
        EXPECT_EQ(server.connectionsServed(), c.connections.size());
    }
}

} // namespace
} // namespace yantu::imap
