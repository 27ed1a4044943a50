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

Result<std::string> StateBook::issue()
{
    auto state = randomToken(32);
    if (!state) {
        return state;
    }
    std::lock_guard lock(m_mu);
    m_outstanding.push_back(*state);
    // A sign-in the user abandoned leaves its state here; keep only the newest.
    while (m_outstanding.size() > maxOutstanding) {
        m_outstanding.pop_front();
    }
    return state;
}

bool StateBook::consume(const std::string& state)
{
    if (state.empty()) {
        return false;
    }
    std::lock_guard lock(m_mu);
    auto it = std::find(m_outstanding.begin(), m_outstanding.end(), state);
    if (it == m_outstanding.end()) {
        return false;
    }
    m_outstanding.erase(it);
    return true;
}

Result<std::string> decodeStringMember(const std::string& body, const std::string& member, const std::string& answer)
{
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail("cannot read the " + answer + ": " + e.what());
    }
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

void runSignIn(SignInHandlers h, StateBook& states,
               const std::function<Result<std::string>(const std::string& state)>& authorizationLink,
               std::function<Result<SignInResult>(const std::string& code)> exchange)
{
    auto state = states.issue();
    if (!state) {
        h.onError(state.error());
        return;
    }
    auto url = authorizationLink(*state);
    if (!url) {
        h.onError(url.error());
        return;
    }
    if (h.openBrowser) {
        if (auto opened = h.openBrowser(*url); !opened) {
            h.onError(opened.error());
        }
    }
    auto onRedirect = [h, &states, exchange = std::move(exchange)](const Redirect& r) {
        if (!states.consume(r.state)) {
            h.onError(Error(stateMismatchText));
            return;
        }
        auto result = exchange(r.code);
        if (!result) {
            h.onError(result.error());
            return;
        }
        h.onSuccess(*result);
    };
    startCallbackListener(onRedirect, h.onError);
}

} // namespace yantu::oauth
