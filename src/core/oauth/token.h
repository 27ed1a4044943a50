#pragma once
// A sign-in that lasts a whole run: the access token with its expiry and the
// refresh token, kept in memory only and renewed through the provider's token
// endpoint before the access token runs out.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/access_token.h"
#include "core/error.h"
#include "core/oauth/form.h"

namespace yantu::oauth {

// What a token endpoint answered.
struct TokenGrant {
    std::string accessToken;
    std::string refreshToken;          // empty: none given (a renewal keeps the one at hand)
    std::chrono::seconds expiresIn{0}; // 0: not said
};

// Reads a 200 answer of a token endpoint: access_token, refresh_token and expires_in.
Result<TokenGrant> decodeTokenGrant(const std::string& body);

// The answer of a token request (authorization code or refresh): the grant, or
// the failure. A refresh the provider refuses for good (invalid_grant and the
// other 4xx answers) is a sign-in that expired; a failure on the way (no network,
// 5xx) is not, and a later attempt may succeed.
struct HttpResponse;
Result<TokenGrant> tokenGrantFrom(const Result<HttpResponse>& res, bool refreshing);

// The refresh request: POST to tokenEndpoint with grant_type=refresh_token, the
// refresh token and the provider's own pairs (client_id, its secret or scope).
Result<TokenGrant> refreshAccessToken(const std::string& tokenEndpoint, FormPairs clientPairs,
                                      const std::string& refreshToken);

class TokenSource : public AccessTokenSource {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Refresh = std::function<Result<TokenGrant>(const std::string& refreshToken)>;

    // refresh is called with the refresh token at hand whenever a new access token is needed.
    TokenSource(TokenGrant grant, Refresh refresh, Clock now = {});

    // Renewed when it has less than renewalMargin() left, and for every
    // reconnection; without a refresh token it stays as it is. Once the provider
    // refused a renewal, every call fails as an expired sign-in.
    Result<std::string> token(bool reconnecting) override;
    // Renewed, or, without a refresh token, the expired sign-in.
    Result<std::string> replaceRefused() override;
    std::string signedInWith() const override { return m_signedInWith; }

    // How long before its expiry an access token is renewed: a fifth of its
    // lifetime, at most five minutes (a 3599 s token at 55 minutes).
    std::chrono::seconds renewalMargin() const;

private:
    Result<std::string> renewLocked();
    void takeLocked(TokenGrant grant);

    Refresh m_refresh;
    Clock m_now;
    const std::string m_signedInWith;
    mutable std::mutex m_mu;
    std::string m_access;
    std::string m_refreshToken;
    std::chrono::seconds m_lifetime{0};
    std::chrono::steady_clock::time_point m_expiresAt{};
    std::optional<Error> m_expired; // the refusal that ended the sign-in
};

// A source for a provider: renewing goes to the token endpoint with clientPairs.
std::shared_ptr<TokenSource> makeTokenSource(TokenGrant grant, std::string tokenEndpoint, FormPairs clientPairs);

} // namespace yantu::oauth
