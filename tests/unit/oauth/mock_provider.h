/*
 * Runs an HTTPS server on a thread of its own inside the test process and plays the provider's
 * side of a sign-in. A consent request to /auth leaves a grant under a new code, /token turns that
 * code or a refresh token into an access token, and /userinfo looks the access token up to find
 * its address. The test thread steers and inspects the same state that the handlers use, so both
 * sides go through m_mu. A request is recorded before it is judged, so refused ones can be
 * inspected too. The constructor returns only when the server is running, and the destructor stops
 * it and waits for its thread.
 */
#pragma once
// A mock OAuth provider on 127.0.0.1 over HTTPS (the test CA's server certificate):
// an authorization page that redirects to the redirect URI it is given, a token
// endpoint that checks what a real one checks (client, redirect URI, a code it
// issued, the PKCE verifier) and a user-info endpoint that knows the tokens it
// issued. Each answer can be replaced by a test, and every request is recorded.
// Access tokens last tokenLifetime (seconds in a test, an hour at a provider);
// the code exchange also gives a refresh token, which the token endpoint takes
// back with grant_type=refresh_token until the test has it refuse
// (invalid_grant, as a provider does for a revoked or expired grant).
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/oauth/form.h"
#include "core/oauth/pkce.h"

namespace yantu::test {

// Throws when the variable is missing, because building a path from a null pointer is undefined
// behaviour.
inline std::filesystem::path testCaDir()
{
    const char* dir = std::getenv("YANTU_TEST_CA_DIR");
    if (!dir) {
        throw std::runtime_error("YANTU_TEST_CA_DIR is not set");
    }
    return dir;
}

class MockProvider {
public:
    // A reply that replaces an endpoint's own logic. It is sent with a JSON content type whatever
    // the body holds, so a test can send broken JSON or HTML as well.
    struct Answer {
        int status = 200;
        std::string body;
    };
    // A copy of the parts of a request the tests compare, since httplib's request object does not
    // outlive its handler. The path comes without the query, so requests("/auth") finds consent
    // requests whatever their parameters.
    struct Recorded {
        std::string method;
        std::string path;
        std::string contentType;
        std::string authorization;
        std::string body;
    };

    // certName picks the certificate pair in the test CA's directory ("server"
    // is signed by the test CA, "untrusted" is self-signed).
    explicit MockProvider(const std::string& clientID, const std::string& clientSecret = {},
                          const std::string& certName = "server")
        : m_clientID(clientID), m_clientSecret(clientSecret),
          m_server((testCaDir() / (certName + ".pem")).string().c_str(), (testCaDir() / (certName + ".key")).string().c_str())
    {
        // A certificate or key that cannot be loaded does not make the SSLServer constructor
        // throw; it leaves a server that is not valid, so this has to be asked.
        if (!m_server.is_valid()) {
            throw std::runtime_error("mock provider: cannot load the test certificate");
        }
        m_server.Get("/auth", [this](const httplib::Request& req, httplib::Response& res) { authorize(req, res); });
        m_server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
        m_server.Get("/userinfo", [this](const httplib::Request& req, httplib::Response& res) { userInfo(req, res); });
        // Binding happens before the thread starts, so m_port is final before another thread can
        // read it and url() works as soon as the constructor returns. Throwing below is still
        // harmless for m_thread, which runs nothing yet.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) {
            throw std::runtime_error("mock provider: cannot bind");
        }
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits for the accept loop, so that a test may connect at once and stop() in the
        // destructor meets a server that is really running.
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }
    }

    // stop() has to come first: it makes listen_after_bind() return, and without that the join
    // would wait forever. The join is needed because the handlers use the members, and destroying
    // a thread that is still joinable ends the process.
    ~MockProvider()
    {
        m_server.stop();
        m_thread.join();
    }

    // The handlers and the thread hold this, so the object has to stay at its address. Deleting
    // the copies also leaves the class without implicit moves.
    MockProvider(const MockProvider&) = delete;
    MockProvider& operator=(const MockProvider&) = delete;

    int port() const { return m_port; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }

    // The address the user-info endpoint reports for tokens issued from now on.
    void setEmail(std::string email)
    {
        std::lock_guard lock(m_mu);
        m_email = std::move(email);
    }
    // The consent page answers as if the user refused.
    void setDeny(bool deny)
    {
        std::lock_guard lock(m_mu);
        m_deny = deny;
    }
    // While an answer is set, token() checks nothing, uses up no grant, issues no token and does
    // not call the onTokenIssued callback. Passing nullopt brings the normal checks back.
    void setTokenAnswer(std::optional<Answer> a)
    {
        std::lock_guard lock(m_mu);
        m_tokenAnswer = std::move(a);
    }
    // While an answer is set, the Authorization header is not checked, only recorded. Passing
    // nullopt brings the token lookup back.
    void setUserInfoAnswer(std::optional<Answer> a)
    {
        std::lock_guard lock(m_mu);
        m_userInfoAnswer = std::move(a);
    }
    // Changes only the expires_in that later answers report. The mock itself does not expire
    // tokens: userInfo() goes on accepting one after its lifetime has passed.
    void setTokenLifetime(std::chrono::seconds lifetime)
    {
        std::lock_guard lock(m_mu);
        m_lifetime = lifetime;
    }
    std::chrono::seconds tokenLifetime() const
    {
        std::lock_guard lock(m_mu);
        return m_lifetime;
    }
    // Every refresh is refused with invalid_grant from now on.
    void setRefuseRefresh(bool refuse)
    {
        std::lock_guard lock(m_mu);
        m_refuseRefresh = refuse;
    }
    // Token requests with this grant_type ("authorization_code", "refresh_token").
    std::size_t tokenRequests(const std::string& grantType) const
    {
        std::lock_guard lock(m_mu);
        // Counts refused requests and those given a set answer as well, because token() records
        // before it decides.
        std::size_t n = 0;
        for (const auto& r : m_requests)
            if (r.path == "/token" && oauth::firstValue(oauth::parseQuery(r.body), "grant_type") == grantType) ++n;
        return n;
    }
    // Called with every access token issued (code exchange or refresh), before the answer leaves.
    void onTokenIssued(std::function<void(const std::string& token, const std::string& email)> f)
    {
        std::lock_guard lock(m_mu);
        m_onIssued = std::move(f);
    }

    // Returns copies made under the lock, in order of arrival, so the caller can read them while
    // the server takes further requests.
    std::vector<Recorded> requests(const std::string& path) const
    {
        std::lock_guard lock(m_mu);
        std::vector<Recorded> out;
        for (const auto& r : m_requests) {
            if (r.path == path) {
                out.push_back(r);
            }
        }
        return out;
    }

    // The authorization query the last consent page got.
    oauth::FormPairs lastAuthorizationQuery() const
    {
        std::lock_guard lock(m_mu);
        return m_lastAuthQuery;
    }

