// The flags an APPEND carries against scripted servers: the system flags
// always, keywords only where the mailbox keeps them, and a server that refuses
// a keyword gets the message again without, then no keyword any more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace yantu::imap {
namespace {

using test::ScriptedImapServer;
using namespace testing;
using ::testing::IsEmpty;

// CREATE and SELECT of "Box", the SELECT answer carrying `permanent` (none when empty).
Script selectBox(const std::string& permanent)
{
    // The untagged data comes before the tagged OK that ends the SELECT, so the whole answer is
    // built here and goes out in one send.
    std::string answer = "* 0 EXISTS\r\n* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n";
    // An empty `permanent` leaves the whole PERMANENTFLAGS line out, which is not the same as
    // sending an empty list: the client then hears nothing about what the mailbox keeps.
    if (!permanent.empty()) answer += "* OK [PERMANENTFLAGS " + permanent + "] Flags permitted.\r\n";
    return Script()
        .expect("<TAG> CREATE \"Box\"\r\n")
        .send("<TAG> OK created\r\n")
        .expect("<TAG> SELECT \"Box\"\r\n")
        .send(answer + "<TAG> OK [READ-WRITE] selected\r\n");
}

// A reader over `bytes` whose message state is `flags`. The tests pass the flags in the order and
// spelling they expect back in the APPEND.
MessageReader flagged(const std::string& bytes, std::vector<std::string> flags)
{
    MessageReader m(bytes);
    m.setFlags(std::move(flags));
    return m;
}

// Runs the same four flags through mailboxes with different PERMANENTFLAGS and checks the exact
// flag list written. CreateMailbox also performs the SELECT, so the client has seen that answer
// before the first APPEND.
TEST(ImapFlags, AppendCarriesTheFlagsTheMailboxKeeps)
{
    // Two system flags and two keywords. "$Forwarded" is listed by some of the mailboxes below,
    // "projet" by none of them, so it gets through only where new keywords are allowed or nothing
    // was said.
    const std::vector<std::string> wanted = {"\\Seen", "\\Flagged", "$Forwarded", "projet"};
    struct Case {
        const char* name;
        std::string permanent; // the SELECT answer's PERMANENTFLAGS, none when empty
        std::string flagList;  // as the APPEND must write it
    };
    // Each flagList ends with a space because it is pasted straight before the quoted date. In the
    // third case the mailbox lists "$forwarded" and the message has "$Forwarded": the match
    // ignores case, the message's own spelling is sent, and "projet" is dropped.
    const Case cases[] = {
        {"any new keyword", "(\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded \\*)",
         "(\\Seen \\Flagged $Forwarded projet) "},
        {"no PERMANENTFLAGS: everything may be kept", "", "(\\Seen \\Flagged $Forwarded projet) "},
        {"only the keywords it lists, in any case", "(\\Seen \\Deleted $forwarded)", "(\\Seen \\Flagged $Forwarded) "},
        {"no keyword at all; system flags kept even when not listed", "(\\Deleted)", "(\\Seen \\Flagged) "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server;
        // The script fixes the bytes of both commands. In {5+} the 5 counts "hello" alone; the
        // line end after it closes the command. The second APPEND has neither a list nor an empty
        // pair of brackets.
        server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                                 .then(selectBox(c.permanent))
                                 .expect("<TAG> APPEND \"Box\" " + c.flagList + "\"<DATE>\" {5+}\r\nhello\r\n")
                                 .send("<TAG> OK appended\r\n")
                                 .expect("<TAG> APPEND \"Box\" \"<DATE>\" {3+}\r\nbye\r\n")
                                 .send("<TAG> OK appended\r\n"));
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_TRUE(client) << client.error().message();
        ASSERT_TRUE((*client)->CreateMailbox("Box"));
        MessageReader withFlags = flagged("hello", wanted);
        EXPECT_TRUE((*client)->AppendToMailbox("Box", withFlags));
        MessageReader without("bye"); // no state: no flag list at all
        EXPECT_TRUE((*client)->AppendToMailbox("Box", without));
        // Assigning an error destroys the Client held in the result, so its side is gone before
        // the server is asked to finish.
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// Checks both halves of the fallback: the refused message goes again with its system flags only,
// and the next message leaves its keyword out from the start. The mailbox announces \*, so it is
// the refusal, not PERMANENTFLAGS, that stops the keywords.
TEST(ImapFlags, RefusedKeywordSentAgainWithoutThemAndNeverAgain)
{
    struct Case {
        const char* name;
        std::size_t depth;  // APPENDs in flight
        std::string caps;   // LITERAL+ or synchronizing literals
        Script refusal;     // the first APPEND, with its keyword, refused
    };
    // Each refusal script stops after the second try has been received; the OK for it is added
    // where the connection is built. In the middle case the BAD comes in place of the "+", so
    // "hello" must not be sent until the second try gets its own continuation.
    const Case cases[] = {
        {"one at a time, refused after the literal", 1, "IMAP4rev1 LITERAL+",
         Script()
             .expect("<TAG> APPEND \"Box\" (\\Seen projet) \"<DATE>\" {5+}\r\nhello\r\n")
             .send("<TAG> NO [CANNOT] Invalid keyword\r\n")
             .expect("<TAG> APPEND \"Box\" (\\Seen) \"<DATE>\" {5+}\r\nhello\r\n")},
        {"one at a time, refused before the literal", 1, "IMAP4rev1",
         Script()
             .expect("<TAG> APPEND \"Box\" (\\Seen projet) \"<DATE>\" {5}\r\n")
             .send("<TAG> BAD Invalid flag list\r\n")
             .expect("<TAG> APPEND \"Box\" (\\Seen) \"<DATE>\" {5}\r\n")
             .send("+ go\r\n")
             .expect("hello\r\n")},
        {"pipelined", 4, "IMAP4rev1 LITERAL+",
         Script()
             .expect("<TAG> APPEND \"Box\" (\\Seen projet) \"<DATE>\" {5+}\r\nhello\r\n")
             .send("<TAG> NO [CANNOT] Invalid keyword\r\n")
             .expect("<TAG> APPEND \"Box\" (\\Seen) \"<DATE>\" {5+}\r\nhello\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With LITERAL+ the three bytes follow the announcement at once. Without it the command
        // stops at {3} and the body has to wait for the server's "+".
        const std::string literal = c.caps.find("LITERAL+") != std::string::npos ? "{3+}\r\nbye\r\n" : "{3}\r\n";
        Script next = Script().expect("<TAG> APPEND \"Box\" (\\Flagged) \"<DATE>\" " + literal);
        // Only the synchronizing form needs this exchange; in the other form "bye" is already part
        // of the expected command.
        if (literal == "{3}\r\n") next.send("+ go\r\n").expect("bye\r\n");
        ScriptedImapServer server;
        server.addConnection(loggedIn(c.caps)
                                 .then(selectBox("(\\Seen \\Flagged \\*)"))
                                 .then(c.refusal)
                                 .send("<TAG> OK appended\r\n")
                                 .then(next)
                                 .send("<TAG> OK appended\r\n"));
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_TRUE(client) << client.error().message();
        (*client)->setPipelineDepth(c.depth);
        ASSERT_TRUE((*client)->CreateMailbox("Box"));
        std::vector<std::string> outcomes;
        // Sends one message by the path under test and notes its outcome: directly at depth 1,
        // through the queue otherwise. The flush makes the queued message's outcome known before
        // the next one is sent, so the second message is written with the refusal already learnt.
        auto send = [&](MessageReader m) {
            if (c.depth == 1) {
                auto r = (*client)->AppendToMailbox("Box", m);
                outcomes.push_back(r ? "ok" : r.error().message());
                return;
            }
            (*client)->queueAppend("Box", std::move(m), std::nullopt, [&](const Result<void>& r, MessageReader&) {
                outcomes.push_back(r ? "ok" : r.error().message());
            });
            (*client)->flushAppends();
        };
        send(flagged("hello", {"\\Seen", "projet"}));
        // "autre" is not the keyword that was refused, yet it is left out too: one refusal ends
        // all keywords, not just the one named.
        send(flagged("bye", {"\\Flagged", "autre"})); // no keyword tried again
        // One outcome for each message: the refusal that was recovered from is not reported to the
        // caller.
        EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok"}));
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// A NO to an APPEND with keywords is not in itself a reason to drop them. Over quota, the script
// has no second "hello", so a retry would meet the wrong expectation, and the next message must
// still carry "projet".
TEST(ImapFlags, ARefusalForAnotherReasonIsNotSentAgain)
{
    ScriptedImapServer server;
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                             .then(selectBox("(\\Seen \\*)"))
                             .expect("<TAG> APPEND \"Box\" (\\Seen projet) \"<DATE>\" {5+}\r\nhello\r\n")
                             .send("<TAG> NO [OVERQUOTA] Quota exceeded\r\n")
                             .expect("<TAG> APPEND \"Box\" (\\Seen projet) \"<DATE>\" {3+}\r\nbye\r\n")
                             .send("<TAG> OK appended\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->CreateMailbox("Box"));
    MessageReader first = flagged("hello", {"\\Seen", "projet"});
    auto refused = (*client)->AppendToMailbox("Box", first);
    ASSERT_FALSE(refused);
    // The error keeps the response code and the text but not the NO itself.
    EXPECT_EQ(refused.error().message(), "Failed to execute operation: [OVERQUOTA] Quota exceeded");
    MessageReader second = flagged("bye", {"\\Seen", "projet"}); // keywords still sent
    EXPECT_TRUE((*client)->AppendToMailbox("Box", second));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

} // namespace
} // namespace yantu::imap
