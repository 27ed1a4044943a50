// Pipelined APPEND against scripted servers: several commands in flight, each
// completion matched to its message, outcomes in message order, and the faults:
// a cut with messages in flight, a throttled refusal, a server that refuses
// pipelined commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "harness.h"

namespace yantu::imap {
namespace {

using test::ScriptedImapServer;
using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string message(int n, std::size_t bodySize = 10)
{
    return "Message-ID: <p" + std::to_string(n) + "@pipe.test>\r\nSubject: " + std::to_string(n) + "\r\n\r\n" +
           std::string(bodySize, static_cast<char>('a' + n % 26)) + "\r\n";
}

// The whole APPEND of m with a non-synchronizing literal.
std::string appendOf(const std::string& m)
{
    return "<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(m.size()) + "+}\r\n" + m + "\r\n";
}

// What a test sees of each message's outcome, in the order they came.
struct Outcomes {
    std::vector<std::string> seen; // "n ok" or "n: <error>"

    AppendDone forMessage(int n)
    {
        return [this, n](const Result<void>& outcome, MessageReader& m) {
            EXPECT_EQ(m.remaining(), m.size()) << "handed on at its first byte";
            seen.push_back(std::to_string(n) + (outcome ? " ok" : ": " + outcome.error().message()));
        };
    }
};

void queue(Client& client, Outcomes& outcomes, int n, const std::string& bytes)
{
    client.queueAppend("Box", MessageReader(bytes), std::nullopt, outcomes.forMessage(n));
}

// Starts the scripted server and signs in with up to `depth` APPENDs in flight.
Result<std::unique_ptr<Client>> pipelined(ScriptedImapServer& server, Harness& h, std::size_t depth)
{
    server.start();
    auto client = connect(server, h);
    if (client) (*client)->setPipelineDepth(depth);
    return client;
}

TEST(ImapPipeline, SeveralAppendsInFlightEachCompletionMatchedToItsMessage)
{
    // Depth 3 under LITERAL+: three APPENDs before the first completion (the
    // script would wait in vain otherwise), a message of 10,000 bytes without
    // waiting for a continuation, completions out of order matched by tag.
    const std::string m1 = message(1), m2 = message(2, 10000), m3 = message(3), m4 = message(4), m5 = message(5);
    ScriptedImapServer server;
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                             .expect(appendOf(m1))
                             .expect(appendOf(m2))
                             .expect(appendOf(m3))
                             // The second answered before the first; the first refused for good.
                             .send("<TAG-1> OK [APPENDUID 1 2] stored\r\n<TAG-2> NO [LIMIT] too large\r\n")
                             .expect(appendOf(m4))
                             .send("<TAG-1> OK [APPENDUID 1 3] stored\r\n")
                             .expect(appendOf(m5))
                             .send("<TAG-1> OK stored\r\n<TAG> OK stored\r\n"));
    Harness h;
    auto client = pipelined(server, h, 3);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    queue(**client, outcomes, 1, m1);
    queue(**client, outcomes, 2, m2);
    queue(**client, outcomes, 3, m3);
    EXPECT_EQ((*client)->connection()->inFlight(), 3u);
    EXPECT_THAT(outcomes.seen, IsEmpty()) << "nothing answered yet";
    queue(**client, outcomes, 4, m4);
    queue(**client, outcomes, 5, m5);
    (*client)->flushAppends();
    EXPECT_THAT(outcomes.seen, ElementsAre("1: Failed to execute operation: [LIMIT] too large", "2 ok", "3 ok", "4 ok",
                                           "5 ok"));
    EXPECT_EQ((*client)->connection()->inFlight(), 0u);
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ImapPipeline, ASynchronizingLiteralWaitsOnlyForItsOwnContinuation)
{
    // Under LITERAL- a literal over 4096 bytes must be asked for; the answer to
    // the APPEND before it comes first and is kept, and the next small one goes
    // out without waiting for the large one's completion.
    const std::string small1 = message(1), large = message(2, 5000), small2 = message(3);
    ScriptedImapServer server;
    server.addConnection(loggedIn("IMAP4rev1 LITERAL-")
                             .expect(appendOf(small1))
                             .expect("<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(large.size()) + "}\r\n")
                             .send("<TAG-1> OK first stored\r\n+ go ahead\r\n")
                             .expect(large + "\r\n")
                             .expect(appendOf(small2))
                             .send("<TAG-1> OK large stored\r\n<TAG> OK last stored\r\n"));
    Harness h;
    auto client = pipelined(server, h, 4);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    queue(**client, outcomes, 1, small1);
    queue(**client, outcomes, 2, large);
    queue(**client, outcomes, 3, small2);
    EXPECT_THAT(outcomes.seen, ElementsAre("1 ok")) << "handed on as soon as it came";
    (*client)->flushAppends();
    EXPECT_THAT(outcomes.seen, ElementsAre("1 ok", "2 ok", "3 ok"));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ImapPipeline, SessionsEndedAfterEachStoredMessageStillStoreEveryMessage)
{
    // A provider ending its sessions under the run (Gmail's "Session expired"):
    // twelve messages in flight, and each session stores the first of them,
    // then ends. More breaks than an operation's ten tries, but each after a
    // message was stored: the tries go on and every message is stored once,
    // none is failed as if it broke the connection itself.
    constexpr int kMessages = 12;
    std::vector<std::string> m;
    for (int i = 1; i <= kMessages; ++i) m.push_back(message(i));
    ScriptedImapServer server;
    for (int first = 0; first < kMessages; ++first) {
        Script session = loggedIn("IMAP4rev1 LITERAL+");
        for (int i = first; i < kMessages; ++i) session.expect(appendOf(m[i]));
        const int behind = kMessages - 1 - first; // the first one's tag, counted back from the last
        session.send((behind == 0 ? std::string("<TAG>") : "<TAG-" + std::to_string(behind) + ">") + " OK stored\r\n");
        if (behind > 0) session.send("* BYE Session expired, please login again\r\n").close();
        server.addConnection(session);
    }
    LogCapture logs;
    Harness h;
    auto client = pipelined(server, h, 16);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    for (int i = 1; i <= kMessages; ++i) queue(**client, outcomes, i, m[static_cast<std::size_t>(i - 1)]);
    (*client)->flushAppends();
    std::vector<std::string> stored;
    for (int i = 1; i <= kMessages; ++i) stored.push_back(std::to_string(i) + " ok");
    EXPECT_EQ(outcomes.seen, stored);
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    EXPECT_EQ(server.connectionsServed(), static_cast<std::size_t>(kMessages));
}