private:
    // What the authorization request fixed for one code. token() compares the exchange with it,
    // and the address is the one set at consent, so a later setEmail() does not change a code
    // already given out.
    struct Grant {
        std::string redirectURI;
        std::string challenge;
        std::string email;
    };

    // The caller must hold m_mu. Locking here would deadlock, as the handlers already hold this
    // non-recursive mutex.
    void record(const httplib::Request& req)
    {
        m_requests.push_back(Recorded{req.method, req.path, req.get_header_value("Content-Type"),
                                      req.get_header_value("Authorization"), req.body});
    }

    static void json(httplib::Response& res, int status, const std::string& body)
    {
        res.status = status;
        res.set_content(body, "application/json; charset=utf-8");
    }

    void authorize(const httplib::Request& req, httplib::Response& res)
    {
        std::lock_guard lock(m_mu);
        record(req);
        // Takes the query from the raw target, so that oauth::parseQuery does the decoding:
        // "/auth?a=b" gives "a=b", and a target without a question mark gives an empty query.
        auto q = req.target.find('?');
        auto query = oauth::parseQuery(q == std::string::npos ? "" : req.target.substr(q + 1));
        m_lastAuthQuery = query;
        const std::string redirect = oauth::firstValue(query, "redirect_uri");
        const std::string state = oauth::firstValue(query, "state");
        // With an unknown client or no redirect URI the answer is a plain 400 and no redirect. The
        // query has been stored by then, so lastAuthorizationQuery() shows it all the same.
        if (oauth::firstValue(query, "client_id") != m_clientID || redirect.empty()) {
            res.status = 400;
            res.set_content("unknown client", "text/plain");
            return;
        }
        oauth::FormPairs back;
        if (m_deny) {
            back = {{"error", "access_denied"}, {"state", state}};
        } else {
            // The slash and the space make the encoding count: a client that does not decode the
            // redirect and encode the code again for the exchange sends one that matches no grant.
            std::string code = "code-" + std::to_string(++m_seq) + "/x y";
            m_grants[code] = Grant{redirect, oauth::firstValue(query, "code_challenge"), m_email};
            back = {{"code", code}, {"state", state}};
        }
        res.status = 302;
        res.set_header("Location", redirect + "?" + oauth::formEncode(back));
    }

    void token(const httplib::Request& req, httplib::Response& res)
    {
        // These carry the result out of the locked block, so that the callback runs with m_mu free
        // and may call the mock's own locking methods without a deadlock.
        std::function<void(const std::string&, const std::string&)> issued;
        std::string tokenText;
        std::string refreshText;
        std::string email;
        std::chrono::seconds lifetime{0};
        {
            std::lock_guard lock(m_mu);
            record(req);
            if (m_tokenAnswer) {
                json(res, m_tokenAnswer->status, m_tokenAnswer->body);
                return;
            }
            auto form = oauth::parseQuery(req.body);
            auto value = [&](const char* key) { return oauth::firstValue(form, key); };
            // A successful refresh fills tokenText, which is how the code exchange below knows to
            // stand aside. The refresh token stays valid and no new one is sent, since refreshText
            // remains empty.
            if (value("grant_type") == "refresh_token") {
                auto known = m_refreshTokens.find(value("refresh_token"));
                const bool ok = !m_refuseRefresh && known != m_refreshTokens.end() &&
                                value("client_id") == m_clientID && value("client_secret") == m_clientSecret;
                if (!ok) {
                    json(res, 400, R"({"error":"invalid_grant","error_description":"AADSTS70000: grant expired"})");
                    return;
                }
                email = known->second;
                tokenText = "ya29.token-" + std::to_string(++m_seq);
                m_tokens[tokenText] = email;
                issued = m_onIssued;
            }
            auto grant = m_grants.find(value("code"));
            // The test against end() has to precede the uses of grant->second. The verifier is
            // checked only when the consent request carried a challenge, so a client without PKCE
            // passes too.
            bool ok = tokenText.empty() && req.get_header_value("Content-Type") == "application/x-www-form-urlencoded" &&
                      value("grant_type") == "authorization_code" && value("client_id") == m_clientID &&
                      value("client_secret") == m_clientSecret && grant != m_grants.end() &&
                      grant->second.redirectURI == value("redirect_uri") &&
                      (grant->second.challenge.empty() ||
                       oauth::generateCodeChallenge(value("code_verifier")) == grant->second.challenge);
            if (tokenText.empty()) {
                if (!ok) {
                    json(res, 400, R"({"error":"invalid_grant"})");
                    return;
                }
                // The address is copied before the erase, which invalidates the iterator. Erasing
                // makes a code good for one exchange; a refused attempt returns earlier and leaves
                // the grant usable.
                email = grant->second.email;
                m_grants.erase(grant);
                tokenText = "ya29.token-" + std::to_string(++m_seq);
                m_tokens[tokenText] = email;
                // Codes and tokens share one counter, so their numbers do not repeat: on a new
                // mock the first consent gives code-1, its exchange token-2 and refresh-3, and a
                // refresh after that token-4.
                refreshText = "1//refresh-" + std::to_string(++m_seq);
                m_refreshTokens[refreshText] = email;
                issued = m_onIssued;
            }
            lifetime = m_lifetime;
        }
        if (issued) {
            issued(tokenText, email);
        }
        // The object is left open here because the refresh token is optional; the closing brace is
        // added when the answer is sent.
        std::string body = R"({"access_token":")" + tokenText + R"(","token_type":"Bearer","expires_in":)" +
                           std::to_string(lifetime.count());
        if (!refreshText.empty()) body += R"(,"refresh_token":")" + refreshText + "\"";
        json(res, 200, body + "}");
    }

    void userInfo(const httplib::Request& req, httplib::Response& res)
    {
        std::lock_guard lock(m_mu);
        record(req);
        if (m_userInfoAnswer) {
            json(res, m_userInfoAnswer->status, m_userInfoAnswer->body);
            return;
        }
        auto auth = req.get_header_value("Authorization");
        // 7 is the length of "Bearer " with its space. A missing header reads as empty text and so
        // ends in the 401 below, like an unknown token.
        auto it = auth.starts_with("Bearer ") ? m_tokens.find(auth.substr(7)) : m_tokens.end();
        if (it == m_tokens.end()) {
            json(res, 401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})");
            return;
        }
        json(res, 200, R"({"id":"1","email":")" + it->second + R"(","verified_email":true})");
    }

    std::string m_clientID;
    std::string m_clientSecret;
    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;

    // Guards the members declared after it. Those before it are set up before the server thread
    // starts, so url() and the client checks read them without a lock. It is mutable so that the
    // const getters can take it.
    mutable std::mutex m_mu;
    std::string m_email = "someone@example.com";
    bool m_deny = false;
    std::optional<Answer> m_tokenAnswer;
    std::optional<Answer> m_userInfoAnswer;
    std::function<void(const std::string&, const std::string&)> m_onIssued;
    std::map<std::string, Grant> m_grants;
    // Access token to address. Entries are not removed, so an older token still works after a
    // refresh.
    std::map<std::string, std::string> m_tokens;
    std::map<std::string, std::string> m_refreshTokens; // refresh token -> address
    std::chrono::seconds m_lifetime{3599};
    bool m_refuseRefresh = false;
    std::vector<Recorded> m_requests;
    oauth::FormPairs m_lastAuthQuery;
    unsigned m_seq = 0;
};

} // namespace yantu::test
