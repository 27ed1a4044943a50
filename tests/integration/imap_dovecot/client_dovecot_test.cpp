// The IMAP session against a real server: the private Dovecot over implicit TLS.
// What the server stored is read back with doveadm and the Maildir files, not
// with our client, so a fault in our encoding cannot hide itself.
#include "core/imap/client.h"
#include "support/dovecot.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace yantu::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A message of exactly size bytes (size >= 64): headers, then CR LF lines of
// text with 8-bit UTF-8 in them, the last line cut to fit.
std::string messageOfSize(std::size_t size, const std::string& subject)
{
    std::string m = "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\n\r\n";
    const std::string line = "Ligne d'\xc3\xa9t\xc3\xa9 0123456789 abcdefghijklmnopqrstuvwxyz\r\n";
    while (m.size() + line.size() <= size)
        m += line;
    m.append(size - m.size(), 'z');
    return m;
}

class ImapDovecot : public DovecotTest {
protected:
    // No test here should wait: a retry would mean a misread answer.
    imap::Environment environment()
    {
        imap::Environment env;
        env.sleep = [this](std::chrono::milliseconds) { ++m_sleeps; };
        env.diagnostics = [this](std::string_view line) { m_diagnostics += line; };
        return env;
    }

    Result<std::unique_ptr<imap::Client>> connect(const std::string& user, const std::string& secret,
                                                  AuthMode mode = AuthModePlain)
    {
        return imap::New(dovecot().host, dovecot().port, user, secret, mode, environment());
    }

    std::unique_ptr<imap::Client> connectOrFail(const std::string& user, const std::string& secret,
                                                AuthMode mode = AuthModePlain)
    {
        auto c = connect(user, secret, mode);
        EXPECT_TRUE(c) << c.error().message();
        return c ? std::move(*c) : nullptr;
    }

    void TearDown() override
    {
        EXPECT_EQ(m_sleeps, 0) << "an operation was retried";
        DovecotTest::TearDown();
    }

    int m_sleeps = 0;
    std::string m_diagnostics;
};

TEST_F(ImapDovecot, LoginAcceptsTheRightPasswordAndRefusesWrongOnes_Dovecot)
{
    struct Case {
        const char* what;
        std::string user;
        std::string password;
        bool ok;
    };
    const Case cases[] = {
        {"right", dovecot().user, dovecot().password, true},
        {"wrong password", dovecot().user, dovecot().password + "x", false},
        {"empty password", dovecot().user, "", false},
        {"unknown user", "nobody-here", dovecot().password, false},
        // A password with a space, a quote and a backslash goes as a quoted string with escapes,
        {"quoted string with escapes", dovecot().quotedUser, dovecot().quotedPassword, true},
        // one with non-ASCII letters as a literal.
        {"literal", dovecot().utf8User, dovecot().utf8Password, true},
        {"literal, wrong", dovecot().utf8User, dovecot().utf8Password + "é", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect(c.user, c.password);
        if (c.ok) {
            ASSERT_TRUE(client) << client.error().message();
            (*client)->Close();
        } else {
            ASSERT_FALSE(client);
            // Dovecot's text without the tag, the status word and "[AUTHENTICATIONFAILED]".
            EXPECT_EQ(client.error().message(), "[AUTHENTICATIONFAILED] Authentication failed.");
        }
    }
}

TEST_F(ImapDovecot, CreatesNestedAndNonAsciiMailboxesAndAcceptsExistingOnes_Dovecot)
{
    auto client = connectOrFail(dovecot().user, dovecot().password);
    ASSERT_TRUE(client);
    const std::string names[] = {
        mailbox("Archives/2019/Décembre"),
        mailbox("Été & co"),
        mailbox("日本語のフォルダ"),
        mailbox("Emoji 📬 box"),
        mailbox("with \"quotes\""),
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto created = client->CreateMailbox(name);
        ASSERT_TRUE(created) << created.error().message();
        // A second time it is already there, which counts as success (and SELECTs it).
        auto again = client->CreateMailbox(name);
        EXPECT_TRUE(again) << again.error().message();
    }
    auto listed = dovecot().listMailboxes(dovecot().user);
    ASSERT_TRUE(listed) << listed.error().message();
    for (const auto& name : names)
        EXPECT_THAT(*listed, ::testing::Contains(name));
    EXPECT_THAT(*listed, ::testing::Contains(mailbox("Archives/2019")));
    client->Close();
}

TEST_F(ImapDovecot, CreateRefusedByTheServerFailsWithItsText_Dovecot)
{
    auto client = connectOrFail(dovecot().nocreateUser, dovecot().nocreatePassword);
    ASSERT_TRUE(client);
    auto created = client->CreateMailbox(mailbox("refused"));
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().message(), StartsWith("Failed to execute operation: [NOPERM] Permission denied"));
    auto listed = dovecot().listMailboxes(dovecot().nocreateUser);
    ASSERT_TRUE(listed);
    EXPECT_THAT(*listed, ::testing::Not(::testing::Contains(mailbox("refused"))));
}

