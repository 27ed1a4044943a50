#include "core/oauth/listener.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/oauth/form.h"
#include "core/oauth/platform.h"

namespace yantu::oauth {

namespace {

// Guards listenerActive and nothing else; held only for its test-and-set and clear.
std::mutex mu;
bool active = false;
// Which start the flag belongs to: a served listener's shutdown thread may run
// late, after a newer listener has claimed the flag, and must not clear it then.
std::uint64_t activeGeneration = 0;
// Served listeners whose shutdown thread has not finished yet.
std::atomic<int> shutdownsPending{0};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(RedirectCallback cb, std::uint64_t generation, int port)
        : m_cb(std::move(cb)), m_generation(generation), m_port(port)
    {
    }

    int port() const { return m_port; }

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds 127.0.0.1 and, where the system has IPv6, ::1, on the port asked
    // for or (0) one the system picks for 127.0.0.1. Only bound servers are kept.
    Result<void> bind()
    {
        auto v4 = makeServer();
        if (m_port == 0) {
            const int picked = v4->bind_to_any_port("127.0.0.1");
            if (picked <= 0) {
                return bindError("127.0.0.1");
            }
            m_port = picked;
        } else if (!v4->bind_to_port("127.0.0.1", m_port)) {
            return bindError("127.0.0.1");
        }
        m_v4 = std::move(v4);
        auto v6 = makeServer();
        if (v6->bind_to_port("::1", m_port)) {
            m_v6 = std::move(v6);
        } else if (platform::lastSocketErrorIsAddressInUse()) {
            // Browsers may try ::1 first for "localhost": someone else holding it
            // could receive the code, so this is a failure, not a fallback.
            return bindError("[::1]");
        }
        return {};
    }

    // Starts a serve thread for each bound address.
    void serve()
    {
        for (auto* srv : {m_v4.get(), m_v6.get()}) {
            if (srv) {
                m_threads.emplace_back([this, srv] { serveOne(*srv); });
            }
        }
    }

    // A listener that could not claim every address: the addresses it did bind
    // must be closed again, and httplib closes a socket only once it serves.
    void abandon()
    {
        m_abandoned = true;
        serve();
        shutdown();
    }

    // Stops accepting at once: closes the listening sockets. Idempotent; a
    // second caller returns only once the sockets are closed.
    void closeSockets()
    {
        std::lock_guard lock(m_closeMu);
        if (m_closed.exchange(true)) {
            return;
        }
        for (auto* srv : {m_v4.get(), m_v6.get()}) {
            if (!srv) {
                continue;
            }
            // A stop before the server runs would be lost; the wait is at most the
            // few instructions between bind and the accept loop.
            while (!srv->is_running() && !m_ended[srv == m_v6.get()].load()) {
                std::this_thread::yield();
            }
            srv->stop();
        }
    }

    // Closes the sockets, lets the requests in progress finish and waits for
    // the serve threads. Concurrent callers all return once it is done.
    void shutdown()
    {
        std::call_once(m_shutdownOnce, [this] {
            closeSockets();
            for (auto& t : m_threads) {
                if (t.joinable()) {
                    t.join();
                }
            }
        });
    }

private:
    std::unique_ptr<httplib::Server> makeServer()
    {
        auto srv = std::make_unique<httplib::Server>();
        // One request per connection: no idle connection can hold the shutdown up.
        srv->set_keep_alive_max_count(1);
        srv->set_keep_alive_timeout(1);
        // httplib's default adds SO_REUSEPORT, which would let another program
        // listen on the same port and receive the redirect, code and all.
        srv->set_socket_options(
            [](socket_t sock) { platform::setExclusiveAddress(static_cast<std::uintptr_t>(sock)); });
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        srv->Get("/callback", handler);
        srv->Post("/callback", handler);
        srv->Put("/callback", handler);
        srv->Patch("/callback", handler);
        srv->Delete("/callback", handler);
        srv->Options("/callback", handler);
        return srv;
    }

    Error bindErrorValue(const std::string& host)
    {
        return Error("cannot listen on " + host + ":" + std::to_string(m_port) + ": " +
                     platform::lastSocketErrorText());
    }

    std::unexpected<Error> bindError(const std::string& host) { return std::unexpected(bindErrorValue(host)); }

