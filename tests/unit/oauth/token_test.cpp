// The token source of a lasting sign-in: when it renews, what it keeps, and how
// a sign-in that can no longer be renewed shows.
#include <gtest/gtest.h>

#include "core/oauth/token.h"
#include "unit/oauth/mock_provider.h"

using namespace yantu;
using namespace yantu::oauth;
using namespace std::chrono_literals;
using yantu::test::MockProvider;

namespace {

// A provider behind a function: counts the refreshes and answers from a script.
struct FakeProvider {
    // A clock moved by hand. The source reads it through the callback below, so expiry can be
    // tested to the second without waiting.
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> refreshTokensSeen;
    // n counts the refreshes from 1, so "access-2" in a test means that the provider was asked
    // twice. The default answer carries no new refresh token.
    std::function<Result<TokenGrant>(int n)> answer = [](int n) {
        return TokenGrant{"access-" + std::to_string(n), "", 3599s};
    };

    // Both callbacks hold this, so the provider has to outlive the source and stay in place. The
    // tests declare it first, which has the source destroyed before it.
    std::shared_ptr<oauth::TokenSource> source(TokenGrant first)
    {
        return std::make_shared<oauth::TokenSource>(
            std::move(first),
            [this](const std::string& refreshToken) {
                // Stored before the answer is made, so the size is already the number of this call
                // and failed refreshes count too.
                refreshTokensSeen.push_back(refreshToken);
                return answer(static_cast<int>(refreshTokensSeen.size()));
            },
            [this] { return now; });
    }
};

} // namespace

// A token is renewed ahead of its expiry, and on reconnection even when it is fresh, but only if
// there is a refresh token to do it with.
TEST(TokenSource, RenewsNearExpiryAndForEveryReconnection)
{
    struct Case {
        const char* name;
        std::chrono::seconds lifetime;
        std::chrono::seconds elapsed;
        bool reconnecting;
        bool refreshToken;
        bool renews;
    };
    // The margin is five minutes for a long token and a fifth of the lifetime for a short one.
    // 3599 s less 300 s is 3299 s, so 3298 s keeps the token and 3300 s renews it; 10 s less 2 s
    // is 8 s, so 7 s keeps it and 8 s renews it. A lifetime of 0 means that the provider gave
    // none, and the token is used however old it is.
    const Case cases[] = {
        {"fresh token, same connection", 3599s, 0s, false, true, false},
        {"just before the five-minute margin", 3599s, 3298s, false, true, false},
        {"inside the margin", 3599s, 3300s, false, true, true},
        {"expired", 3599s, 4000s, false, true, true},
        {"a short token renews at four fifths", 10s, 8s, false, true, true},
        {"a short token before four fifths", 10s, 7s, false, true, false},
        {"reconnection with a fresh token", 3599s, 0s, true, true, true},
        {"answer without expires_in", 0s, 100000s, false, true, false},
        {"no refresh token, expired", 3599s, 4000s, false, false, false},
        {"no refresh token, reconnection", 3599s, 10s, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider provider;
        auto source = provider.source(TokenGrant{"first", c.refreshToken ? "rt" : "", c.lifetime});
        // The clock moves only after the source exists, so the elapsed time counts from the
        // sign-in.
        provider.now += c.elapsed;
        auto token = source->token(c.reconnecting);
        // Succeeds in every row: without a refresh token even an expired access token is handed
        // out, and it is left to the server to refuse it.
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(*token, c.renews ? "access-1" : "first");
        EXPECT_EQ(provider.refreshTokensSeen.size(), c.renews ? 1u : 0u);
        // Stays the token of the original sign-in, also after a renewal has replaced the one in
        // use.
        EXPECT_EQ(source->signedInWith(), "first");
    }
}

TEST(TokenSource, KeepsTheNewestRefreshTokenAndTheNewExpiry)
{
    FakeProvider provider;
    // Microsoft sends a new refresh token with each renewal, Google none.
    provider.answer = [](int n) {
        return TokenGrant{"access-" + std::to_string(n), n == 1 ? "rt-rotated" : "", 100s};
    };
    auto source = provider.source(TokenGrant{"first", "rt-first", 3599s});
    // Asking for a reconnection forces a renewal although the token is fresh. The first one sends
    // rt-first and receives rt-rotated; the second sends rt-rotated and receives none, which must
    // not wipe out the one that is kept.
    ASSERT_TRUE(source->token(true));
    ASSERT_TRUE(source->token(true));
    EXPECT_EQ(provider.refreshTokensSeen, (std::vector<std::string>{"rt-first", "rt-rotated"}));
    // The renewed token lasts 100 s: no renewal at 79 s, one at 80 s.
    provider.now += 79s;
    // Both renewals took place at time zero, so the 100 s count from there and four fifths of them
    // end at 80 s. Had the first lifetime of 3599 s been kept, the call one second later would not
    // renew.
    EXPECT_EQ(*source->token(false), "access-2");
    provider.now += 1s;
    EXPECT_EQ(*source->token(false), "access-3");
}

TEST(TokenSource, RefusedRenewalEndsTheSignInForGood)
{
    FakeProvider provider;
    // The return type is spelled out because the body returns only what fail() gives, while the
    // script has to return a Result<TokenGrant>.
    provider.answer = [](int) -> Result<TokenGrant> {
        return fail(signInExpiredError("the provider refused to renew it: invalid_grant"));
    };
    auto source = provider.source(TokenGrant{"first", "rt", 3599s});
    // The path for a token that the server refused: it asks for a renewal at once, although by the
    // clock this token is still good.
    auto refused = source->replaceRefused();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isSignInExpired(refused.error()));
    EXPECT_EQ(refused.error().message(), "the sign-in expired (the provider refused to renew it: invalid_grant)");
    // Every later ask fails the same way without asking the provider again.
    for (bool reconnecting : {false, true}) {
        // Without reconnecting, the first token would still be inside its lifetime, so this shows
        // that the ended sign-in outweighs a token that looks fresh.
        auto again = source->token(reconnecting);
        ASSERT_FALSE(again);
        EXPECT_TRUE(isSignInExpired(again.error()));
    }
    EXPECT_EQ(provider.refreshTokensSeen.size(), 1u);
}

