// The helpers other suites rely on to see what the server really stored.
#include "support/dovecot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace yantu::test {
namespace {

// Round trips through the Dovecot helpers: one helper writes to the server or to the token file,
// and another helper, or a direct read of that file, tells what is there. The fixture adds nothing
// to DovecotTest beyond a suite name. Each test makes the state it needs and stops at the first
// failed setup step, so a later check never judges a half-made state.
class DovecotSupport : public DovecotTest {};

bool contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(DovecotSupport, SavedMessagesComeBackByteForByteInOrder_Dovecot)
{
    const std::string box = mailbox("Boîte");
    const std::vector<std::string> sent = {
        "Subject: one\r\n\r\nfirst\r\n",
        "Subject: =?UTF-8?Q?d=C3=A9j=C3=A0?=\r\nX: caf\xc3\xa9\r\n\r\nno final line end",
        std::string("Subject: big\r\n\r\n") + std::string(300000, 'x') + "\r\n",
    };
    // Nothing creates the mailbox first, so the save has to. The later comparison of whole vectors
    // covers count, order and bytes at once.
    for (const auto& m : sent)
        ASSERT_TRUE(dovecot().saveMessage(dovecot().user, box, m));
    auto got = dovecot().fetchMessages(dovecot().user, box);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, sent);
}

TEST_F(DovecotSupport, NestedAndNonAsciiNamesListDecodedAndDeleteWithTheirChildren_Dovecot)
{
    ASSERT_TRUE(dovecot().saveMessage(dovecot().user, mailbox("a/b"), "Subject: x\r\n\r\n"));
    ASSERT_TRUE(dovecot().saveMessage(dovecot().user, mailbox("Été & co"), "Subject: y\r\n\r\n"));
    auto names = dovecot().listMailboxes(dovecot().user);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_TRUE(contains(*names, mailbox("a/b")));
    EXPECT_TRUE(contains(*names, mailbox("Été & co")));

    ASSERT_TRUE(dovecot().deleteMailbox(dovecot().user, prefix()));
    names = dovecot().listMailboxes(dovecot().user);
    ASSERT_TRUE(names);
    // rfind with start 0 can match only at the front, so it gives 0 for a name under the prefix
    // and npos for others.
    for (const auto& n : *names)
        EXPECT_NE(n.rfind(prefix(), 0), 0u) << n << " survived the delete";
    // Deleting what is gone is no error.
    EXPECT_TRUE(dovecot().deleteMailbox(dovecot().user, prefix()));
}

TEST_F(DovecotSupport, FetchOfAMissingMailboxFails_Dovecot)
{
    // A missing mailbox has to be an error and not an empty list, or a mistyped name elsewhere
    // would pass for "nothing stored".
    auto got = dovecot().fetchMessages(dovecot().user, mailbox("never-created"));
    EXPECT_FALSE(got);
}

TEST_F(DovecotSupport, ResetUserLeavesAnEmptyInbox_Dovecot)
{
    // The nocreate user's INBOX is used by no other test.
    const auto& u = dovecot().nocreateUser;
    ASSERT_TRUE(dovecot().saveMessage(u, "INBOX", "Subject: 1\r\n\r\n"));
    ASSERT_TRUE(dovecot().saveMessage(u, "INBOX", "Subject: 2\r\n\r\n"));
    ASSERT_TRUE(dovecot().resetUser(u));
    auto got = dovecot().fetchMessages(u, "INBOX");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST_F(DovecotSupport, GrantAndRevokeTokens_Dovecot)
{
    const std::string token = "tok-" + prefix();
    ASSERT_TRUE(dovecot().grantToken(token, dovecot().user));
    // Opens the file anew on each call, so the second read sees the revocation.
    auto read = [&] {
        std::ifstream in(dovecot().tokensFile);
        std::stringstream s;
        s << in.rdbuf();
        return nlohmann::json::parse(s.str());
    };
    EXPECT_EQ(read().value(token, ""), dovecot().user);
    ASSERT_TRUE(dovecot().grantToken(token, ""));
    // The key itself has to be gone.
    EXPECT_FALSE(read().contains(token));
}

} // namespace
} // namespace yantu::test