TEST(ImapPipeline, AnswersOnTheirWayWhenTheServerHungUpStillCount)
{
    // The server answers the first two of three messages in flight and hangs up
    // without reading the third, so the fourth (larger than any socket buffer)
    // cannot be written. The answer to the second, already on its way, is read
    // before the connection is given up: only the third and the fourth go
    // again, on the next connection.
    const std::string m1 = message(1), m2 = message(2), m3 = message(3), m4 = message(4, 6u << 20);
    ScriptedImapServer server;
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                             .expect(appendOf(m1))
                             .expect(appendOf(m2))
                             .send("<TAG-1> OK stored\r\n<TAG> OK stored\r\n")
                             .close());
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                             .expect(appendOf(m3))
                             .expect(appendOf(m4))
                             .send("<TAG-1> OK stored\r\n<TAG> OK stored\r\n"));
    Harness h;
    auto client = pipelined(server, h, 3);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    queue(**client, outcomes, 1, m1);
    queue(**client, outcomes, 2, m2);
    queue(**client, outcomes, 3, m3);
    queue(**client, outcomes, 4, m4);
    (*client)->flushAppends();
    EXPECT_THAT(outcomes.seen, ElementsAre("1 ok", "2 ok", "3 ok", "4 ok"));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ImapPipeline, AThrottledRefusalStopsWaitsAndResumesFromTheRefusedMessage)
{
    const std::string throttled = "NO Request is throttled. Suggested Backoff Time: 2000 milliseconds\r\n";
    const std::string m1 = message(1), m2 = message(2), m3 = message(3), m4 = message(4);
    ScriptedImapServer server;
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                             .expect(appendOf(m1))
                             .expect(appendOf(m2))
                             .expect(appendOf(m3))
                             .send("<TAG-2> OK stored\r\n<TAG-1> " + throttled + "<TAG> " + throttled)
                             // The first completion made room for the fourth: throttled too.
                             .expect(appendOf(m4))
                             .send("<TAG> " + throttled)
                             // After the wait: from the refused message on, in order.
                             .expect(appendOf(m2))
                             .expect(appendOf(m3))
                             .expect(appendOf(m4))
                             .send("<TAG-2> OK stored\r\n<TAG-1> OK stored\r\n<TAG> OK stored\r\n"));
    LogCapture logs;
    Harness h;
    auto client = pipelined(server, h, 3);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    for (int n = 1; n <= 4; ++n) queue(**client, outcomes, n, message(n));
    (*client)->flushAppends();
    EXPECT_THAT(outcomes.seen, ElementsAre("1 ok", "2 ok", "3 ok", "4 ok"));
    EXPECT_THAT(h.sleeps, ElementsAre(std::chrono::milliseconds(2000))) << "one wait, the one the server asked for";
    EXPECT_THAT(logs.messages(LogLevel::Info), Contains(HasSubstr("Request is throttled")));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    EXPECT_EQ(server.dates().size(), 7u);
}

