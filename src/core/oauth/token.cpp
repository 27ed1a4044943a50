/*
 * Decodes token endpoint answers and keeps a sign-in usable by renewing its access token with the
 * refresh token. TokenSource hands out the token at hand until it nears its expiry, a connection
 * is reopened or the server refuses it; then renewLocked makes the refresh request and takeLocked
 * stores the answer. One mutex stays held during that request, so callers on other threads wait
 * and then find the new token. A refusal for good is remembered and fails later calls without
 * another request.
 */
#include "core/oauth/token.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "core/log.h"
#include "core/oauth/http.h"
#include "core/oauth/signin.h"

namespace yantu::oauth {

namespace {

// expires_in is a number; some endpoints send it as a text of digits.
std::chrono::seconds expiresInOf(const std::string& body)
{
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return std::chrono::seconds(0);
    auto it = doc.find("expires_in");
    if (it == doc.end()) return std::chrono::seconds(0);
    if (it->is_number_integer()) return std::chrono::seconds(std::max<std::int64_t>(0, it->get<std::int64_t>()));
    if (it->is_string()) {
        const auto text = it->get<std::string>();
        std::int64_t n = 0;
        // The whole text must be a positive number: "3600" gives 3600 s, while "3600s" and "-5"
        // give 0, which stands for not said.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec == std::errc() && end == text.data() + text.size() && n > 0) return std::chrono::seconds(n);
    }
    return std::chrono::seconds(0);
}

// The provider's reason for a refusal: its "error" member, else the status text.
std::string refusalReason(const HttpResponse& res)
{
    auto error = decodeStringMember(res.body, "error", "token answer");
    if (error && !error->empty()) return *error;
    return res.statusText;
}

} // namespace

Result<TokenGrant> decodeTokenGrant(const std::string& body)
{
    auto access = decodeStringMember(body, "access_token", "token answer");
    if (!access) return fail(access.error());
    auto refresh = decodeStringMember(body, "refresh_token", "token answer");
    if (!refresh) return fail(refresh.error());
    return TokenGrant{std::move(*access), std::move(*refresh), expiresInOf(body)};
}

Result<TokenGrant> tokenGrantFrom(const Result<HttpResponse>& res, bool refreshing)
{
    if (!res) return fail(res.error());
    if (res->status == 200) return decodeTokenGrant(res->body);
    // Only a refresh can turn a 4xx into an expired sign-in: a 400 ends it, while a 503 falls
    // through to a plain failure.
    if (refreshing && res->status >= 400 && res->status < 500)
        return fail(signInExpiredError("the provider refused to renew it: " + refusalReason(*res)));
    return fail(res->statusText);
}

Result<TokenGrant> refreshAccessToken(const std::string& tokenEndpoint, FormPairs clientPairs,
                                      const std::string& refreshToken)
{
    clientPairs.emplace_back("grant_type", "refresh_token");
    clientPairs.emplace_back("refresh_token", refreshToken);
    return tokenGrantFrom(httpPostForm(tokenEndpoint, formEncode(std::move(clientPairs))), true);
}

// The initializers run in member order, so m_signedInWith copies the first access token before the
// body moves the grant away. takeLocked needs no lock here, as no other thread can know the object
// yet.
TokenSource::TokenSource(TokenGrant grant, Refresh refresh, Clock now)
    : m_refresh(std::move(refresh)), m_now(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      m_signedInWith(grant.accessToken)
{
    takeLocked(std::move(grant));
}

void TokenSource::takeLocked(TokenGrant grant)
{
    m_access = std::move(grant.accessToken);
    // Microsoft sends a new refresh token with each renewal; Google keeps the first.
    if (!grant.refreshToken.empty()) m_refreshToken = std::move(grant.refreshToken);
    m_lifetime = grant.expiresIn;
    m_expiresAt = m_now() + grant.expiresIn;
}

std::chrono::seconds TokenSource::renewalMargin() const
{
    // A 600 s token is renewed 120 s early; from 1500 s on, the five-minute cap applies.
    return std::min<std::chrono::seconds>(std::chrono::minutes(5), m_lifetime / 5);
}

Result<std::string> TokenSource::token(bool reconnecting)
{
    std::lock_guard lock(m_mu);
    if (m_expired) return fail(*m_expired);
    // With nothing to renew with, the token is returned even past its expiry; the sign-in ends
    // only when replaceRefused is called.
    if (m_refreshToken.empty() || !m_refresh) return m_access;
    // An answer without expires_in: renewed only for a reconnection.
    const bool nearExpiry = m_lifetime.count() > 0 && m_now() >= m_expiresAt - renewalMargin();
    if (reconnecting || nearExpiry) return renewLocked();
    return m_access;
}

Result<std::string> TokenSource::replaceRefused()
{
    std::lock_guard lock(m_mu);
    if (m_expired) return fail(*m_expired);
    return renewLocked();
}

Result<std::string> TokenSource::renewLocked()
{
    if (m_refreshToken.empty() || !m_refresh) {
        m_expired = signInExpiredError("the access token is no longer accepted and this sign-in cannot renew it");
        return fail(*m_expired);
    }
    auto grant = m_refresh(m_refreshToken);
    if (!grant) {
        // Only a lasting refusal is kept. After a network failure or a 5xx the tokens stay as they
        // were and a later call can try again.
        if (isSignInExpired(grant.error())) m_expired = grant.error();
        return fail(grant.error());
    }
    // Checked before takeLocked, so that an answer without a token cannot overwrite the one at
    // hand.
    if (grant->accessToken.empty()) return fail("cannot renew the sign-in: the token answer holds no access token");
    takeLocked(std::move(*grant));
    logInfo("Sign-in renewed");
    return m_access;
}

std::shared_ptr<TokenSource> makeTokenSource(TokenGrant grant, std::string tokenEndpoint, FormPairs clientPairs)
{
    // The pairs are copied for each renewal because refreshAccessToken appends to its list; a
    // shared one would gain another grant_type each time.
    return std::make_shared<TokenSource>(
        std::move(grant), [endpoint = std::move(tokenEndpoint), pairs = std::move(clientPairs)](
                              const std::string& refreshToken) { return refreshAccessToken(endpoint, pairs, refreshToken); });
}

} // namespace yantu::oauth
