// Exactly once against scripted servers: what the import's ledger reads of a
// mailbox before the first APPEND, the skip check, and a message whose APPEND
// was cut off by a broken connection, counted on the new connection before it
// is sent again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/import/ledger.h"
#include "core/log.h"
#include "core/mail/fingerprint.h"
#include "unit/imap/harness.h"

namespace yantu {
namespace {

using test::ScriptedImapServer;
using namespace imap;
using namespace imap::testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kFetchAll =
    "<TAG> UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n";

std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

// One FETCH answer: the fields the server holds for a message and its size.
std::string fetched(int seq, int uid, const std::string& fields, std::size_t size)
{
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + std::to_string(size) +
           " BODY[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)] " + literal(fields + "\r\n") + ")\r\n";
}

// A session over the scripted server whose ledger is the import's.
struct Session {
    Result<std::unique_ptr<Client>> client;
    std::shared_ptr<MailboxLedger> ledger = std::make_shared<MailboxLedger>();

    Session(ScriptedImapServer& server, Harness& h, std::size_t depth = 1) : client(connect(server, h))
    {
        if (!client) return;
        (*client)->setLedger(ledger);
        (*client)->setPipelineDepth(depth);
    }
    Client& operator*() { return **client; }
    Result<void> read() { return ledger->read(**client, "Box"); }
};

std::string appendOf(const std::string& m)
{
    return "<TAG> APPEND \"Box\" \"<DATE>\" {" + std::to_string(m.size()) + "+}\r\n" + m + "\r\n";
}

// Greeting, LOGIN and the SELECT of "Box" holding `exists` messages.
Script selected(int exists)
{
    return loggedIn("IMAP4rev1 LITERAL+")
        .expect("<TAG> SELECT \"Box\"\r\n")
        .send("* " + std::to_string(exists) + " EXISTS\r\n<TAG> OK [READ-WRITE] selected\r\n");
}

// The counts asked while the server may still be storing what a lost
// connection sent: `count` each time, until two kQuietFor apart agree. "Box"
// is the mailbox open: NOOP tells its count, STATUS would tell an old one.
Script stillAt(int count, int times = 2)
{
    Script script;
    for (int i = 0; i < times; ++i)
        script.expect("<TAG> NOOP\r\n").send("* " + std::to_string(count) + " EXISTS\r\n<TAG> OK noop\r\n");
    return script;
}

TEST(ExactlyOnce, ReadingTheMailboxAndSkipping)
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
    Session s(server, h);
    ASSERT_TRUE(s.client) << s.client.error().message();
    MailboxLedger& ledger = *s.ledger;
    MessageReader a(withId), b(withoutId), c(other);
    EXPECT_FALSE(ledger.alreadyThere("Box", a)) << "a mailbox not read holds nothing";
    ASSERT_TRUE(s.read());
    ASSERT_TRUE(s.read()) << "read once: no second FETCH";
    EXPECT_TRUE(ledger.alreadyThere("Box", a));
    EXPECT_FALSE(ledger.alreadyThere("Box", a)) << "its one copy is taken";
    EXPECT_TRUE(ledger.alreadyThere("Box", b));
    EXPECT_TRUE(ledger.alreadyThere("Box", b));
    EXPECT_FALSE(ledger.alreadyThere("Box", b));
    EXPECT_FALSE(ledger.alreadyThere("Box", c));
    EXPECT_FALSE(ledger.alreadyThere("Other", c));
    s.client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

// Different messages that share a Message-ID (a list's copy and the one sent,
// a draft and its final) are told apart by their bodies, read for those
// messages only; the server's copy may have lost a CR or gained one.
TEST(ExactlyOnce, MessagesSharingAMessageIdAreToldApartByTheirBodies)
{
    const std::string listCopy = "Message-ID: <s@x>\r\nSubject: [list] hi\r\n\r\nhello\r\n-- \r\nlist footer\r\n";
    const std::string sent = "Message-ID: <s@x>\r\nSubject: hi\r\n\r\nhello\r\n";
    const std::string draft = "Message-ID: <s@x>\r\nSubject: hi\r\n\r\nhel\r\n";
    const std::string sentFields = "Message-ID: <s@x>\r\nSubject: hi\r\n";
    auto withText = [](int seq, int uid, const std::string& fields, const std::string& text) {
        return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE 99" +
               " BODY[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)] " + literal(fields + "\r\n") + " BODY[TEXT] " +
               literal(text) + ")\r\n";
    };
    const std::string fetchText =
        " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)] BODY.PEEK[TEXT])\r\n";
    ScriptedImapServer server;
    server.addConnection(
        selected(1)
            // Read before the run: one message with the shared id, so its body too.
            .expect(kFetchAll)
            .send(fetched(1, 4, sentFields, sent.size()) + "<TAG> OK fetched\r\n")
            .expect("<TAG> UID FETCH 4" + fetchText)
            .send(withText(1, 4, sentFields, "hello\n") + "<TAG> OK fetched\r\n")
            // After a break: the draft got in, the list's copy did not.
            .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"s@x\"\r\n")
            .send("* SEARCH 4 5\r\n<TAG> OK searched\r\n")
            .expect("<TAG> UID FETCH 4,5 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
            .send(fetched(1, 4, sentFields, sent.size()) + fetched(2, 5, sentFields, draft.size()) +
                  "<TAG> OK fetched\r\n")
            .expect("<TAG> UID FETCH 4,5" + fetchText)
            .send(withText(1, 4, sentFields, "hello\r\n") + withText(2, 5, sentFields, "hel\r\n") +
                  "<TAG> OK fetched\r\n"));
    server.start();
    Harness h;
    Session s(server, h);
    ASSERT_TRUE(s.client) << s.client.error().message();
    MailboxLedger& ledger = *s.ledger;
    ledger.setShared({mail::fingerprint(sent)});
    ASSERT_TRUE(s.read());
    MessageReader a(listCopy), b(sent), c(draft);
    EXPECT_FALSE(ledger.alreadyThere("Box", a)) << "another message with the same id";
    EXPECT_FALSE(ledger.alreadyThere("Box", c)) << "another message with the same id and subject";
    EXPECT_TRUE(ledger.alreadyThere("Box", b)) << "the same message";
    auto stored = ledger.storedBeforeBreak(*(*s).connection(), "Box", {&c, &a});
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, (std::vector<bool>{true, false}));
    s.client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ExactlyOnce, ACutOffAppendIsCountedBeforeItIsSentAgain)
{
    const std::string withId = "Message-ID: <m@x>\r\nSubject: s\r\n\r\nbody\r\n";
    const std::string withoutId = "Subject: s\r\n\r\nbody\r\n";
    const std::string idFields = "Message-ID: <m@x>\r\nSubject: s\r\n";
    const std::string bye = "* BYE going away\r\n";
    struct Case {
        const char* name;
        std::string message;
        Script first;  // the reading and the APPEND cut off
        Script second; // the new connection
        int appends;   // APPENDs the server saw in all
    };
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
             .then(stillAt(0))
             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
             .send("* SEARCH\r\n<TAG> OK searched\r\n")
             .expect(appendOf(withId))
             .send("<TAG> OK appended\r\n"),
         2},
        {"stored late, while the count was watched: not sent again", withId,
         selected(0).expect(appendOf(withId)).send(bye).close(),
         selected(0)
             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
             .send("* SEARCH\r\n<TAG> OK searched\r\n")
             .then(stillAt(0, 1))
             .then(stillAt(1))
             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
             .send("* SEARCH 1\r\n<TAG> OK searched\r\n")
             .expect("<TAG> UID FETCH 1 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
             .send(fetched(1, 1, idFields, withId.size()) + "<TAG> OK fetched\r\n"),
         1},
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
             .then(stillAt(1))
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
        server.addConnection(c.first);
        server.addConnection(c.second);
        server.start();
        Harness h;
        Session s(server, h);
        ASSERT_TRUE(s.client) << s.client.error().message();
        ASSERT_TRUE(s.read());
        MessageReader reader(c.message);
        auto appended = (*s).AppendToMailbox("Box", reader);
        EXPECT_TRUE(appended) << appended.error().message();
        s.client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
        EXPECT_EQ(server.connectionsServed(), 2u);
        EXPECT_EQ(server.dates().size(), static_cast<std::size_t>(c.appends));
    }
}