TEST_F(ImapDovecot, AppendStoresTheMessageByteForByte_Dovecot)
{
    auto client = connectOrFail(dovecot().user, dovecot().password);
    ASSERT_TRUE(client);
    // 4096 goes as a non-synchronizing literal (Dovecot announces LITERAL+), 4097
    // waits for the continuation; 20 MB crosses many TLS records and reads.
    const std::size_t sizes[] = {64, 4095, 4096, 4097, 65536, 20u * 1024 * 1024};
    const std::string box = mailbox("sizes");
    ASSERT_TRUE(client->CreateMailbox(box));
    std::vector<std::string> sent;
    for (auto size : sizes) {
        SCOPED_TRACE(size);
        sent.push_back(messageOfSize(size, "size " + std::to_string(size)));
        MessageReader reader(sent.back());
        reader.skip(10); // the append starts from the first byte whatever the position
        auto appended = client->AppendToMailbox(box, reader);
        ASSERT_TRUE(appended) << appended.error().message();
    }
    auto stored = dovecot().fetchMessages(dovecot().user, box);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ((*stored)[i].size(), sent[i].size());
        EXPECT_TRUE((*stored)[i] == sent[i]) << "stored bytes differ";
    }
    client->Close();
}

TEST_F(ImapDovecot, AppendIntoANonAsciiMailboxWithoutSelectingIt_Dovecot)
{
    auto client = connectOrFail(dovecot().user, dovecot().password);
    ASSERT_TRUE(client);
    const std::string first = mailbox("Reçus");
    const std::string second = mailbox("Envoyés/Année 2020");
    ASSERT_TRUE(client->CreateMailbox(first));
    ASSERT_TRUE(client->CreateMailbox(second)); // now the selected one
    const std::string m = messageOfSize(500, "into the unselected one");
    MessageReader reader(m);
    auto appended = client->AppendToMailbox(first, reader);
    ASSERT_TRUE(appended) << appended.error().message();
    auto stored = dovecot().fetchMessages(dovecot().user, first);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, std::vector<std::string>{m});
    auto other = dovecot().fetchMessages(dovecot().user, second);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
    client->Close();
}