TEST(ImapPipeline, TheAdaptiveDepthGrowsWhileAnswersLagAndHalvesWhenThrottled)
{
    // kAdaptiveStart at first; one more each time the pipeline is full and its
    // oldest answer has not come; half after an OK [THROTTLED], then again one
    // more for each answer still lagging while the pipeline drains to the new
    // depth. The server answers the first message only once eight are in.
    static_assert(kAdaptiveStart == 8);
    std::vector<std::string> m;
    for (int n = 0; n <= 11; ++n) m.push_back(message(n));
    Script script = loggedIn("IMAP4rev1 LITERAL+");
    for (int n = 1; n <= 8; ++n) script.expect(appendOf(m[n]));
    script.send("<TAG-7> OK stored\r\n").expect(appendOf(m[9])).expect(appendOf(m[10]));
    // The answers to messages 2 to 10 at once, the first asking to slow down.
    std::string answers = "<TAG-8> OK [THROTTLED] slow down\r\n";
    for (int back = 7; back >= 1; --back) answers += "<TAG-" + std::to_string(back) + "> OK stored\r\n";
    answers += "<TAG> OK stored\r\n";
    script.send(answers).expect(appendOf(m[11])).send("<TAG> OK stored\r\n");
    ScriptedImapServer server;
    server.addConnection(script);
    Harness h;
    auto client = pipelined(server, h, kAdaptiveDepth);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    struct Step {
        std::size_t depth, inFlight; // after queueing the message
    };
    const Step after[] = {{}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7}, {8, 8},
                          // The full pipeline waited for the first answer: 9.
                          {9, 8}, {9, 9},
                          // Throttled: 9 -> 4; three more answers lagged on the way down to 7 in flight.
                          {7, 6}};
    for (int n = 1; n <= 11; ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        queue(**client, outcomes, n, m[n]);
        EXPECT_EQ((*client)->pipelineDepth(), after[n].depth);
        EXPECT_EQ((*client)->connection()->inFlight(), after[n].inFlight);
    }
    (*client)->flushAppends();
    std::vector<std::string> all;
    for (int n = 1; n <= 11; ++n) all.push_back(std::to_string(n) + " ok");
    EXPECT_EQ(outcomes.seen, all);
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ImapPipeline, TheAdaptiveDepthStaysAtOneWithoutNonSynchronizingLiterals)
{
    // Each APPEND waits for its "+" anyway: the next goes out only after the
    // answer to the one before.
    ScriptedImapServer server;
    Script script = loggedIn("IMAP4rev1");
    for (int n = 1; n <= 4; ++n)
        script.expect("<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(message(n).size()) + "}\r\n")
            .send("+ go ahead\r\n")
            .expect(message(n) + "\r\n")
            .send("<TAG> OK stored\r\n");
    server.addConnection(script);
    Harness h;
    auto client = pipelined(server, h, kAdaptiveDepth);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    for (int n = 1; n <= 4; ++n) queue(**client, outcomes, n, message(n));
    (*client)->flushAppends();
    EXPECT_THAT(outcomes.seen, ElementsAre("1 ok", "2 ok", "3 ok", "4 ok"));
    EXPECT_EQ((*client)->pipelineDepth(), 1u);
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ImapPipeline, LiteralsAnnouncedOnlyOnceSignedInAreUsed)
{
    // Gmail announces LITERAL- only after the sign-in, whose answer does not
    // carry the list: asked once, it lets small messages go without waiting.
    const std::string m1 = message(1), m2 = message(2);
    ScriptedImapServer server;
    server.addConnection(Script()
                             .send(greeting("IMAP4rev1 AUTH=PLAIN"))
                             .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                             .send("<TAG> OK user authenticated (Success)\r\n")
                             .expect("<TAG> CAPABILITY\r\n")
                             .send("* CAPABILITY IMAP4rev1 LITERAL- APPENDLIMIT=35651584\r\n<TAG> OK Success\r\n")
                             .expect(appendOf(m1))
                             .send("<TAG> OK stored\r\n")
                             .expect(appendOf(m2))
                             .send("<TAG> OK stored\r\n"));
    Harness h;
    auto client = pipelined(server, h, kAdaptiveDepth);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    queue(**client, outcomes, 1, m1);
    EXPECT_TRUE((*client)->connection()->nonSyncLiterals());
    queue(**client, outcomes, 2, m2);
    (*client)->flushAppends();
    EXPECT_THAT(outcomes.seen, ElementsAre("1 ok", "2 ok"));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ImapPipeline, AServerThatRefusesPipelinedCommandsGetsOneAtATime)
{
    // The first APPEND is taken; those sent behind it get BAD. The second, sent
    // again alone, is taken: pipelining was the fault, so the rest of the
    // session goes one at a time. A message refused with BAD even alone is
    // refused for good.
    const std::string bad = "BAD Command pipelining not supported\r\n";
    ScriptedImapServer server;
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                             .expect(appendOf(message(1)))
                             .expect(appendOf(message(2)))
                             .expect(appendOf(message(3)))
                             .send("<TAG-2> OK stored\r\n<TAG-1> " + bad + "<TAG> " + bad)
                             .expect(appendOf(message(2)))
                             .send("<TAG> OK stored\r\n")
                             .expect(appendOf(message(3)))
                             .send("<TAG> BAD Invalid message\r\n")
                             .expect(appendOf(message(4)))
                             .send("<TAG> OK stored\r\n")
                             .expect(appendOf(message(5)))
                             .send("<TAG> OK stored\r\n"));
    LogCapture logs;
    Harness h;
    auto client = pipelined(server, h, 3);
    ASSERT_TRUE(client) << client.error().message();
    Outcomes outcomes;
    for (int n = 1; n <= 3; ++n) queue(**client, outcomes, n, message(n));
    (*client)->flushAppends();
    queue(**client, outcomes, 4, message(4));
    queue(**client, outcomes, 5, message(5));
    EXPECT_EQ((*client)->connection()->inFlight(), 1u) << "one at a time now";
    (*client)->flushAppends();
    EXPECT_THAT(outcomes.seen,
                ElementsAre("1 ok", "2 ok", "3: Failed to execute operation: Invalid message", "4 ok", "5 ok"));
    EXPECT_THAT(logs.messages(LogLevel::Info),
                Contains("The server refuses pipelined APPENDs: one at a time from now on"));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ImapPipeline, TheNextMailboxIsMadeReadyBehindTheAppendsInFlight)
{
    // CREATE and SELECT of the next mailbox go out behind the APPENDs, without
    // waiting: one round trip. The APPENDs' outcomes are handed on before
    // CreateMailbox returns. Refused, the creation is done again one command at
    // a time, and that refusal is the error.
    const std::string m1 = message(1), m2 = message(2);
    const std::string create = "<TAG> CREATE \"Next\"\r\n";
    const std::string select = "<TAG> SELECT \"Next\"\r\n";
    struct Case {
        const char* name;
        Script answers; // after the two APPENDs, CREATE and SELECT
        const char* error;
    };
    const Case cases[] = {
        {"made ready",
         Script().send("<TAG-3> OK stored\r\n<TAG-2> OK stored\r\n<TAG-1> NO [ALREADYEXISTS] Mailbox already exists\r\n"
                       "* 0 EXISTS\r\n<TAG> OK [READ-WRITE] selected\r\n"),
         nullptr},
        {"refused",
         Script()
             .send("<TAG-3> OK stored\r\n<TAG-2> OK stored\r\n<TAG-1> NO [NOPERM] not here\r\n"
                   "<TAG> NO [NONEXISTENT] no such mailbox\r\n")
             .expect(create)
             .send("<TAG> NO [NOPERM] not here\r\n")
             .expect("<TAG> LIST \"\" \"Next\"\r\n")
             .send("<TAG> OK listed\r\n"),
         "Failed to execute operation: [NOPERM] not here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server;
        server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                                 .expect(appendOf(m1))
                                 .expect(appendOf(m2))
                                 .expect(create)
                                 .expect(select)
                                 .then(c.answers));
        Harness h;
        auto client = pipelined(server, h, 4);
        ASSERT_TRUE(client) << client.error().message();
        Outcomes outcomes;
        queue(**client, outcomes, 1, m1);
        queue(**client, outcomes, 2, m2);
        auto ready = (*client)->CreateMailbox("Next");
        EXPECT_THAT(outcomes.seen, ElementsAre("1 ok", "2 ok"));
        if (c.error) {
            ASSERT_FALSE(ready);
            EXPECT_EQ(ready.error().message(), c.error);
        } else {
            EXPECT_TRUE(ready) << ready.error().message();
            EXPECT_EQ((*client)->connection()->selectedMailbox(), "Next");
        }
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

TEST(ImapPipeline, MailboxesMadeReadyAheadLetTheirMessagesGoBeforeTheAnswersBefore)
{
    // The next mailbox made ready while the current one's messages still go
    // out: once its answers are in, its own messages go at once, though the
    // last one before it is still unanswered; found empty, it needs no FETCH.
    // Each is closed again (UNSELECT) right after its SELECT: nothing is
    // appended into a mailbox held open read-write.
    // A mailbox made ready that the run never comes to is deleted again only
    // when it is provably this session's and empty when it is deleted: not
    // one CREATE refused, not one listed before the run though the server
    // answered OK to CREATE, not one another client filled since its SELECT.
    const std::string m1 = message(1), m2 = message(2), m3 = message(3), m4 = message(4);
    const std::string toNext = "<TAG> APPEND \"Next\" \"<DATE>\" {" + std::to_string(m4.size()) + "+}\r\n" + m4 + "\r\n";
    Script script = Script()
                        .send(greeting("IMAP4rev1 LITERAL+ UNSELECT"))
                        .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                        .send("<TAG> OK [CAPABILITY IMAP4rev1 LITERAL+ UNSELECT] Logged in\r\n")
                        .expect("<TAG> LIST \"\" \"*\"\r\n")
                        .send("* LIST () \"/\" \"Old\"\r\n* LIST (\\HasNoChildren) \"/\" \"Kept\"\r\n<TAG> OK listed\r\n")
                        .expect(appendOf(m1))
                        .expect(appendOf(m2));
    for (const char* name : {"Next", "Made", "Kept", "Old", "Fill"})
        script.expect(std::string("<TAG> CREATE \"") + name + "\"\r\n")
            .expect(std::string("<TAG> SELECT \"") + name + "\"\r\n")
            .expect("<TAG> UNSELECT\r\n");
    script.expect(appendOf(m3))
        .send("<TAG-17> OK stored\r\n<TAG-16> OK stored\r\n<TAG-15> OK created\r\n"
              "* OK [PERMANENTFLAGS (\\Seen)] limited\r\n* 0 EXISTS\r\n<TAG-14> OK selected\r\n"
              "<TAG-13> OK unselected\r\n"
              "<TAG-12> OK created\r\n* 0 EXISTS\r\n<TAG-11> OK selected\r\n<TAG-10> OK unselected\r\n"
              "<TAG-9> NO [ALREADYEXISTS] there\r\n* 2 EXISTS\r\n<TAG-8> OK selected\r\n<TAG-7> OK unselected\r\n"
              "<TAG-6> OK created\r\n* 0 EXISTS\r\n<TAG-5> OK selected\r\n<TAG-4> OK unselected\r\n"
              "<TAG-3> OK created\r\n* 0 EXISTS\r\n<TAG-2> OK selected\r\n<TAG-1> OK unselected\r\n")
        .expect(toNext)
        .send("<TAG-1> OK stored\r\n<TAG> OK stored\r\n")
        .expect("<TAG> STATUS \"Made\" (MESSAGES)\r\n")
        .send("* STATUS \"Made\" (MESSAGES 0)\r\n<TAG> OK status\r\n")
        .expect("<TAG> DELETE \"Made\"\r\n")
        .send("<TAG> OK deleted\r\n")
        .expect("<TAG> STATUS \"Fill\" (MESSAGES)\r\n")
        .send("* STATUS \"Fill\" (MESSAGES 1)\r\n<TAG> OK status\r\n");
    ScriptedImapServer server;
    server.addConnection(script);
    Harness h;
    auto client = pipelined(server, h, 8);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->noteExisting(""));
    Outcomes outcomes;
    queue(**client, outcomes, 1, m1);
    queue(**client, outcomes, 2, m2);
    for (const char* name : {"Next", "Made", "Kept", "Old", "Fill"}) EXPECT_TRUE((*client)->prepareMailbox(name));
    queue(**client, outcomes, 3, m3);
    auto next = (*client)->CreateMailbox("Next");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_THAT(outcomes.seen, ElementsAre("1 ok", "2 ok"));
    EXPECT_EQ((*client)->connection()->selectedMailbox(), "") << "closed again, and a SELECT went out after it";
    EXPECT_EQ((*client)->connection()->permanentFlags("Next"), std::vector<std::string>{"\\Seen"})
        << "the SELECT's flags, though it was closed again";
    EXPECT_FALSE((*client)->existedBefore("Next"));
    int fetched = 0;
    int begun = 0;
    ASSERT_TRUE((*client)->readHeaders("Next", "MESSAGE-ID", [&] { ++begun; }, [&](const auto&) { ++fetched; }));
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(fetched, 0);
    (*client)->queueAppend("Next", MessageReader(m4), std::nullopt, outcomes.forMessage(4));
    EXPECT_EQ((*client)->connection()->inFlight(), 14u) << "message 3, message 4 and four mailboxes' three answers";
    (*client)->flushAppends();
    EXPECT_THAT(outcomes.seen, ElementsAre("1 ok", "2 ok", "3 ok", "4 ok"));
    (*client)->withdrawPrepared();
    EXPECT_EQ((*client)->connection()->inFlight(), 0u);
    EXPECT_TRUE((*client)->existedBefore("Kept"));
    EXPECT_TRUE((*client)->existedBefore("Old"));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

} // namespace
} // namespace yantu::imap
