// The connect step and the mailbox commands against the scripted TLS server:
// every byte the client sends is checked, and so is every byte it must not send.
#include <gmock/gmock.h>
#include <asio.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/imap/client.h"
#include "core/imap/datetime.h"
#include "core/log.h"
#include "harness.h"
#include "support/matchers.h"
#include "support/environment.h"

namespace yantu::imap {
namespace {

using test::ScriptedImapServer;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using yantu::test::FullyMatches;
using ::testing::Not;

// Sets the process-wide log level for one scope and puts the former level back on the way out,
// also when an ASSERT leaves the test early. Without it a level set by one case would carry over
// to the tests that run after it.
class LogLevelGuard {
public:
    // The initializer reads the old level before the body sets the new one; the other way round,
    // the destructor would restore the wrong level.
    explicit LogLevelGuard(LogLevel level) : m_saved(logLevel()) { setLogLevel(level); }
    ~LogLevelGuard() { setLogLevel(m_saved); }

private:
    LogLevel m_saved;
};

// One whole session in wire order. CreateMailbox sends two commands, CREATE and then SELECT, and
// succeeds once both are answered with OK; AppendToMailbox sends one. The untagged EXISTS and
// UIDVALIDITY lines in between do not disturb the matching of answers to commands.
TEST(ImapSession, LoginCreateSelectAppendLogout)
{
    ScriptedImapServer server;
    // LITERAL+ in the greeting allows the form {5+}: the five bytes of "hello" follow at once,
    // with no "+" line from the server in between. The CRLF after them ends the command and is not
    // counted in the 5.
    server.addConnection(Script()
                             .send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n")
                             .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                             .send("<TAG> OK logged in\r\n")
                             .expect("<TAG> CREATE \"Archives/2019\"\r\n")
                             .send("<TAG> OK created\r\n")
                             .expect("<TAG> SELECT \"Archives/2019\"\r\n")
                             .send("* 0 EXISTS\r\n* OK [UIDVALIDITY 1] x\r\n<TAG> OK [READ-WRITE] selected\r\n")
                             .expect("<TAG> APPEND \"Archives/2019\" \"<DATE>\" {5+}\r\nhello\r\n")
                             .send("<TAG> OK [APPENDUID 1 1] appended\r\n")
                             .expect("<TAG> LOGOUT\r\n")
                             .send("* BYE bye\r\n<TAG> OK done\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    auto created = (*client)->CreateMailbox("Archives/2019");
    EXPECT_TRUE(created) << created.error().message();
    MessageReader reader("hello");
    auto appended = (*client)->AppendToMailbox("Archives/2019", reader);
    EXPECT_TRUE(appended) << appended.error().message();
    (*client)->Close();
    // The client is destroyed before finish() is asked for its list, so the script is judged with
    // the client's side of the connection already gone. The other tests do the same by assigning
    // an error over the result.
    client->reset();
    EXPECT_THAT(server.finish(), IsEmpty());
    EXPECT_THAT(h.diagnostics, IsEmpty());
    // The internal date is the injected clock's moment, in the local zone.
    ASSERT_EQ(server.dates().size(), 1u);
    // A second Harness can supply the expected moment because its clock starts out the same as the
    // one the client used.
    EXPECT_EQ(server.dates()[0], formatImapDateTime(toUtc(Harness().clock)));
    // Each command had a fresh tag.
    auto tags = server.tags();
    // std::unique drops only neighbouring duplicates, so the tags are sorted first. When it
    // returns end(), nothing was dropped and no tag was used twice.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

// The greeting decides what the connect step may do next. OK leads to authentication, with a
// CAPABILITY command first if the greeting named none. PREAUTH means the session is already signed
// in, so a mode that would authenticate fails. NO, BAD and lines that are not a status response
// end the attempt, each with its own text.
TEST(ImapSession, Greetings)
{
    struct Case {
        const char* name;
        Script script;
        // AuthMode(7) and AuthMode(-1) match no known mode, so no authentication is tried. This is
        // how a PREAUTH or a BYE greeting can still end in a successful connect step, with nothing
        // sent by the client.
        AuthMode mode;
        const char* error; // nullptr: the connect step succeeds
    } cases[] = {
        {"OK without capabilities asks for them",
         Script()
             .send("* OK hello\r\n")
             .expect("<TAG> CAPABILITY\r\n")
             .send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n<TAG> OK done\r\n")
             .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
             .send("<TAG> OK in\r\n"),
         AuthModePlain, nullptr},
        {"PREAUTH refuses LOGIN", Script().send("* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n"), AuthModePlain,
         "Already logged in"},
        {"PREAUTH refuses OAUTHBEARER", Script().send("* PREAUTH [CAPABILITY IMAP4rev1 SASL-IR] welcome\r\n"),
         AuthModeGmail, "Already logged in"},
        {"PREAUTH refuses XOAUTH2", Script().send("* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n"), AuthModeOutlook,
         "Already logged in"},
        {"PREAUTH without authentication", Script().send("* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n"),
         AuthMode(7), nullptr},
        {"BYE, then LOGIN cannot go out", Script().send("* BYE too busy\r\n"), AuthModePlain,
         "imap: connection closed"},
        {"BYE without authentication", Script().send("* BYE too busy\r\n"), AuthMode(-1), nullptr},
        {"NO", Script().send("* NO go away\r\n"), AuthModePlain, "invalid greeting received from server: NO"},
        {"BAD in lower case", Script().send("* bad go away\r\n"), AuthModePlain,
         "invalid greeting received from server: BAD"},
        {"data", Script().send("* CAPABILITY IMAP4rev1\r\n"), AuthModePlain,
         "invalid greeting received from server: not a status response"},
        {"garbage", Script().send("hello world\r\n"), AuthModePlain,
         "invalid greeting received from server: not a status response"},
        {"continuation", Script().send("+ go\r\n"), AuthModePlain,
         "invalid greeting received from server: not a status response"},
        {"closed before a greeting", Script().close(), AuthModePlain, "EOF"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server;
        server.addConnection(c.script);
        server.start();
        Harness h;
        auto client = connect(server, h, c.mode);
        if (c.error) {
            ASSERT_FALSE(client);
            // The whole text is compared. A greeting of "* bad" is therefore known to be reported
            // as "BAD", in upper case, whatever case the server used.
            EXPECT_EQ(client.error().message(), c.error);
        } else {
            EXPECT_TRUE(client) << client.error().message();
        }
        // Replacing the result by an error destroys the client it held, if there was one, and with
        // it the connection, before the server is asked whether the script went as written.
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// LOGINDISABLED concerns the LOGIN command alone. With a password the client stops by itself, so
// the secret does not go out; with a token the same capability is no obstacle, because
// AUTHENTICATE is used.
TEST(ImapSession, LoginDisabledRefusesLoginOnlyBeforeSendingIt)
{
    {
        ScriptedImapServer server;
        // AUTH=XOAUTH2 is offered here as well, but the client does not change over to it: the
        // mode given to connect() decides, and a password is not a token.
        server.addConnection(Script().send(greeting("IMAP4rev1 LOGINDISABLED AUTH=XOAUTH2")));
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(), "Login is disabled in current state");
        EXPECT_THAT(server.finish(), IsEmpty()); // nothing was sent after the greeting
    }
    {
        ScriptedImapServer server;
        // SASL-IR lets the encoded initial response, built from the user and token given below,
        // stand on the AUTHENTICATE line itself, so one exchange is enough.
        server.addConnection(Script()
                                 .send(greeting("IMAP4rev1 LOGINDISABLED AUTH=XOAUTH2 SASL-IR"))
                                 .expect("<TAG> AUTHENTICATE XOAUTH2 dXNlcj11QGV4YW1wbGUuY29tAWF1dGg9QmVhcmVyIHRvawEB\r\n")
                                 .send("<TAG> OK authenticated\r\n"));
        server.start();
        Harness h;
        auto client = connect(server, h, AuthModeOutlook, "u@example.com", "tok");
        EXPECT_TRUE(client) << client.error().message();
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// How the user name and the password are written depends on their content. Printable ASCII goes
// between quotes, with a backslash before each quote and each backslash, while "{" stays as it is.
// A tab or a non-ASCII byte cannot be quoted that way here and makes the argument a literal.
TEST(ImapSession, LoginArguments)
{
    struct Case {
        const char* name;
        // Decides the literal form: with LITERAL+ the client writes {5+} and goes straight on,
        // without it {5} and waits for a "+" line. When both arguments are literals it waits
        // twice, and the second count stands on the same line as the end of the first argument.
        std::string caps;
        std::string user;
        // A literal's number counts bytes, not characters: "p\xc3\xa4ss" is four characters but
        // five bytes, which gives {5}. "us\ter" also has five bytes, since \t is one tab.
        std::string password;
        Script exchange; // after the greeting
    } cases[] = {
        {"quoted, with escapes", "IMAP4rev1", "\"user", "sec\"ret{\\",
         Script().expect("<TAG> LOGIN \"\\\"user\" \"sec\\\"ret{\\\\\"\r\n").send("<TAG> OK in\r\n")},
        {"empty strings", "IMAP4rev1", "", "", Script().expect("<TAG> LOGIN \"\" \"\"\r\n").send("<TAG> OK in\r\n")},
        {"non-ASCII password: synchronizing literal", "IMAP4rev1", "user", "p\xc3\xa4ss",
         Script()
             .expect("<TAG> LOGIN \"user\" {5}\r\n")
             .send("+ go ahead\r\n")
             .expect("p\xc3\xa4ss\r\n")
             .send("<TAG> OK in\r\n")},
        {"both as literals", "IMAP4rev1", "us\ter", "p\xc3\xa4ss",
         Script()
             .expect("<TAG> LOGIN {5}\r\n")
             .send("+ \r\n")
             .expect("us\ter {5}\r\n")
             .send("+ \r\n")
             .expect("p\xc3\xa4ss\r\n")
             .send("<TAG> OK in\r\n")},
        {"LITERAL+: in one go", "IMAP4rev1 LITERAL+", "user", "p\xc3\xa4ss",
         Script().expect("<TAG> LOGIN \"user\" {5+}\r\np\xc3\xa4ss\r\n").send("<TAG> OK in\r\n")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server;
        // then() puts the case's own exchange after the greeting, so the capabilities are known to
        // the client before it has to choose how to write the arguments.
        server.addConnection(Script().send(greeting(c.caps)).then(c.exchange));
        server.start();
        Harness h;
        auto client = connect(server, h, AuthModePlain, c.user, c.password);
        EXPECT_TRUE(client) << client.error().message();
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

TEST(ImapSession, LoginRefusedWithTheServersText)
{
    ScriptedImapServer server;
    server.addConnection(Script()
                             .send(greeting())
                             .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                             .send("<TAG> NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_FALSE(client);
    // The error is what follows NO on the tagged line, including the code in brackets. The tag and
    // the word NO are left out, and no prefix is added.
    EXPECT_EQ(client.error().message(), "[AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_THAT(server.finish(), IsEmpty());
}

// A server that repeats the password or the token in its answer: the error,
// and the diagnostic lines, say "***" instead.
TEST(ImapSession, ASecretInTheServersWordsIsHidden)
{
    // The password field serves both modes: in the XOAUTH2 case it holds the token. The first
    // answer has the secret twice, so replacing just the first occurrence would not be enough.
    struct Case {
        const char* name;
        AuthMode mode;
        std::string password;
        Script script;
        const char* error;
    } cases[] = {
        {"a refused LOGIN", AuthModePlain, "hunter2",
         Script()
             .send(greeting())
             .expect("<TAG> LOGIN \"user\" \"hunter2\"\r\n")
             .send("<TAG> NO [AUTHENTICATIONFAILED] password hunter2 is wrong (hunter2)\r\n"),
         "[AUTHENTICATIONFAILED] password *** is wrong (***)"},
        {"a refused token", AuthModeOutlook, "tok-3f9a",
         Script()
             .send(greeting("IMAP4rev1 AUTH=XOAUTH2 SASL-IR"))
             .expect("<TAG> AUTHENTICATE XOAUTH2 dXNlcj11c2VyAWF1dGg9QmVhcmVyIHRvay0zZjlhAQE=\r\n")
             .send("<TAG> NO [AUTHENTICATIONFAILED] token tok-3f9a refused\r\n"),
         "[AUTHENTICATIONFAILED] token *** refused"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server;
        server.addConnection(c.script);
        server.start();
        Harness h;
        auto client = connect(server, h, c.mode, "user", c.password);
        ASSERT_FALSE(client);
        EXPECT_THAT(client.error().message(), HasSubstr(c.error));
        // Checked apart from the expected text, because HasSubstr above would still match if the
        // secret also stood before or after that part.
        EXPECT_THAT(client.error().message(), Not(HasSubstr(c.password)));
        // Diagnostic lines are a second way out for the server's words, so the same rule is
        // checked there for whatever lines were written.
        for (const auto& line : h.diagnostics) EXPECT_THAT(line, Not(HasSubstr(c.password)));
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// SASL-IR settles where the initial response goes. With it, the response is the last argument of
// AUTHENTICATE. Without it, the command goes out bare, the server answers with an empty
// continuation, and the response follows on a line of its own. The encoded bytes are the same
// either way.
TEST(ImapSession, SaslInitialResponseOnTheLineOrAfterTheEmptyContinuation)
{
    // The two expected responses for the user and token passed to connect() below. They differ
    // although the credentials are equal, since OAUTHBEARER opens with "n,a=" and XOAUTH2 with
    // "user=".
    const std::string bearer = "bixhPXVAZXhhbXBsZS5jb20sAWF1dGg9QmVhcmVyIHRvawEB";
    const std::string xoauth2 = "dXNlcj11QGV4YW1wbGUuY29tAWF1dGg9QmVhcmVyIHRvawEB";
    struct Case {
        const char* name;
        AuthMode mode;
        std::string caps;
        // The part between greeting and first mailbox command. One case sends the continuation as
        // "+" with no space after it, which must count as an empty challenge just like "+ ".
        Script exchange;
    } cases[] = {
        {"OAUTHBEARER with SASL-IR", AuthModeGmail, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
         Script().expect("<TAG> AUTHENTICATE OAUTHBEARER " + bearer + "\r\n").send("<TAG> OK welcome\r\n")},
        {"OAUTHBEARER without SASL-IR", AuthModeGmail, "IMAP4rev1 AUTH=OAUTHBEARER",
         Script()
             .expect("<TAG> AUTHENTICATE OAUTHBEARER\r\n")
             .send("+ \r\n")
             .expect(bearer + "\r\n")
             .send("<TAG> OK welcome\r\n")},
        {"XOAUTH2 with SASL-IR", AuthModeOutlook, "IMAP4rev1 SASL-IR AUTH=XOAUTH2",
         Script().expect("<TAG> AUTHENTICATE XOAUTH2 " + xoauth2 + "\r\n").send("<TAG> OK welcome\r\n")},
        {"XOAUTH2 without SASL-IR, bare +", AuthModeOutlook, "IMAP4rev1 AUTH=XOAUTH2",
         Script()
             .expect("<TAG> AUTHENTICATE XOAUTH2\r\n")
             .send("+\r\n")
             .expect(xoauth2 + "\r\n")
             .send("<TAG> OK welcome\r\n")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server;
        // After authentication the connection can run mailbox commands.
        server.addConnection(Script()
                                 .send(greeting(c.caps))
                                 .then(c.exchange)
                                 .expect("<TAG> CREATE \"a\"\r\n")
                                 .send("<TAG> OK done\r\n")
                                 .expect("<TAG> SELECT \"a\"\r\n")
                                 .send("<TAG> OK done\r\n"));
        server.start();
        Harness h;
        auto client = connect(server, h, c.mode, "u@example.com", "tok");
        ASSERT_TRUE(client) << client.error().message();
        // This succeeds only if authentication left the connection in step with the server: an
        // unread line from the exchange before would upset the answers to CREATE and SELECT.
        EXPECT_TRUE((*client)->CreateMailbox("a"));
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// After a refused token the server sends its report as a continuation and waits. The client has to
// answer that with a line holding just "*", which cancels AUTHENTICATE, and then read the tagged
// BAD. Without the "*" both sides would wait for each other.
TEST(ImapSession, SaslErrorChallengeIsCancelled)
{
    // {"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"}
    const std::string bearer = "bixhPXUsAWF1dGg9QmVhcmVyIHQBAQ==";  // user "u", token "t"
    const std::string xoauth2 = "dXNlcj11AWF1dGg9QmVhcmVyIHQBAQ==";
    const std::string report = "eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==";
    struct Case {
        const char* name;
        AuthMode mode;
        std::string caps;
        Script exchange;
        // The reason for the cancellation. It can come from the mechanism, from the JSON decoder
        // or from base64: in "not base64!" the letters n, o, t are bytes 0 to 2 and the space is
        // the first illegal one, hence "input byte 3".
        const char* error;
    } cases[] = {
        {"XOAUTH2 report", AuthModeOutlook, "IMAP4rev1 SASL-IR",
         Script().expect("<TAG> AUTHENTICATE XOAUTH2 " + xoauth2 + "\r\n").send("+ " + report + "\r\n"),
         "XOAUTH2 authentication error (400)"},
        {"OAUTHBEARER report", AuthModeGmail, "IMAP4rev1 SASL-IR",
         Script().expect("<TAG> AUTHENTICATE OAUTHBEARER " + bearer + "\r\n").send("+ " + report + "\r\n"),
         "OAUTHBEARER authentication error (400)"},
        {"XOAUTH2 report after the initial response", AuthModeOutlook, "IMAP4rev1",
         Script()
             .expect("<TAG> AUTHENTICATE XOAUTH2\r\n")
             .send("+ \r\n")
             .expect(xoauth2 + "\r\n")
             .send("+ " + report + "\r\n"),
         "XOAUTH2 authentication error (400)"},
        {"status not a string", AuthModeOutlook, "IMAP4rev1 SASL-IR",
         Script().expect("<TAG> AUTHENTICATE XOAUTH2 " + xoauth2 + "\r\n").send("+ eyJzdGF0dXMiOjQwMX0=\r\n"),
         "json: cannot decode number into the string member \"status\""},
        {"challenge not base64", AuthModeGmail, "IMAP4rev1 SASL-IR",
         Script().expect("<TAG> AUTHENTICATE OAUTHBEARER " + bearer + "\r\n").send("+ not base64!\r\n"),
         "illegal base64 data at input byte 3"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server;
        // The ending is shared by all cases: whatever was wrong with the challenge, it is
        // cancelled in the same way and the server's answer is awaited.
        server.addConnection(Script()
                                 .send(greeting(c.caps))
                                 .then(c.exchange)
                                 .expect("*\r\n")
                                 .send("<TAG> BAD AUTHENTICATE cancelled\r\n"));
        server.start();
        Harness h;
        auto client = connect(server, h, c.mode, "u", "t");
        ASSERT_FALSE(client);
        // The client's own reason is kept. The text of the BAD line, "AUTHENTICATE cancelled",
        // merely confirms the "*" and must not take its place.
        EXPECT_EQ(client.error().message(), c.error);
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// LITERAL+ allows a non-synchronizing literal of any size, LITERAL- one of up to 4096 bytes. The
// cases stand on both sides of that limit: 4096 bytes still go with "{4096+}", while 4097 need
// "{4097}" and a wait for the server. Capability names match in any case.
TEST(ImapSession, AppendLiteralForms)
{
    struct Case {
        const char* name;
        std::string caps;
        std::size_t size;
        bool nonSync;
    } cases[] = {
        {"LITERAL+, 4096 bytes: non-synchronizing", "IMAP4rev1 LITERAL+", 4096, true},
        {"LITERAL+, 4097 bytes: still non-synchronizing", "IMAP4rev1 LITERAL+", 4097, true},
        {"LITERAL-, 4096 bytes: non-synchronizing", "IMAP4rev1 LITERAL-", 4096, true},
        {"LITERAL-, 4097 bytes: synchronizing", "IMAP4rev1 LITERAL-", 4097, false},
        {"LITERAL- in lower case", "IMAP4rev1 literal-", 10, true},
        {"no LITERAL+: synchronizing", "IMAP4rev1", 10, false},
        {"empty message, LITERAL+", "IMAP4rev1 LITERAL+", 0, true},
        {"empty message, synchronizing", "IMAP4rev1", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        // Bytes 0 to 78 are letters, byte 79 is a line feed, and so on in lines of 80. The line
        // feeds have no carriage return; since count is the plain size, a client that converted
        // line ends would send more bytes than it announced.
        for (std::size_t i = 0; i < c.size; ++i) message.push_back(i % 80 == 79 ? '\n' : char('a' + i % 26));
        const std::string count = std::to_string(c.size);
        Script exchange;
        // In the first form announcement and message are one unbroken expectation. In the second
        // the message is expected after the "+" line, so a client that does not wait breaks the
        // script. An empty message still has its announcement and the closing CRLF.
        if (c.nonSync)
            exchange.expect("<TAG> APPEND \"Box\" \"<DATE>\" {" + count + "+}\r\n" + message + "\r\n");
        else
            exchange.expect("<TAG> APPEND \"Box\" \"<DATE>\" {" + count + "}\r\n")
                .send("+ Ready for literal data\r\n")
                .expect(message + "\r\n");
        exchange.send("<TAG> OK [APPENDUID 7 1] Append completed.\r\n");

        ScriptedImapServer server;
        // The capability list after LOGIN no longer has LITERAL+: the choice was made before.
        server.addConnection(loggedIn(c.caps).then(exchange));
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_TRUE(client) << client.error().message();
        // The reader is moved on before it is handed over, as it would be after an earlier,
        // partial read. Both the announced size and the bytes sent must come from the start of the
        // message.
        MessageReader reader(message);
        reader.skip(3); // the position does not matter: the whole message goes
        auto appended = (*client)->AppendToMailbox("Box", reader);
        EXPECT_TRUE(appended) << appended.error().message();
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// A server may answer the announcement of a literal with NO instead of "+". The ten bytes must
// then stay unsent, because the server would read them as a new command, and the refusal must not
// start another attempt.
TEST(ImapSession, RefusedContinuationFailsTheAppendOnce)
{
    LogCapture logs;
    ScriptedImapServer server;
    server.addConnection(loggedIn()
                             .expect("<TAG> APPEND \"Box\" \"<DATE>\" {10}\r\n")
                             .send("<TAG> NO [LIMIT] Message too large\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    MessageReader reader("0123456789");
    auto appended = (*client)->AppendToMailbox("Box", reader);
    // The failure has two layers: the outer error adds "Failed to execute operation: " for the
    // report, and its cause holds the server's words alone. The code is taken out of the brackets,
    // so "[LIMIT]" gives "LIMIT".
    ASSERT_FALSE(appended);
    // The server's reason, with its code, is what the report shows.
    EXPECT_EQ(appended.error().message(), "Failed to execute operation: [LIMIT] Message too large");
    ASSERT_NE(appended.error().cause(), nullptr);
    EXPECT_EQ(appended.error().cause()->message(), "[LIMIT] Message too large");
    EXPECT_EQ(appended.error().code(), "LIMIT");
    EXPECT_THAT(logs.messages(LogLevel::Info), IsEmpty());
    // An empty list of sleeps shows that there was no pause before another try; the script, which
    // has one APPEND, shows that there was no further try either.
    EXPECT_THAT(h.sleeps, IsEmpty());
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

// APPENDLIMIT is compared with the message size before anything goes out. The limit itself is
// allowed: with 10, a message of 10 bytes is sent and one of 11 is refused.
TEST(ImapSession, MessageOverTheAppendLimitIsNotSent)
{
    ScriptedImapServer server;
    // The limit comes with the capabilities of the signed-in state, as Gmail sends them.
    server.addConnection(Script()
                             .send(greeting())
                             .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                             .send("<TAG> OK [CAPABILITY IMAP4rev1 APPENDLIMIT=10] Logged in\r\n")
                             .expect("<TAG> APPEND \"Box\" \"<DATE>\" {10}\r\n")
                             .send("+ go\r\n")
                             .expect("0123456789\r\n")
                             .send("<TAG> OK stored\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    // The larger message is tried first. The script knows a single APPEND, of {10}, so any byte
    // sent for the 11-byte message would not match, and the second call shows that the refusal
    // left the connection usable.
    MessageReader large("0123456789A"), fits("0123456789");
    auto refused = (*client)->AppendToMailbox("Box", large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "message of 11 bytes exceeds the server's limit of 10 bytes");
    EXPECT_TRUE((*client)->AppendToMailbox("Box", fits));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

// Where new folders belong and how their levels are separated. With NAMESPACE, the first, personal
// group of the answer counts, and the shared ones after it are read but not used. Without it, LIST
// with two empty arguments yields the delimiter.
TEST(ImapSession, personalNamespace)
{
    struct Case {
        const char* caps;
        Script exchange;
        // prefix and delimiter are null just in the row that expects an error, where they are not
        // looked at.
        const char* prefix;
        const char* delimiter;
        const char* error;
    } cases[] = {
        {"IMAP4rev1 NAMESPACE",
         Script()
             .expect("<TAG> NAMESPACE\r\n")
             .send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL\r\n<TAG> OK done\r\n"),
         "INBOX.", ".", nullptr},
        // Courier-IMAP 5: shared namespaces side by side, without a space.
        {"IMAP4rev1 NAMESPACE",
         Script()
             .expect("<TAG> NAMESPACE\r\n")
             .send("* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\")(\"shared.\" \".\"))\r\n"
                   "<TAG> OK NAMESPACE completed.\r\n"),
         "INBOX.", ".", nullptr},
        // Without NAMESPACE the delimiter comes from LIST, with no prefix.
        {"IMAP4rev1",
         Script().expect("<TAG> LIST \"\" \"\"\r\n").send("* LIST (\\Noselect) \".\" \"\"\r\n<TAG> OK done\r\n"),
         "", ".", nullptr},
        {"IMAP4rev1",
         Script().expect("<TAG> LIST \"\" \"\"\r\n").send("<TAG> NO [CANNOT] Not now\r\n"),
         nullptr, nullptr, "Failed to execute operation: [CANNOT] Not now"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.caps);
        ScriptedImapServer server;
        // The capabilities come with the answer to LOGIN, after those of the greeting. Whether
        // NAMESPACE is asked for thus depends on the list of the signed-in state.
        server.addConnection(Script()
                                 .send(greeting())
                                 .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
                                 .send(std::string("<TAG> OK [CAPABILITY ") + c.caps + "] Logged in\r\n")
                                 .then(c.exchange));
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_TRUE(client) << client.error().message();
        auto naming = (*client)->personalNamespace();
        if (c.error) {
            ASSERT_FALSE(naming);
            EXPECT_EQ(naming.error().message(), c.error);
        } else {
            ASSERT_TRUE(naming) << naming.error().message();
            EXPECT_EQ(naming->prefix, c.prefix);
            EXPECT_EQ(naming->delimiter, c.delimiter);
        }
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// Three rules for a mailbox name on the wire: it is put into IMAP's modified UTF-7, then quoted
// with escapes, and INBOX in any case goes bare in SELECT and APPEND with its letters unchanged.
// CREATE quotes it all the same, and "INBOX.sub" is an ordinary name.
TEST(ImapSession, MailboxNamesOnTheWire)
{
    ScriptedImapServer server;
    server.addConnection(loggedIn("IMAP4rev1 LITERAL+")
                             .expect("<TAG> CREATE \"Envoy&AOk-s/Tom &- \\\"J\\\\\"\r\n")
                             .send("<TAG> OK done\r\n")
                             .expect("<TAG> SELECT \"Envoy&AOk-s/Tom &- \\\"J\\\\\"\r\n")
                             .send("<TAG> OK done\r\n")
                             .expect("<TAG> CREATE \"inbox\"\r\n")
                             .send("<TAG> NO [ALREADYEXISTS] Mailbox already exists\r\n")
                             .expect("<TAG> SELECT inbox\r\n")
                             .send("<TAG> OK done\r\n")
                             .expect("<TAG> APPEND InBoX \"<DATE>\" {1+}\r\nx\r\n")
                             .send("<TAG> OK done\r\n")
                             .expect("<TAG> APPEND \"INBOX.sub\" \"<DATE>\" {1+}\r\ny\r\n")
                             .send("<TAG> OK done\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    // The accented letter is U+00E9. Its 16 bits, filled up to 18, make the groups 0, 14 and 36,
    // which are A, O and k, so it is written "&AOk-". A plain "&" becomes "&-", since it would
    // otherwise open such a sequence.
    EXPECT_TRUE((*client)->CreateMailbox("Envoy\xc3\xa9s/Tom & \"J\\"));
    // The server refuses this CREATE with [ALREADYEXISTS], yet the call succeeds: the mailbox is
    // there, and the SELECT that follows is accepted.
    EXPECT_TRUE((*client)->CreateMailbox("inbox"));
    MessageReader x("x"), y("y");
    EXPECT_TRUE((*client)->AppendToMailbox("InBoX", x));
    EXPECT_TRUE((*client)->AppendToMailbox("INBOX.sub", y));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

TEST(ImapSession, UntrustedOrMismatchedCertificateIsRefused)
{
    const char* caDir = std::getenv("YANTU_TEST_CA_DIR");
    // The check has to come before the table, because building a std::string from a null pointer
    // is undefined. ASSERT returns from the test at once, where EXPECT would go on.
    ASSERT_NE(caDir, nullptr);
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        // The name given to the client, against which the certificate is checked. In the first row
        // the name is not the trouble but the issuer; in the second it is the other way round, so
        // each row reaches one kind of fault.
        std::string host; // resolves to 127.0.0.1
        const char* detail;
        TransportFault fault;
    } cases[] = {
        {"self-signed", std::string(caDir) + "/untrusted.pem", std::string(caDir) + "/untrusted.key", "127.0.0.1",
         "self-signed certificate", TransportFault::TlsUntrusted},
        // 127.1 is 127.0.0.1 to the resolver, but a name the certificate does not hold.
        {"name not in the certificate", "", "", "127.1", "hostname mismatch", TransportFault::TlsWrongName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer::Options options;
        options.certFile = c.cert;
        options.keyFile = c.key;
        ScriptedImapServer server(options);
        // The server for its part expects the handshake to fail. A client that completed it and
        // sent LOGIN would have given the password to a peer it could not verify.
        server.addConnection(Script().expectHandshakeFailure());
        server.start();
        Harness h;
        // New() is called directly, because the case has to choose the host name itself.
        auto client = New(c.host, std::to_string(server.port()), "user", "secret", AuthModePlain, h.env());
        ASSERT_FALSE(client);
#ifdef _WIN32
        // Windows' resolver takes "127.1" for an address, which OpenSSL will not
        // check a certificate against: refused before the handshake.
        if (c.host == "127.1") {
            EXPECT_EQ(client.error().message(), "tls: cannot check the certificate against 127.1");
            EXPECT_THAT(server.finish(), IsEmpty());
            continue;
        }
#endif
        // The text is tested in pieces: the fixed beginning is the client's, and the detail names
        // the particular reason somewhere after it.
        EXPECT_THAT(client.error().message(), StartsWith("tls: failed to verify certificate: "));
        EXPECT_THAT(client.error().message(), HasSubstr(c.detail));
        EXPECT_EQ(client.error().transport(), c.fault);
        // The peer is named by the host as entered, so the second case reports 127.1 and not the
        // address it resolves to.
        EXPECT_EQ(client.error().peer(), c.host + ":" + std::to_string(server.port()));
        // No wait cures it: not a failure to try again after a pause.
        EXPECT_EQ(client.error().kind(), ErrorKind::Final);
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// Signs in to the scripted server by the name its certificate holds.
void expectSignInByName()
{
    ScriptedImapServer server;
    server.addConnection(loggedIn());
    server.start();
    Harness h;
    // The same address is reached as "localhost" here, so both the lookup of the name and its
    // check against the certificate take part in the sign-in.
    auto client = New("localhost", std::to_string(server.port()), "user", "secret", AuthModePlain, h.env());
    EXPECT_TRUE(client) << client.error().message();
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

// Runs with SSL_CERT_FILE as the test environment has it; the test after this one takes the
// variable away.
TEST(ImapSession, HostNameFromTheCertificateIsAccepted) { expectSignInByName(); }

// Trust as an installation has it: no SSL_CERT_FILE, only the system's roots.
TEST(ImapSession, SystemRootsAloneAreTrusted)
{
#ifndef _WIN32
    // GTEST_SKIP returns from the test, so on other systems the lines below are compiled but not
    // run.
    GTEST_SKIP() << "the test CA is a system root only in the Wine prefix of the Windows checks";
#endif
    // The Windows ROOT store of the Wine prefix holds the test CA (fixture_wine_trust).
    test::ScopedEnvironment noFile("SSL_CERT_FILE", std::nullopt);
    // noFile lives to the end of the test, so the variable is absent for the whole sign-in and
    // comes into play again afterwards.
    expectSignInByName();
}

// Host and port are joined by a colon with no trimming, no brackets and no check. What is wrong
// with the result shows up when it is dialed, and the error then tells which kind of fault it was
// and for which peer.
TEST(ImapSession, AddressIsServerColonPortAsEntered)
{
    Harness h;
    std::vector<std::string> dialed;
    Environment env = h.env();
    // Stands in for the network: it notes the address and fails, so New() ends right there and
    // hands this error back unchanged. It is set on a copy of the environment; the calls further
    // down take a new one from h.env() and dial for real.
    env.dial = [&](const std::string& address) -> Result<std::unique_ptr<Transport>> {
        dialed.push_back(address);
        return fail("refused");
    };
    EXPECT_EQ(New(" mail.example.com ", "993", "u", "p", AuthModePlain, env).error().message(), "refused");
    EXPECT_EQ(New("::1", "", "u", "p", AuthModePlain, env).error().message(), "refused");
    // The spaces around the host stay. "::1" with an empty port gives "::1:", where the last colon
    // is the separator.
    EXPECT_EQ(dialed, (std::vector<std::string>{" mail.example.com :993", "::1:"}));

    // Through the real network layer an empty port fails as a dial error.
    auto empty = New("127.0.0.1", "", "u", "p", AuthModePlain, h.env());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "dial tcp 127.0.0.1:: missing port in address");
    EXPECT_EQ(empty.error().transport(), TransportFault::BadAddress);
    // The top-level domain "invalid" is reserved and never resolves, so this lookup fails on any
    // network. The wording after the prefix comes from the system's resolver and is left open.
    auto unknown = New("host.invalid", "993", "u", "p", AuthModePlain, h.env());
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().message(), StartsWith("dial tcp host.invalid:993: lookup host.invalid: "));
    EXPECT_EQ(unknown.error().transport(), TransportFault::NameNotFound);
    EXPECT_EQ(unknown.error().peer(), "host.invalid:993");

    // A port nothing listens on: refused, and worth another try later.
    std::uint16_t closedPort = 0;
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor is closed at the end of the block,
        // which leaves a port number that was just free and has no listener.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        closedPort = probe.local_endpoint().port();
    }
    auto refused = New("127.0.0.1", std::to_string(closedPort), "u", "p", AuthModePlain, h.env());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().transport(), TransportFault::Refused);
    // A refused connection may be cured by time, unlike the certificate errors above, which are
    // Final. The scope says that the connection as a whole is affected, not one message or
    // mailbox.
    EXPECT_EQ(refused.error().kind(), ErrorKind::RetryAfterWait);
    EXPECT_EQ(refused.error().scope(), ErrorScope::Connection);
}

// A mode that matches none of the known ones is not an error of the connect step. The connection
// stays in the state the greeting left it in, and the commands that need a signed-in user refuse
// on their own side.
TEST(ImapSession, UnknownAuthModeConnectsUnauthenticated)
{
    ScriptedImapServer server;
    server.addConnection(Script().send(greeting()));
    server.start();
    Harness h;
    auto client = connect(server, h, AuthMode(3));
    ASSERT_TRUE(client) << client.error().message();
    Connection* conn = (*client)->connection();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->state(), ConnectionState::NotAuthenticated);
    // Both commands are called while the list is built, before the loop body runs once. Neither
    // may write to the connection, which the script checks at the end.
    for (auto r : {conn->create("a"), conn->select("a")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Not logged in");
    }
    // The date is given ready-made at this level, with a space in place of the first digit of a
    // one-digit day. The state is checked before the literal is announced.
    auto appended = conn->sendAppend("a", " 1-Jan-2000 00:00:00 +0000", MessageReader("x"), {});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), "Not logged in");
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty()); // nothing was sent
}

// The trace is switched on after authentication, and at debug level exactly: trace level does not
// count. The client sends a NOOP first, and recording begins with the command after it, so no
// credentials can be in the trace in any form.
TEST(ImapSession, TraceAtDebugLevelOnlyAndNeverWithSecrets)
{
    struct Case {
        const char* name;
        LogLevel level;
        AuthMode mode;
        std::string caps;
        Script authentication;
        // Stands for two things at once: that the NOOP goes out and that the trace is filled. The
        // script is built from it, so an unexpected NOOP fails the untraced cases as well.
        bool traced;
    } cases[] = {
        {"debug, LOGIN", LogLevel::Debug, AuthModePlain, "IMAP4rev1",
         Script().expect("<TAG> LOGIN \"user\" \"s3cr3t-pw\"\r\n").send("<TAG> OK in\r\n"), true},
        {"debug, XOAUTH2", LogLevel::Debug, AuthModeOutlook, "IMAP4rev1",
         Script()
             .expect("<TAG> AUTHENTICATE XOAUTH2\r\n")
             .send("+ \r\n")
             .expect("dXNlcj11c2VyAWF1dGg9QmVhcmVyIHMzY3IzdC1wdwEB\r\n")
             .send("<TAG> OK in\r\n"),
         true},
        {"info", LogLevel::Info, AuthModePlain, "IMAP4rev1",
         Script().expect("<TAG> LOGIN \"user\" \"s3cr3t-pw\"\r\n").send("<TAG> OK in\r\n"), false},
        {"trace level is not debug", LogLevel::Trace, AuthModePlain, "IMAP4rev1",
         Script().expect("<TAG> LOGIN \"user\" \"s3cr3t-pw\"\r\n").send("<TAG> OK in\r\n"), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before connect(), since it is during the connect step that the client decides about
        // tracing. The guard ends with the loop body, so each case starts from the original level.
        LogLevelGuard level(c.level);
        Script script = Script().send(greeting(c.caps)).then(c.authentication);
        // The NOOP comes between authentication and the first mailbox command, the only place
        // where it would match the script.
        if (c.traced) script.expect("<TAG> NOOP\r\n").send("<TAG> OK NOOP completed\r\n");
        script.expect("<TAG> CREATE \"T\"\r\n")
            .send("<TAG> OK created\r\n")
            .expect("<TAG> SELECT \"T\"\r\n")
            .send("<TAG> OK selected\r\n");
        ScriptedImapServer server;
        server.addConnection(script);
        server.start();
        Harness h;
        auto client = connect(server, h, c.mode, "user", "s3cr3t-pw");
        ASSERT_TRUE(client) << client.error().message();
        EXPECT_TRUE((*client)->CreateMailbox("T"));
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
        if (!c.traced) {
            EXPECT_EQ(h.trace, "");
            continue;
        }
        // Both directions, from the first command after the NOOP on.
        EXPECT_THAT(h.trace, HasSubstr(" CREATE \"T\"\r\n"));
        EXPECT_THAT(h.trace, HasSubstr(" OK created\r\n"));
        // The last two tags are those of CREATE and SELECT, so size() - 2 is the tag of CREATE. A
        // trace that begins with it contains nothing of the NOOP, not even its completion.
        EXPECT_THAT(h.trace, StartsWith(server.tags()[server.tags().size() - 2] + " CREATE"));
        // Apart from the password in plain text, the list has the command names and the beginning
        // of the encoded XOAUTH2 response, because the token would not be recognizable in base64.
        for (const char* secret : {"s3cr3t-pw", "LOGIN", "AUTHENTICATE", "NOOP", "dXNlcj11c2Vy"})
            EXPECT_THAT(h.trace, Not(HasSubstr(secret)));
    }
}

// The NOOP belongs to tracing and not to the user's work. If the server rejects it, the client
// goes on without a trace, the connect step still succeeds, and one diagnostic line carries the
// server's words.
TEST(ImapSession, FailedTraceNoopLeavesTheConnectionUntraced)
{
    LogLevelGuard level(LogLevel::Debug);
    ScriptedImapServer server;
    server.addConnection(loggedIn()
                             .expect("<TAG> NOOP\r\n")
                             .send("<TAG> BAD not now\r\n")
                             .expect("<TAG> CREATE \"T\"\r\n")
                             .send("<TAG> OK created\r\n")
                             .expect("<TAG> SELECT \"T\"\r\n")
                             .send("<TAG> OK selected\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_TRUE((*client)->CreateMailbox("T"));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
    EXPECT_EQ(h.trace, "");
    ASSERT_EQ(h.diagnostics.size(), 1u);
    EXPECT_THAT(h.diagnostics[0], HasSubstr("not now"));
}

TEST(ImapSession, CloseSendsLogoutUnlessTheServerSaidBye)
{
    {
        // BYE with the completion of CREATE: the connection is logged out, LOGOUT is not sent.
        ScriptedImapServer server;
        server.addConnection(loggedIn()
                                 .expect("<TAG> CREATE \"a\"\r\n")
                                 .send("* BYE shutting down\r\n<TAG> OK created\r\n"));
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_TRUE(client);
        // The connection's own create() sends CREATE alone, without the SELECT that the client's
        // CreateMailbox adds. The BYE comes first, but the tagged OK after it still counts, so the
        // command succeeds.
        EXPECT_TRUE((*client)->connection()->create("a"));
        EXPECT_EQ((*client)->connection()->state(), ConnectionState::LoggedOut);
        (*client)->Close();
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
    {
        // Cut without BYE: Close still tries, and reports nothing.
        ScriptedImapServer server;
        // The server reads CREATE and hangs up with neither BYE nor a tagged answer, so the client
        // learns of it from the end of the stream.
        server.addConnection(loggedIn().expect("<TAG> CREATE \"a\"\r\n").close());
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_TRUE(client);
        auto created = (*client)->connection()->create("a");
        ASSERT_FALSE(created);
        // The command fails with the general text about the closed connection, while the
        // underlying cause, EOF, goes to the diagnostics.
        EXPECT_EQ(created.error().message(), "imap: connection closed");
        ASSERT_EQ(h.diagnostics.size(), 1u);
        // The line begins with a date and a time that change from run to run, so the pattern fixes
        // their shape and spells out the rest.
        EXPECT_THAT(h.diagnostics[0], FullyMatches("imap/client [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                   "error reading response: EOF"));
        (*client)->Close();
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

// A line that cannot be parsed, or whose tag belongs to no command, must not cost the command in
// progress its answer. Each is reported once and passed over, and reading goes on to the tagged
// OK.
TEST(ImapSession, ResponsesThatCannotBeHandledAreReportedAndSkipped)
{
    ScriptedImapServer server;
    // Four lines in one piece: a LIST without its closing bracket, a completion with a foreign
    // tag, an ordinary EXISTS and the real answer. The first two make the two diagnostics expected
    // below; EXISTS is valid and makes none.
    server.addConnection(loggedIn()
                             .expect("<TAG> CREATE \"a\"\r\n")
                             .send("* LIST (unclosed\r\n"
                                   "zzzzzz OK not ours\r\n"
                                   "* 3 EXISTS\r\n"
                                   "<TAG> OK created\r\n"));
    server.start();
    Harness h;
    auto client = connect(server, h);
    ASSERT_TRUE(client);
    auto created = (*client)->connection()->create("a");
    EXPECT_TRUE(created) << created.error().message();
    // (A continuation request that nobody asked for ends the connection instead.)
    ASSERT_EQ(h.diagnostics.size(), 2u);
    // The line quotes the response as received and then gives a reason. The reason must be there,
    // but its wording is left open.
    EXPECT_THAT(h.diagnostics[0], FullyMatches("imap/client .* cannot handle response \\* LIST \\(unclosed: .+"));
    EXPECT_THAT(h.diagnostics[1], HasSubstr("cannot handle response zzzzzz OK not ours: "));
    client = fail("dropped");
    EXPECT_THAT(server.finish(), IsEmpty());
}

// Whether a mailbox is there is learnt from the server, not from its wording:
// Courier's plain "Cannot create this folder.", the standard [ALREADYEXISTS],
// and a refusal for a mailbox that really is not there, one command at a time
// and with CREATE and SELECT sent together.
TEST(ImapSession, AnExistingMailboxIsKnownByFactNotWording)
{
    const std::string create = "<TAG> CREATE \"Box\"\r\n";
    const std::string select = "<TAG> SELECT \"Box\"\r\n";
    const std::string list = "<TAG> LIST \"\" \"Box\"\r\n";
    struct Case {
        const char* name;
        // How many commands may be under way at once. With 1 the client waits for the answer to
        // CREATE before it goes on; with 16 it sends SELECT right behind it. In the scripts
        // <TAG-1> is the tag of the command before the latest one, here CREATE.
        std::size_t depth;
        // After a refused CREATE at depth 1, a LIST settles the matter unless the code already
        // did; an entry marked \NonExistent counts as absent, even if the refusal says "already
        // exists". At depth 16 an accepted SELECT is proof enough. If both are refused, CREATE is
        // sent again by itself, and that second refusal is reported.
        Script script;
        const char* error; // empty: selected
    } cases[] = {
        {"Courier, one at a time: a LIST finds it", 1,
         loggedIn()
             .expect(create)
             .send("<TAG> NO Cannot create this folder.\r\n")
             .expect(list)
             .send("* LIST (\\HasNoChildren) \".\" \"Box\"\r\n<TAG> OK LIST completed\r\n")
             .expect(select)
             .send("<TAG> OK [READ-WRITE] selected\r\n"),
         ""},
        {"Courier, together: the SELECT finds it", 16,
         loggedIn()
             .expect(create)
             .expect(select)
             .send("<TAG-1> NO Cannot create this folder.\r\n<TAG> OK [READ-WRITE] selected\r\n"),
         ""},
        {"[ALREADYEXISTS], one at a time: no LIST needed", 1,
         loggedIn()
             .expect(create)
             .send("<TAG> NO [ALREADYEXISTS] Mailbox exists\r\n")
             .expect(select)
             .send("<TAG> OK selected\r\n"),
         ""},
        {"not there, one at a time: the refusal stands", 1,
         loggedIn()
             .expect(create)
             .send("<TAG> NO Mailbox already exists\r\n")
             .expect(list)
             .send("* LIST (\\NonExistent) \"/\" \"Box\"\r\n<TAG> OK listed\r\n"),
         "Failed to execute operation: Mailbox already exists"},
        {"not there, together: asked again one at a time", 16,
         loggedIn()
             .expect(create)
             .expect(select)
             .send("<TAG-1> NO Permission denied\r\n<TAG> NO [NONEXISTENT] No such mailbox\r\n")
             .expect(create)
             .send("<TAG> NO Permission denied\r\n")
             .expect(list)
             .send("<TAG> OK listed\r\n"),
         "Failed to execute operation: Permission denied"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapServer server;
        server.addConnection(c.script);
        server.start();
        Harness h;
        auto client = connect(server, h);
        ASSERT_TRUE(client) << client.error().message();
        (*client)->setPipelineDepth(c.depth);
        auto created = (*client)->CreateMailbox("Box");
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(created) << created.error().message();
            // Success has to mean that the mailbox is selected as well as present, whether CREATE
            // made it or it was there before.
            EXPECT_EQ((*client)->connection()->selectedMailbox(), "Box");
        } else {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().message(), c.error);
        }
        // A refused CREATE is settled by asking the server again straight away. It is not treated
        // as a passing fault that needs a pause, in either outcome.
        EXPECT_THAT(h.sleeps, IsEmpty());
        client = fail("dropped");
        EXPECT_THAT(server.finish(), IsEmpty());
    }
}

} // namespace
} // namespace yantu::imap