TEST_F(ImapDovecot, ServerRefusalsOfAMessageFailOnceWithTheServersText_Dovecot)
{
    struct Case {
        const char* what;
        std::string user;
        std::string password;
        std::string message;
        std::string text; // the start of the server's text
    };
    const std::size_t limit = dovecot().quotaLimit;
    ASSERT_GT(limit, 100u);
    ASSERT_LT(limit, 4096u) << "the refusal of a non-synchronizing literal needs a limit below 4096";
    const Case cases[] = {
        // Dovecot stores no empty message; the literal of 0 bytes is still well formed.
        {"zero bytes", dovecot().user, dovecot().password, "", "Can't save a zero byte message"},
        // Sent whole with LITERAL+, so the server's own answer comes back.
        {"over the size limit, non-synchronizing", dovecot().quotaUser, dovecot().quotaPassword,
         messageOfSize(limit + 1, "too big"), "[LIMIT] Mail size is larger than the maximum size allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connectOrFail(c.user, c.password);
        ASSERT_TRUE(client);
        const std::string box = mailbox(std::string("refusal ") + c.what);
        ASSERT_TRUE(client->CreateMailbox(box));
        MessageReader reader(c.message);
        auto appended = client->AppendToMailbox(box, reader);
        ASSERT_FALSE(appended);
        EXPECT_THAT(appended.error().message(), StartsWith("Failed to execute operation: " + c.text));
        auto stored = dovecot().fetchMessages(c.user, box);
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_TRUE(stored->empty());
        // The connection is still good for the next message.
        const std::string fine = messageOfSize(200, "fine");
        MessageReader next(fine);
        auto ok = client->AppendToMailbox(box, next);
        EXPECT_TRUE(ok) << ok.error().message();
        client->Close();
    }
}

TEST_F(ImapDovecot, QuotaUserMayStoreExactlyTheLimit_Dovecot)
{
    auto client = connectOrFail(dovecot().quotaUser, dovecot().quotaPassword);
    ASSERT_TRUE(client);
    const std::string box = mailbox("at the limit");
    ASSERT_TRUE(client->CreateMailbox(box));
    const std::string m = messageOfSize(dovecot().quotaLimit, "at the limit");
    MessageReader reader(m);
    auto appended = client->AppendToMailbox(box, reader);
    ASSERT_TRUE(appended) << appended.error().message();
    auto stored = dovecot().fetchMessages(dovecot().quotaUser, box);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::vector<std::string>{m});
    client->Close();
}

// SSL_CERT_FILE points at the test CA for every test; here it names a
// certificate the server's does not chain to.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST_F(ImapDovecot, UntrustedCertificateIsRefusedBeforeSigningIn_Dovecot)
{
    ScopedEnv trust("SSL_CERT_FILE", dovecot().untrustedCert.string());
    auto client = connect(dovecot().user, dovecot().password);
    ASSERT_FALSE(client);
    // The TLS layer's description, with OpenSSL's reason.
    EXPECT_THAT(client.error().message(), StartsWith("tls: "));
    EXPECT_THAT(client.error().message(), HasSubstr("unable to get local issuer certificate"));
}

TEST_F(ImapDovecot, OAuthMechanismsSignInWithAValidTokenOnly_Dovecot)
{
    const std::string token = "token-" + prefix();
    const std::string other = "other-" + prefix();
    ASSERT_TRUE(dovecot().grantToken(token, dovecot().user));
    ASSERT_TRUE(dovecot().grantToken(other, dovecot().quotaUser));
    struct Case {
        const char* what;
        AuthMode mode;
        std::string user;
        std::string token;
        bool ok;
    };
    const Case cases[] = {
        {"OAUTHBEARER valid", AuthModeGmail, dovecot().user, token, true},
        {"XOAUTH2 valid", AuthModeOutlook, dovecot().user, token, true},
        {"OAUTHBEARER unknown token", AuthModeGmail, dovecot().user, token + "x", false},
        {"XOAUTH2 unknown token", AuthModeOutlook, dovecot().user, token + "x", false},
        {"OAUTHBEARER another user's token", AuthModeGmail, dovecot().user, other, false},
        {"XOAUTH2 another user's token", AuthModeOutlook, dovecot().user, other, false},
        // The password is no token: the oauth2 passdb alone serves these mechanisms.
        {"XOAUTH2 with the password", AuthModeOutlook, dovecot().user, dovecot().password, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect(c.user, c.token, c.mode);
        if (c.ok) {
            ASSERT_TRUE(client) << client.error().message();
            // Signed in for real: the session can work.
            auto created = (*client)->CreateMailbox(mailbox("oauth"));
            EXPECT_TRUE(created) << created.error().message();
            (*client)->Close();
        } else {
            ASSERT_FALSE(client);
            const std::string mech = c.mode == AuthModeGmail ? "OAUTHBEARER" : "XOAUTH2";
            EXPECT_THAT(client.error().message(), StartsWith(mech + " authentication error ("));
        }
    }
    ASSERT_TRUE(dovecot().grantToken(token, ""));
    ASSERT_TRUE(dovecot().grantToken(other, ""));
    // A revoked token no longer signs in.
    EXPECT_FALSE(connect(dovecot().user, token, AuthModeOutlook));
}

} // namespace
} // namespace yantu::test
