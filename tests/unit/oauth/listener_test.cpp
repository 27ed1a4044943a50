// The loopback listener, on a free port for each test (so they may run side by side).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/oauth/listener.h"
#include "unit/oauth/listener_support.h"

using namespace yantu::oauth;
using yantu::test::getCallback;
using yantu::test::waitListenerIdle;

namespace {

// Records the redirects a listener hands on.
struct Recorder {
    std::mutex mu;
    std::vector<Redirect> seen;
    RedirectCallback callback()
    {
        return [this](const Redirect& r) {
            std::lock_guard lock(mu);
            seen.push_back(r);
        };
    }
    std::vector<Redirect> all()
    {
        std::lock_guard lock(mu);
        return seen;
    }
};

class Listener : public ::testing::Test {
protected:
    void TearDown() override { stopCallbackListener(); }
};

// A listener on a free port; the port it got.
int listenAnywhere(RedirectCallback cb, ListenErrorCallback onError = {})
{
    return startCallbackListener(std::move(cb), std::move(onError), 0);
}

bool ipv6Loopback()
{
    httplib::Server probe;
    int port = probe.bind_to_any_port("::1");
    return port > 0;
}

} // namespace

TEST_F(Listener, AcknowledgesTheRedirectAndShutsDown)
{
    Recorder rec;
    const int port = listenAnywhere(rec.callback());
    ASSERT_GT(port, 0);
    EXPECT_TRUE(listenerActive());
    auto res = getCallback("127.0.0.1", "/callback?code=4%2F0Ab&state=xyz&scope=email", port);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Content-Length"), "72");
    EXPECT_EQ(res->body, "Processus d'authentification termin\xC3\xA9 ! Vous pouvez fermer cette page...");
    EXPECT_EQ(res->body.size(), 72u);
    auto seen = rec.all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, "4/0Ab");
    EXPECT_EQ(seen[0].state, "xyz");

    ASSERT_TRUE(waitListenerIdle());
    // The port is given back: a fresh listener binds it at once.
    Recorder next;
    EXPECT_EQ(startCallbackListener(next.callback(), {}, port), port);
    EXPECT_TRUE(listenerActive());
}

TEST_F(Listener, PassesTheFirstDecodedCodeOrNothing)
{
    struct Case {
        const char* query;
        const char* code;
    };
    const Case cases[] = {
        {"/callback?error=access_denied&state=s", ""},
        {"/callback?code=first&code=second", "first"},
        {"/callback?code=a%2Fb%20c+d%3D", "a/b c d="},
        {"/callback", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Recorder rec;
        const int port = listenAnywhere(rec.callback());
        auto res = getCallback("127.0.0.1", c.query, port);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body.size(), 72u);
        auto seen = rec.all();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, c.code);
        ASSERT_TRUE(waitListenerIdle());
    }
}