// A renewal that fails in transport must leave the sign-in alive, so that the next attempt asks
// the provider again.
TEST(TokenSource, FailureOnTheWayIsNotAnExpiredSignIn)
{
    FakeProvider provider;
    bool down = true;
    // Holds the flag by reference, so that clearing it below brings the provider back for the same
    // source.
    provider.answer = [&down](int n) -> Result<TokenGrant> {
        if (down) return fail("POST \"https://example.invalid/token\": Could not resolve host");
        return TokenGrant{"access-" + std::to_string(n), "", 3599s};
    };
    auto source = provider.source(TokenGrant{"first", "rt", 3599s});
    auto failed = source->token(true);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(isSignInExpired(failed.error()));
    down = false;
    auto later = source->token(true);
    ASSERT_TRUE(later) << later.error().message();
    // The number is 2 because the failed attempt was counted as the first, which also proves that
    // the provider was asked again.
    EXPECT_EQ(*later, "access-2");
}

TEST(TokenSource, WithoutRefreshTokenARefusedTokenHasExpired)
{
    FakeProvider provider;
    auto source = provider.source(TokenGrant{"first", "", 3599s});
    // With nothing to renew with, the refusal itself ends the sign-in, and the refresh callback is
    // not called.
    auto refused = source->replaceRefused();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isSignInExpired(refused.error()));
    EXPECT_TRUE(provider.refreshTokensSeen.empty());
}

TEST(SignInExpired, OnlyTheMarkerCountsNotAServerText)
{
    const Error marker = signInExpiredError("why");
    EXPECT_TRUE(isSignInExpired(marker));
    // Wrapping puts text in front of the error but has to keep the marker, or callers further up
    // could not tell an ended sign-in from another failure.
    EXPECT_TRUE(isSignInExpired(Error::wrap("Failed to execute operation: ", marker)));
    // A server may say the same words: a refusal stays a refusal.
    EXPECT_FALSE(isSignInExpired(Error("the sign-in expired (why)")));
    EXPECT_FALSE(isSignInExpired(Error::wrap("Failed to execute operation: ", Error("the sign-in expired (why)"))));
}

// The refresh request as the token endpoint sees it, and its three outcomes.
TEST(RefreshAccessToken, AgainstTheMockProvider)
{
    test::MockProvider mock("123-abc.apps.googleusercontent.com", "s3cret");
    mock.setTokenLifetime(5s);
    // A refresh token the mock issued comes with a code exchange; an unknown one is refused.
    auto unknown = refreshAccessToken(mock.url("/token"),
                                      {{"client_id", "123-abc.apps.googleusercontent.com"}, {"client_secret", "s3cret"}},
                                      "1//not-issued");
    ASSERT_FALSE(unknown);
    // The mock answers an unknown refresh token with 400 and invalid_grant, and it is this refusal
    // that has to turn into the expired marker.
    EXPECT_TRUE(isSignInExpired(unknown.error())) << unknown.error().message();
    EXPECT_NE(unknown.error().message().find("invalid_grant"), std::string::npos);
    // A copy taken now, so the later requests of this test do not appear in it.
    const auto requests = mock.requests("/token");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    // The client's pairs are joined by grant_type and refresh_token, and the slashes are encoded:
    // "1//not-issued" arrives as "1%2F%2Fnot-issued".
    EXPECT_EQ(requests[0].body, "client_id=123-abc.apps.googleusercontent.com&client_secret=s3cret"
                                "&grant_type=refresh_token&refresh_token=1%2F%2Fnot-issued");

    mock.setTokenAnswer(MockProvider::Answer{503, R"({"error":"temporarily_unavailable"})"});
    // The mock knows neither this client nor this token, but the set answer comes before those
    // checks. A 503 says nothing about the grant, so it must not count as an expired sign-in even
    // though the body has an error member.
    auto busy = refreshAccessToken(mock.url("/token"), {{"client_id", "x"}}, "rt");
    ASSERT_FALSE(busy);
    EXPECT_FALSE(isSignInExpired(busy.error()));
    EXPECT_EQ(busy.error().message(), "503 Service Unavailable");

    // Here expires_in is a string and not a number; both forms have to be read, so "42" gives 42
    // s.
    mock.setTokenAnswer(MockProvider::Answer{200, R"({"access_token":"new","expires_in":"42","refresh_token":"rt2"})"});
    auto renewed = refreshAccessToken(mock.url("/token"), {{"client_id", "x"}}, "rt");
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_EQ(renewed->accessToken, "new");
    EXPECT_EQ(renewed->refreshToken, "rt2");
    EXPECT_EQ(renewed->expiresIn, 42s);
}
