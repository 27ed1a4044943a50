// The two bearer-token mechanisms: exact initial responses and the server's
// error report as a challenge.
#include <gtest/gtest.h>

#include "core/imap/oauthbearer.h"
#include "core/imap/xoauth2.h"

namespace yantu::imap {
namespace {

TEST(ImapXoauth2, InitialResponseByteForByte)
{
    auto mech = NewXoauth2Client("user@example.com", "ya29.token");
    EXPECT_EQ(mech.Username, "user@example.com");
    EXPECT_EQ(mech.Token, "ya29.token");
    auto start = mech.start();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->mechanism, "XOAUTH2");
    // The literal is split after \x01 because a hex escape takes in as many hex digits as follow
    // it: joined to "auth", the "a" would become part of the character.
    EXPECT_EQ(*start->initialResponse, std::string("user=user@example.com\x01" "auth=Bearer ya29.token\x01\x01"));

    auto empty = NewXoauth2Client("", "").start();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty->initialResponse, std::string("user=\x01" "auth=Bearer \x01\x01"));
    // 5 bytes of "user=", one \x01, 12 of "auth=Bearer " with its trailing space, and two closing
    // \x01 make 20.
    EXPECT_EQ(empty->initialResponse->size(), 20u);

    // Values go in unchanged: no escaping, no trimming.
    auto odd = NewXoauth2Client(" a,=b ", "t=\x01").start();
    // Three \x01 stand at the end: the first belongs to the token, the other two close the
    // response.
    EXPECT_EQ(*odd->initialResponse, std::string("user= a,=b \x01" "auth=Bearer t=\x01\x01\x01"));
}

TEST(ImapOAuthBearer, InitialResponseByteForByte)
{
    OAuthBearerClient mech("user@gmail.com", "tok");
    auto start = mech.start();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->mechanism, "OAUTHBEARER");
    EXPECT_EQ(*start->initialResponse, std::string("n,a=user@gmail.com,\x01" "auth=Bearer tok\x01\x01"));

    OAuthBearerClient noUser("", "tok");
    // An empty user keeps the "a=" field and both commas; the field is not dropped.
    EXPECT_EQ(*noUser.start()->initialResponse, std::string("n,a=,\x01" "auth=Bearer tok\x01\x01"));
}

TEST(ImapBearerMechanisms, ErrorChallenges)
{
    // A row has both texts or neither: the loop looks at xoauth2 alone to decide which checks
    // apply. A missing status and a null status both give empty parentheses, while a number is a
    // decoding error.
    struct Case {
        const char* challenge;
        const char* xoauth2;       // expected error text, or nullptr for "the JSON decoder's error"
        const char* oauthbearer;
    } cases[] = {
        {R"({"status":"400","schemes":"Bearer","scope":"https://outlook.office.com/IMAP.AccessAsUser.All"})",
         "XOAUTH2 authentication error (400)", "OAUTHBEARER authentication error (400)"},
        {R"({"schemes":"Bearer","scope":"x"})", "XOAUTH2 authentication error ()",
         "OAUTHBEARER authentication error ()"},
        {R"({"status":"invalid_token","extra":[1,2,{"a":null}],"scope":null})",
         "XOAUTH2 authentication error (invalid_token)", "OAUTHBEARER authentication error (invalid_token)"},
        {R"({"status":null})", "XOAUTH2 authentication error ()", "OAUTHBEARER authentication error ()"},
        {R"({"status":400})", nullptr, nullptr},
        {R"({"status":"400","scope":["a"]})", nullptr, nullptr},
        {R"(["status"])", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"not json", nullptr, nullptr},
        {R"({"status":"400")", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        // Each challenge meets a new client that has not been started, so no row depends on an
        // earlier one. next() has to fail for all of them, since a challenge here is an error
        // report and never a step that gets an answer.
        auto x = NewXoauth2Client("u", "t").next(c.challenge);
        auto o = OAuthBearerClient("u", "t").next(c.challenge);
        ASSERT_FALSE(x);
        ASSERT_FALSE(o);
        if (c.xoauth2) {
            EXPECT_EQ(x.error().message(), c.xoauth2);
            EXPECT_EQ(o.error().message(), c.oauthbearer);
        } else {
            // For a report that cannot be decoded, the text must not pass for a refusal by the
            // server. Both mechanisms give the same words, so no mechanism name may get into them.
            EXPECT_EQ(x.error().message().find("authentication error"), std::string::npos) << x.error().message();
            EXPECT_FALSE(x.error().message().empty());
            EXPECT_EQ(x.error().message(), o.error().message());
        }
    }
}

TEST(ImapXoauth2, ErrorText)
{
    EXPECT_EQ((Xoauth2Error{"401", "Bearer", "s"}.Error()), "XOAUTH2 authentication error (401)");
    EXPECT_EQ((Xoauth2Error{}.Error()), "XOAUTH2 authentication error ()");
}

} // namespace
} // namespace yantu::imap