TEST_F(Listener, ServesIpv6LoopbackToo)
{
    if (!ipv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    Recorder rec;
    const int port = listenAnywhere(rec.callback());
    auto res = getCallback("::1", "/callback?code=six", port);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    ASSERT_EQ(rec.all().size(), 1u);
    EXPECT_EQ(rec.all()[0].code, "six");
}

TEST_F(Listener, OtherPathsGet404AndLeaveItListening)
{
    Recorder rec;
    const int port = listenAnywhere(rec.callback());
    for (const char* path : {"/favicon.ico", "/", "/callback/", "/callbackx?code=1", "/x/callback?code=1"}) {
        SCOPED_TRACE(path);
        auto res = getCallback("127.0.0.1", path, port);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    EXPECT_TRUE(rec.all().empty());
    EXPECT_TRUE(listenerActive());
    httplib::Client c("127.0.0.1", port);
    auto post = c.Post("/callback?code=posted", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200);
    ASSERT_EQ(rec.all().size(), 1u);
    EXPECT_EQ(rec.all()[0].code, "posted");
}

TEST_F(Listener, ASecondStartIsIgnoredAndTheFirstFlowGetsTheRedirect)
{
    Recorder first;
    Recorder second;
    std::atomic<int> listenErrors{0};
    const int port = listenAnywhere(first.callback());
    // The active listener's port, whatever the second start asked for.
    EXPECT_EQ(listenAnywhere(second.callback(), [&](const yantu::Error&) { ++listenErrors; }), port);
    auto res = getCallback("127.0.0.1", "/callback?code=c", port);
    ASSERT_TRUE(res);
    EXPECT_EQ(first.all().size(), 1u);
    EXPECT_TRUE(second.all().empty());
    EXPECT_EQ(listenErrors, 0);
}

// The browser's page waits for the flow; a second request that arrives before
// the listening socket is closed is served in full as well.
TEST_F(Listener, ConcurrentRedirectsAreBothServedAfterTheFlowReturns)
{
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool release = false;
    const int port = listenAnywhere([&](const Redirect&) {
        std::unique_lock lock(mu);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    auto a = std::async(std::launch::async, [port] { return getCallback("127.0.0.1", "/callback?code=a", port); });
    auto b = std::async(std::launch::async, [port] { return getCallback("127.0.0.1", "/callback?code=b", port); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == 2; }));
        // Both flows are inside the callback: neither browser has an answer yet.
        EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        release = true;
        cv.notify_all();
    }
    for (auto* f : {&a, &b}) {
        auto res = f->get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body.size(), 72u);
    }
    EXPECT_TRUE(waitListenerIdle());
}

TEST_F(Listener, StopClosesAnUnansweredListener)
{
    Recorder rec;
    const int port = listenAnywhere(rec.callback());
    stopCallbackListener();
    EXPECT_FALSE(listenerActive());
    EXPECT_FALSE(getCallback("127.0.0.1", "/callback?code=late", port));
    EXPECT_TRUE(rec.all().empty());
}

// The thread that clears the flag after a served redirect may run late; a
// listener started meanwhile (after a stop) must keep its flag.
TEST_F(Listener, ALateShutdownOfAServedListenerLeavesTheNextOneActive)
{
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        Recorder first;
        const int port = listenAnywhere(first.callback());
        ASSERT_TRUE(getCallback("127.0.0.1", "/callback?code=a", port));
        stopCallbackListener();
        // On the same port, as a sign-in whose redirect URI names one would.
        Recorder second;
        ASSERT_EQ(startCallbackListener(second.callback(), {}, port), port);
        ASSERT_TRUE(listenerActive());
        // Once the first listener's late shutdown has run, the flag is still the second's.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (listenerShutdownPending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(listenerShutdownPending());
        EXPECT_TRUE(listenerActive());
        stopCallbackListener();
    }
}

// A taken port used to leave the flag set for good with nobody told; now the
// flow hears of it and a later start can try again.
TEST_F(Listener, ATakenPortIsReportedAndForgotten)
{
    struct Case {
        const char* host;
        const char* shown; // the address as the error names it
    };
    std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1"}};
    if (ipv6Loopback()) {
        // 127.0.0.1 is bound first and must be let go again.
        cases.push_back({"::1", "[::1]"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        yantu::LogCapture log;
        yantu::test::PortSquatter squatter(c.host);
        ASSERT_TRUE(squatter.bound());
        const int port = squatter.port();
        const std::string shown = std::string(c.shown) + ":" + std::to_string(port);

        Recorder rec;
        std::vector<std::string> errors;
        EXPECT_EQ(startCallbackListener(rec.callback(), [&](const yantu::Error& e) { errors.push_back(e.message()); },
                                        port),
                  0);
        EXPECT_FALSE(listenerActive());
        ASSERT_EQ(errors.size(), 1u);
#ifdef _WIN32
        // The system's own text for WSAEADDRINUSE (Wine has none: "Unknown error code").
        const std::string reason = errors[0].substr(errors[0].rfind(": ") + 2);
#else
        const std::string reason = "Address already in use";
#endif
        EXPECT_EQ(errors[0], "Cannot receive the sign-in answer from the browser: cannot listen on " + shown + ": " +
                                 reason);
        auto infos = log.messages(yantu::LogLevel::Info);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0], "Server error: cannot listen on " + shown + ": " + reason);

        squatter.release();
        // Nothing of the failed attempt holds the port.
        EXPECT_EQ(startCallbackListener(rec.callback(), {}, port), port);
        EXPECT_TRUE(listenerActive());
        auto res = getCallback(c.host, "/callback?code=retry", port);
        ASSERT_TRUE(res);
        ASSERT_EQ(rec.all().size(), 1u);
        EXPECT_EQ(rec.all()[0].code, "retry");
        ASSERT_TRUE(waitListenerIdle());
    }
}
