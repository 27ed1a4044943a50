// The connect step and the mailbox commands against the scripted TLS server:
// every byte the client sends is checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/imap/client.h"
#include "core/log.h"
#include "support/fake_imap_server.h"

namespace yantu::imap {
namespace {

using test::ScriptedImapServer;
using ::testing::IsEmpty;
using Script = ScriptedImapServer::Script;

TEST(Session, LoginCreateSelectAppendLogout)
{
    ScriptedImapServer server;
    server.addConnection(Script()
                             .send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n")
                             .expect("<TAG> LOGIN \"user\" \"pa\\\"ss\"\r\n")
                             .send("<TAG> OK logged in\r\n")
                             .expect("<TAG> CREATE \"Archives/2019\"\r\n")
                             .send("<TAG> OK created\r\n")
                             .expect("<TAG> SELECT \"Archives/2019\"\r\n")
                             .send("* 0 EXISTS\r\n<TAG> OK [READ-WRITE] selected\r\n")
                             .expect("<TAG> APPEND \"Archives/2019\" \"<DATE>\" {5+}\r\nhello\r\n")
                             .send("<TAG> OK appended\r\n")
                             .expect("<TAG> LOGOUT\r\n")
                             .send("* BYE bye\r\n<TAG> OK done\r\n"));
    server.start();
    auto client = New("127.0.0.1", std::to_string(server.port()), "user", "pa\"ss", AuthModePlain);
    ASSERT_TRUE(client) << client.error().message();
    auto created = (*client)->CreateMailbox("Archives/2019");
    EXPECT_TRUE(created) << created.error().message();
    MessageReader reader("hello");
    auto appended = (*client)->AppendToMailbox("Archives/2019", reader);
    EXPECT_TRUE(appended) << appended.error().message();
    (*client)->Close();
    client->reset();
    EXPECT_THAT(server.finish(), IsEmpty());
}

} // namespace
} // namespace yantu::imap