TEST(ExactlyOnce, AServerThatAlwaysStoresAndDropsGetsOneCopy)
{
    // Without the count, each reconnection would store the message again, up to ten times.
    const std::string message = "Message-ID: <m@x>\r\n\r\nbody\r\n";
    const std::string append = appendOf(message);
    ScriptedImapServer server;
    server.addConnection(selected(0).expect(append).send("* BYE stored, and gone\r\n").close());
    server.addConnection(selected(1)
                             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
                             .send("* SEARCH 5\r\n<TAG> OK searched\r\n")
                             .expect("<TAG> UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
                             .send(fetched(1, 5, "Message-ID: <m@x>\r\n", message.size()) + "<TAG> OK fetched\r\n")
                             .expect(append)
                             .send("* BYE stored, and gone\r\n")
                             .close());
    server.addConnection(selected(2)
                             .expect("<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n")
                             .send("* SEARCH 5 6\r\n<TAG> OK searched\r\n")
                             .expect("<TAG> UID FETCH 5,6 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
                             .send(fetched(1, 5, "Message-ID: <m@x>\r\n", message.size()) +
                                   fetched(2, 6, "Message-ID: <m@x>\r\n", message.size()) + "<TAG> OK fetched\r\n"));
    server.start();
    Harness h;
    Session s(server, h);
    ASSERT_TRUE(s.client) << s.client.error().message();
    ASSERT_TRUE(s.read());
    MessageReader first(message), second(message);
    EXPECT_TRUE((*s).AppendToMailbox("Box", first)) << "stored, then confirmed by the count";
    EXPECT_TRUE((*s).AppendToMailbox("Box", second)) << "the archive's second copy: a second copy on the server";
    s.client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    EXPECT_EQ(server.dates().size(), 2u);
}

TEST(ExactlyOnce, CopiesSharingAFingerprintThroughARefusalAndACutInOnePipeline)
{
    // Five copies of one message in flight at once: the first and third are
    // stored, the second refused for now, the fourth stored and the fifth not
    // when the connection is cut. On the new connection the server holds three
    // copies and the run has two confirmed: the fourth is the third, so only the
    // second and the fifth go again. The server ends with five, one per copy.
    const std::string message = "Message-ID: <m@x>\r\nSubject: same\r\n\r\nbody\r\n";
    const std::string fields = "Message-ID: <m@x>\r\nSubject: same\r\n";
    const std::string append = appendOf(message);
    const std::string search = "<TAG> UID SEARCH HEADER \"Message-ID\" \"m@x\"\r\n";
    const std::string fetchThree =
        "<TAG> UID FETCH 1,2,3 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n";
    const std::string threeCopies = fetched(1, 1, fields, message.size()) + fetched(2, 2, fields, message.size()) +
                                    fetched(3, 3, fields, message.size()) + "<TAG> OK fetched\r\n";
    ScriptedImapServer server;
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
                             // The fourth and fifth copies, counted together: three
                             // copies, two confirmed: the fourth is stored, the
                             // fifth not, yet.
                             .expect(search)
                             .send("* SEARCH 1 2 3\r\n<TAG> OK searched\r\n")
                             .expect(fetchThree)
                             .send(threeCopies)
                             // Counted again once the server is still: still not stored.
                             .then(stillAt(3))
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
    Session s(server, h, 16);
    ASSERT_TRUE(s.client) << s.client.error().message();
    ASSERT_TRUE(s.read());
    std::vector<std::string> seen;
    for (int n = 1; n <= 5; ++n)
        (*s).queueAppend("Box", MessageReader(message), std::nullopt,
                               [&seen, n](const Result<void>& r, MessageReader&) {
                                   seen.push_back(std::to_string(n) + (r ? " ok" : ": " + r.error().message()));
                               });
    (*s).flushAppends();
    EXPECT_THAT(seen, ElementsAre("1 ok", "2 ok", "3 ok", "4 ok", "5 ok"));
    s.client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    // Seven APPENDs for five copies: the two sent again were the two not stored.
    EXPECT_EQ(server.dates().size(), 7u);
}

TEST(ExactlyOnce, ACutWithThreeInFlightOneOfThemStored)
{
    // The connection breaks with three APPENDs in flight and no completion; the
    // server kept the first. The new connection counts them together: the first
    // is not sent again; the other two, not there once the server is still, are,
    // in order.
    auto message = [](int n) {
        return "Message-ID: <p" + std::to_string(n) + "@pipe.test>\r\nSubject: " + std::to_string(n) + "\r\n\r\nbody\r\n";
    };
    auto key = [](int n) { return "HEADER \"Message-ID\" \"p" + std::to_string(n) + "@pipe.test\""; };
    const std::string m1 = message(1), m2 = message(2), m3 = message(3), m4 = message(4);
    const std::string fields1 = "Message-ID: <p1@pipe.test>\r\nSubject: 1\r\n";
    ScriptedImapServer server;
    server.addConnection(selected(0)
                             .expect(appendOf(m1))
                             .expect(appendOf(m2))
                             .expect(appendOf(m3))
                             .send("* BYE going down\r\n")
                             .close());
    server.addConnection(
        selected(1)
            // The three counted in one SEARCH: the first is there.
            .expect("<TAG> UID SEARCH OR OR " + key(1) + " " + key(2) + " " + key(3) + "\r\n")
            .send("* SEARCH 1\r\n<TAG> OK searched\r\n")
            .expect("<TAG> UID FETCH 1 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE FROM SUBJECT)])\r\n")
            .send(fetched(1, 1, fields1, m1.size()) + "<TAG> OK fetched\r\n")
            // The other two once the server is still.
            .then(stillAt(1))
            .expect("<TAG> UID SEARCH OR " + key(2) + " " + key(3) + "\r\n")
            .send("* SEARCH\r\n<TAG> OK searched\r\n")
            .expect(appendOf(m2))
            .expect(appendOf(m3))
            .send("<TAG-1> OK stored\r\n<TAG> OK stored\r\n")
            .expect(appendOf(m4))
            .send("<TAG> OK stored\r\n"));
    LogCapture logs;
    server.start();
    Harness h;
    Session s(server, h, 3);
    ASSERT_TRUE(s.client) << s.client.error().message();
    ASSERT_TRUE(s.read());
    std::vector<std::string> seen;
    int n = 0;
    for (const std::string* m : {&m1, &m2, &m3, &m4})
        (*s).queueAppend("Box", MessageReader(*m), std::nullopt, [&seen, k = ++n](const Result<void>& r, MessageReader&) {
            seen.push_back(std::to_string(k) + (r ? " ok" : ": " + r.error().message()));
        });
    (*s).flushAppends();
    EXPECT_THAT(seen, ElementsAre("1 ok", "2 ok", "3 ok", "4 ok"));
    EXPECT_THAT(logs.messages(LogLevel::Info),
                Contains(HasSubstr("The message was stored before the connection broke: not sent again")));
    s.client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    EXPECT_EQ(server.connectionsServed(), 2u);
    EXPECT_EQ(server.dates().size(), 6u) << "three, then the two missing and the fourth";
}

} // namespace
} // namespace yantu