    void serveOne(httplib::Server& srv)
    {
        bool ok = srv.listen_after_bind();
        m_ended[&srv == m_v6.get()] = true;
        if (!ok && !m_closed.load()) {
            logInfo("Server error: accepting connections on port " + std::to_string(m_port) + " failed");
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        if (m_abandoned) {
            return;
        }
        auto q = req.target.find('?');
        FormPairs query = q == std::string::npos ? FormPairs{} : parseQuery(std::string_view(req.target).substr(q + 1));
        m_cb(Redirect{firstValue(query, "code"), firstValue(query, "state")});
        res.set_content(acknowledgment, "text/plain; charset=utf-8");
        ++shutdownsPending;
        std::thread([self = shared_from_this()] {
            {
                std::lock_guard lock(mu);
                if (activeGeneration == self->m_generation) {
                    active = false;
                }
            }
            self->shutdown();
            --shutdownsPending;
        }).detach();
    }

    RedirectCallback m_cb;
    std::uint64_t m_generation;
    int m_port; // 0 until a free one is picked
    std::unique_ptr<httplib::Server> m_v4;
    std::unique_ptr<httplib::Server> m_v6;
    std::vector<std::thread> m_threads;
    std::mutex m_closeMu;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_abandoned{false};
    std::atomic<bool> m_ended[2]{false, false};
    std::once_flag m_shutdownOnce;
};

// The newest listener, so that a new one can take the port from one still
// closing, and so that stopCallbackListener can find it. Never destroyed: a
// listener may still be serving when the process ends.
std::mutex lastMu;
std::shared_ptr<Listener>& last()
{
    static auto* slot = new std::shared_ptr<Listener>();
    return *slot;
}

} // namespace

int startCallbackListener(RedirectCallback cb, ListenErrorCallback onListenError, int port)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu);
        if (active) {
            std::lock_guard lastLock(lastMu);
            return last() ? last()->port() : 0;
        }
        active = true;
        generation = ++activeGeneration;
    }
    std::shared_ptr<Listener> previous;
    {
        std::lock_guard lock(lastMu);
        previous = last();
    }
    if (previous) {
        // Its flag is already clear, but it may not have closed its sockets yet.
        previous->closeSockets();
    }
    std::shared_ptr<Listener> listener;
    Result<void> bound;
    // A free port for 127.0.0.1 may be taken on ::1: a few picks before giving up.
    for (int attempt = 0; attempt < (port == 0 ? 5 : 1); ++attempt) {
        if (listener) {
            listener->abandon();
        }
        listener = std::make_shared<Listener>(cb, generation, port);
        bound = listener->bind();
        if (bound) {
            break;
        }
    }
    if (!bound) {
        listener->abandon();
        logInfo("Server error: " + bound.error().message());
        {
            std::lock_guard lock(mu);
            active = false;
        }
        if (onListenError) {
            onListenError(Error::wrap("Cannot receive the sign-in answer from the browser: ", bound.error()));
        }
        return 0;
    }
    listener->serve();
    const int listening = listener->port();
    std::lock_guard lock(lastMu);
    last() = std::move(listener);
    return listening;
}

namespace {

// The text after the authority's port separator, or nothing when it has none.
std::optional<std::string_view> portText(std::string_view uri)
{
    const auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) {
        return std::nullopt;
    }
    const auto hostStart = scheme + 3;
    const auto pathStart = uri.find('/', hostStart);
    std::string_view authority =
        uri.substr(hostStart, pathStart == std::string_view::npos ? pathStart : pathStart - hostStart);
    // An IPv6 literal's colons are inside its brackets.
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        return std::nullopt;
    }
    return authority.substr(colon + 1);
}

} // namespace

int redirectPort(std::string_view uri)
{
    const auto text = portText(uri);
    if (!text) {
        return 0;
    }
    int port = 0;
    for (char c : *text) {
        if (c < '0' || c > '9' || port > 65535) {
            return 0;
        }
        port = port * 10 + (c - '0');
    }
    return port > 65535 ? 0 : port;
}

std::string redirectWithPort(std::string_view uri, int port)
{
    if (portText(uri)) {
        return std::string(uri);
    }
    const auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(uri);
    }
    const auto pathStart = uri.find('/', scheme + 3);
    const auto at = pathStart == std::string_view::npos ? uri.size() : pathStart;
    return std::string(uri.substr(0, at)) + ":" + std::to_string(port) + std::string(uri.substr(at));
}

bool listenerShutdownPending()
{
    return shutdownsPending.load() > 0;
}

bool listenerActive()
{
    std::lock_guard lock(mu);
    return active;
}

void stopCallbackListener()
{
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(lastMu);
        listener = std::move(last());
    }
    {
        std::lock_guard lock(mu);
        active = false;
    }
    if (listener) {
        listener->shutdown();
    }
}

} // namespace yantu::oauth
