// What the session knows of a mailbox's messages: the reading before the first
// APPEND, the skip check, and a message whose APPEND was cut off by a broken
// connection, counted on the new connection before it is sent again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "harness.h"

namespace yantu::imap {
namespace {

using test::ScriptedImapServer;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The request the client must send, byte for byte, to read a whole mailbox; <TAG> matches the tag
// the client chose. BODY.PEEK rather than BODY keeps the server from marking the messages as seen.
const std::string kFetchAll =
    "<TAG> UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n";

// Writes bytes as an IMAP literal, the length first: "ab" becomes {2}, a CRLF, then ab. The count
// lets the bytes hold quotes and line breaks without ending the answer.
std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

// One FETCH answer: the fields the server holds for a message and its size.
std::string fetched(int seq, int uid, const std::string& fields, std::size_t size)
{
    // The extra CRLF is the blank line that closes the header block, and literal counts it. The
    // size is given apart because it is that of the whole message, not of the fields sent here.
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + std::to_string(size) +
           " BODY[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)] " + literal(fields + "\r\n") + ")\r\n";
}

// Greeting, LOGIN and the SELECT of "Box" holding `exists` messages.
Script selected(int exists)
{
    // LITERAL+ lets the client send a literal without waiting for the server's go-ahead. The
    // APPENDs expected in these tests, with their {n+}, depend on it.
    return loggedIn("IMAP4rev1 LITERAL+")
        .expect("<TAG> SELECT \"Box\"\r\n")
        .send("* " + std::to_string(exists) + " EXISTS\r\n<TAG> OK [READ-WRITE] selected\r\n");
}

// The reading gives a stock of copies per message, and each positive skip check takes one from it.
// Two stored copies of withoutId thus answer true, true, false. The copy of withId is listed with
// another spelling of the field, a comment, no Subject and a size of 999, and must still match:
// its Message-ID decides. Messages without one are listed with their exact fields and size.
TEST(ImapExactlyOnce, ReadingTheMailboxAndSkipping)
{
    const std::string withId = "Message-ID: <a@x>\r\nSubject: one\r\n\r\nbody\r\n";
    const std::string withoutId = "Subject: two\r\nFrom: f\r\n\r\nbody\r\n";
    const std::string other = "Subject: three\r\n\r\nbody\r\n";
    ScriptedImapServer server;
    // The mailbox holds withId once (under another form of the field) and withoutId twice.
    server.addConnection(selected(3)
                             .expect(kFetchAll)
                             .send(fetched(1, 4, "Message-Id: <a@x> (comment)\r\n", 999) +
                                   fetched(2, 7, "Subject: two\r\nFrom: f\r\n", withoutId.size()) +
                                   "* 2 FETCH (FLAGS (\\Seen))\r\n" + // unsolicited: passed over
                                   fetched(3, 9, "Subject: two\r\nFrom: f\r\n", withoutId.size()) +
                                   "<TAG> OK fetched\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    MessageReader a(withId), b(withoutId), c(other);
    EXPECT_FALSE((*client)->alreadyInMailbox("Box", a)) << "a mailbox not read holds nothing";
    ASSERT_TRUE((*client)->readMailbox("Box"));
    ASSERT_TRUE((*client)->readMailbox("Box")) << "read once: no second FETCH";
    EXPECT_TRUE((*client)->alreadyInMailbox("Box", a));
    EXPECT_FALSE((*client)->alreadyInMailbox("Box", a)) << "its one copy is taken";
    EXPECT_TRUE((*client)->alreadyInMailbox("Box", b));
    EXPECT_TRUE((*client)->alreadyInMailbox("Box", b));
    EXPECT_FALSE((*client)->alreadyInMailbox("Box", b));
    EXPECT_FALSE((*client)->alreadyInMailbox("Box", c));
    EXPECT_FALSE((*client)->alreadyInMailbox("Other", c));
    // Replacing the result with an error releases the client, and with it the connection, before
    // finish() is asked what went wrong on the server's side. An empty list means the dialogue
    // went as scripted.
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

// Each case reads the mailbox, has an APPEND cut off by a BYE, and lets the client count the
// copies on a new connection. The message counts as stored only if the server holds more copies
// than were known before: 0 known and 1 found means stored, 1 known and 1 found means it must be
// sent again.
TEST(ImapExactlyOnce, ACutOffAppendIsCountedBeforeItIsSentAgain)
{
    const std::string withId = "Message-ID: <m@x>\r\nSubject: s\r\n\r\nbody\r\n";
    const std::string withoutId = "Subject: s\r\n\r\nbody\r\n";
    const std::string idFields = "Message-ID: <m@x>\r\nSubject: s\r\n";
    // The + in {n+} marks a literal sent without waiting, and the CRLF after the message ends the
    // command; it is not counted in n. <DATE> accepts the date the client sends, which the server
    // keeps.
    auto appendOf = [](const std::string& m) { return "<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(m.size()) + "+}\r\n" + m + "\r\n"; };
    const std::string bye = "* BYE going away\r\n";
    struct Case {
        const char* name;
        std::string message;
        Script first;  // the reading and the APPEND cut off
        Script second; // the new connection
        int appends;   // APPENDs the server saw in all
    };
    // With a Message-ID the count starts from a SEARCH, whose hits are only candidates, since a
    // HEADER search also matches a field that merely contains the text; their fields are then
    // fetched and compared. No hits means no FETCH. Without a Message-ID there is nothing to
    // search for, so the whole mailbox is read again.
    const Case cases[] = {
        {"stored before the BYE, found by its Message-ID: not sent again", withId,
         selected(0).expect(appendOf(withId)).send(bye).close(),
         selected(1)
             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
             .send("* SEARCH 1\r\n<TAG> OK searched\r\n")
             .expect("<TAG> UID FETCH 1 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
             .send(fetched(1, 1, idFields, withId.size()) + "<TAG> OK fetched\r\n"),
         1},
        {"not stored: sent once more", withId, selected(0).expect(appendOf(withId)).send(bye).close(),
         selected(0)
             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
             .send("* SEARCH\r\n<TAG> OK searched\r\n")
             .expect(appendOf(withId))
             .send("<TAG> OK appended\r\n"),
         2},
        {"no Message-ID, stored: every fingerprint read again", withoutId,
         selected(0).expect(appendOf(withoutId)).send(bye).close(),
         selected(1)
             .expect(kFetchAll)
             .send(fetched(1, 1, "Subject: s\r\n", withoutId.size()) + "<TAG> OK fetched\r\n"),
         1},
        {"an identical copy was there before the run: one copy is not enough", withId,
         selected(1)
             .expect(kFetchAll)
             .send(fetched(1, 1, idFields, withId.size()) + "<TAG> OK fetched\r\n")
             .expect(appendOf(withId))
             .send(bye)
             .close(),
         selected(1)
             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
             .send("* SEARCH 1\r\n<TAG> OK searched\r\n")
             .expect("<TAG> UID FETCH 1 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
             .send(fetched(1, 1, idFields, withId.size()) + "<TAG> OK fetched\r\n")
             .expect(appendOf(withId))
             .send("<TAG> OK appended\r\n"),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        ScriptedImapServer server;
        // The scripts serve connections in the order they are added: the first ends with the cut,
        // the second meets the client when it returns.
        server.addConnection(c.first);
        server.addConnection(c.second);
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_TRUE(client) << client.error().message();
        // Has to come before the APPEND: it sets the number of copies the later count is compared
        // with. In the last case it is 1, and without it the old copy would pass for the new one.
        ASSERT_TRUE((*client)->readMailbox("Box"));
        MessageReader reader(c.message);
        // One call covers the cut, the reconnection, the count and, where needed, the second
        // APPEND, so the caller sees success and not the broken connection.
        auto appended = (*client)->AppendToMailbox("Box", reader);
        EXPECT_TRUE(appended) << appended.error().message();
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
        EXPECT_EQ(server.connectionsServed(), 2u);
        // The server records one date per APPEND, so the number of dates is the number of times
        // the message was sent, including the attempt that was cut off.
        EXPECT_EQ(server.dates().size(), static_cast<std::size_t>(c.appends));
    }
}

TEST(ImapExactlyOnce, AServerThatAlwaysStoresAndDropsGetsOneCopy)
{
    // Without the count, each reconnection would store the message again, up to ten times.
    const std::string message = "Message-ID: <m@x>\r\n\r\nbody\r\n";
    const std::string append = "<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(message.size()) + "+}\r\n" + message + "\r\n";
    ScriptedImapServer server;
    server.addConnection(selected(0).expect(append).send("* BYE stored, and gone\r\n").close());
    // One copy found against none known confirms the first message without sending it again. The
    // known count is now 1, and the second message goes out on this same connection, to be cut off
    // in its turn.
    server.addConnection(selected(1)
                             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
                             .send("* SEARCH 5\r\n<TAG> OK searched\r\n")
                             .expect("<TAG> UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
                             .send(fetched(1, 5, "Message-ID: <m@x>\r\n", message.size()) + "<TAG> OK fetched\r\n")
                             .expect(append)
                             .send("* BYE stored, and gone\r\n")
                             .close());
    // Two copies found against one confirmed: the second message is stored as well. The script
    // expects no further APPEND here, so a third one would show up in finish().
    server.addConnection(selected(2)
                             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
                             .send("* SEARCH 5 6\r\n<TAG> OK searched\r\n")
                             .expect("<TAG> UID FETCH 5,6 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
                             .send(fetched(1, 5, "Message-ID: <m@x>\r\n", message.size()) +
                                   fetched(2, 6, "Message-ID: <m@x>\r\n", message.size()) + "<TAG> OK fetched\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->readMailbox("Box"));
    // Two readers over the same bytes stand for two copies in the archive. The second must not be
    // dropped as a duplicate of the first: each is owed its own copy on the server.
    MessageReader first(message), second(message);
    EXPECT_TRUE((*client)->AppendToMailbox("Box", first)) << "stored, then confirmed by the count";
    EXPECT_TRUE((*client)->AppendToMailbox("Box", second)) << "the archive's second copy: a second copy on the server";
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    EXPECT_EQ(server.dates().size(), 2u);
}

TEST(ImapExactlyOnce, CopiesSharingAFingerprintThroughARefusalAndACutInOnePipeline)
{
    // Five copies of one message in flight at once: the first and third are
    // stored, the second refused for now, the fourth stored and the fifth not
    // when the connection is cut. On the new connection the server holds three
    // copies and the run has two confirmed: the fourth is the third, so only the
    // second and the fifth go again. The server ends with five, one per copy.
    const std::string message = "Message-ID: <m@x>\r\nSubject: same\r\n\r\nbody\r\n";
    const std::string fields = "Message-ID: <m@x>\r\nSubject: same\r\n";
    const std::string append =
        "<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(message.size()) + "+}\r\n" + message + "\r\n";
    const std::string search = "<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n";
    // The three hits are fetched in one request as a comma-separated set. The script expects it
    // twice because the copies are counted anew for each message in doubt.
    const std::string fetchThree =
        "<TAG> UID FETCH 1,2,3 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n";
    const std::string threeCopies = fetched(1, 1, fields, message.size()) + fetched(2, 2, fields, message.size()) +
                                    fetched(3, 3, fields, message.size()) + "<TAG> OK fetched\r\n";
    ScriptedImapServer server;
    // Nothing is answered until all five APPENDs have arrived, so a client that waited for each
    // answer would stall here. <TAG> is the latest tag and <TAG-4> the one four commands earlier:
    // the answers are for the first, second and third. The fourth and fifth get none before the
    // BYE, which leaves them in doubt, while the second is known not to be stored.
    server.addConnection(selected(0)
                             .expect(append)
                             .expect(append)
                             .expect(append)
                             .expect(append)
                             .expect(append)
                             .send("<TAG-4> OK stored\r\n<TAG-3> NO [UNAVAILABLE] Server Unavailable. 15\r\n"
                                   "<TAG-2> OK stored\r\n* BYE cut\r\n")
                             .close());
    server.addConnection(selected(3)
                             // The fourth copy: counted, found stored.
                             .expect(search)
                             .send("* SEARCH 1 2 3\r\n<TAG> OK searched\r\n")
                             .expect(fetchThree)
                             .send(threeCopies)
                             // The fifth: three copies, three confirmed: not stored.
                             .expect(search)
                             .send("* SEARCH 1 2 3\r\n<TAG> OK searched\r\n")
                             .expect(fetchThree)
                             .send(threeCopies)
                             // The refused second and the fifth, in order.
                             .expect(append)
                             .expect(append)
                             .send("<TAG-1> OK stored\r\n<TAG> OK stored\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    (*client)->setPipelineDepth(16);
    ASSERT_TRUE((*client)->readMailbox("Box"));
    // Filled by the callbacks below, which hold it by reference, so it must live until
    // flushAppends has returned. n is captured by value, so each callback keeps the number of its
    // own message.
    std::vector<std::string> seen;
    for (int n = 1; n <= 5; ++n)
        (*client)->queueAppend("Box", MessageReader(message), std::nullopt,
                               [&seen, n](const Result<void>& r, MessageReader&) {
                                   seen.push_back(std::to_string(n) + (r ? " ok" : ": " + r.error().message()));
                               });
    (*client)->flushAppends();
    // The order is checked too. The second copy is stored only on the new connection, yet it must
    // be reported before the third, which was confirmed on the old one.
    EXPECT_THAT(seen, ElementsAre("1 ok", "2 ok", "3 ok", "4 ok", "5 ok"));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    // Seven APPENDs for five copies: the two sent again were the two not stored.
    EXPECT_EQ(server.dates().size(), 7u);
}

} // namespace
} // namespace yantu::imap
