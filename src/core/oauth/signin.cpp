/*
 * Runs the part of a sign-in that does not depend on the provider, and reads text members from the
 * providers' JSON answers. runSignIn works in two halves: the first claims the port, records a
 * state with its verifier and asks for the consent page; the second runs when the redirect
 * arrives, takes that record back out of the StateBook and exchanges the code. The two halves may
 * run on different threads, so a mutex guards the book they share.
 */
#include "core/oauth/signin.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/oauth/http.h"
#include "core/oauth/listener.h"
#include "core/oauth/pkce.h"

namespace yantu::oauth {

const char* const stateMismatchText =
    "The browser's answer does not belong to the sign-in started here (state mismatch); nothing was exchanged. "
    "Please sign in again.";

Result<PendingSignIn> StateBook::issue(const std::string& redirectURI)
{
    auto state = randomToken(32);
    if (!state) {
        return fail(state.error());
    }
    auto verifier = newCodeVerifier();
    if (!verifier) {
        return fail(verifier.error());
    }
    PendingSignIn pending{std::move(*state), std::move(*verifier), redirectURI};
    std::lock_guard lock(m_mu);
    // The book keeps a copy and the caller gets the other. With 16 outstanding, a 17th pushes out
    // the oldest, whose redirect then fails as a state mismatch.
    m_outstanding.push_back(pending);
    // A sign-in the user abandoned leaves its state here; keep only the newest.
    while (m_outstanding.size() > maxOutstanding) {
        m_outstanding.pop_front();
    }
    return pending;
}

std::optional<PendingSignIn> StateBook::consume(const std::string& state)
{
    // A redirect without a state arrives as empty text and must match nothing.
    if (state.empty()) {
        return std::nullopt;
    }
    std::lock_guard lock(m_mu);
    auto it = std::find_if(m_outstanding.begin(), m_outstanding.end(),
                           [&](const PendingSignIn& p) { return p.state == state; });
    if (it == m_outstanding.end()) {
        return std::nullopt;
    }
    // Moved out before the erase, which invalidates the iterator.
    PendingSignIn found = std::move(*it);
    m_outstanding.erase(it);
    return found;
}

Result<std::string> decodeStringMember(const std::string& body, const std::string& member, const std::string& answer)
{
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail("cannot read the " + answer + ": " + e.what());
    }
    // The JSON text null counts as an answer without members, so it gives an empty text and not an
    // error.
    if (doc.is_null()) {
        return std::string();
    }
    if (!doc.is_object()) {
        return fail("cannot read the " + answer + ": expected a JSON object, got " + doc.type_name());
    }
    auto it = doc.find(member);
    if (it == doc.end() || it->is_null()) {
        return std::string();
    }
    if (!it->is_string()) {
        return fail("cannot read the " + answer + ": member \"" + member + "\" is " + it->type_name() +
                    ", not a string");
    }
    return it->get<std::string>();
}

Result<std::string> answerMember(const Result<HttpResponse>& res, const std::string& member,
                                 const std::string& answer)
{
    if (!res) {
        return fail(res.error());
    }
    if (res->status != 200) {
        return fail(res->statusText);
    }
    return decodeStringMember(res->body, member, answer);
}

void runSignIn(SignInHandlers h, StateBook& states, const std::string& configuredRedirectURI,
               const std::function<Result<std::string>(const PendingSignIn&)>& authorizationLink,
               std::function<Result<SignInResult>(const std::string& code, const PendingSignIn&)> exchange)
{
    // states is held by reference and must outlive the listener; h is copied because the code
    // below still uses it.
    auto onRedirect = [h, &states, exchange = std::move(exchange)](const Redirect& r) {
        // Consumed before the exchange, so the state is spent even if the exchange then fails, and
        // a repeated redirect exchanges nothing.
        auto pending = states.consume(r.state);
        if (!pending) {
            h.onError(Error(stateMismatchText));
            return;
        }
        auto result = exchange(r.code, *pending);
        if (!result) {
            h.onError(result.error());
            return;
        }
        h.onSuccess(*result);
    };
    // The listener comes first: the redirect URI sent must carry its port.
    const int port = startCallbackListener(onRedirect, h.onError, redirectPort(configuredRedirectURI));
    // startCallbackListener has already given the failure to onError, so reporting it here would
    // double it.
    if (port == 0) {
        return;
    }
    auto pending = states.issue(redirectWithPort(configuredRedirectURI, port));
    if (!pending) {
        h.onError(pending.error());
        return;
    }
    auto url = authorizationLink(*pending);
    if (!url) {
        h.onError(url.error());
        return;
    }
    if (h.openBrowser) {
        if (auto opened = h.openBrowser(*url); !opened) {
            h.onError(opened.error());
        }
    }
}

} // namespace yantu::oauth
