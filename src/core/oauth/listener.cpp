#include "core/oauth/listener.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
    Listener(RedirectCallback cb, std::uint64_t generation) : m_cb(std::move(cb)), m_generation(generation) {}

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds 127.0.0.1 and, where the system has IPv6, ::1. Only bound servers are kept.
    Result<void> bind()
    {
        auto v4 = makeServer();
        if (!v4->bind_to_port("127.0.0.1", callbackPort)) {
            return bindError("127.0.0.1");
        }
        m_v4 = std::move(v4);
        auto v6 = makeServer();
        if (v6->bind_to_port("::1", callbackPort)) {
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
        return Error("cannot listen on " + host + ":" + std::to_string(callbackPort) + ": " +
                     platform::lastSocketErrorText());
    }

    std::unexpected<Error> bindError(const std::string& host) { return std::unexpected(bindErrorValue(host)); }

    void serveOne(httplib::Server& srv)
    {
        bool ok = srv.listen_after_bind();
        m_ended[&srv == m_v6.get()] = true;
        if (!ok && !m_closed.load()) {
            logInfo("Server error: accepting connections on port " + std::to_string(callbackPort) + " failed");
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

void startCallbackListener(RedirectCallback cb, ListenErrorCallback onListenError)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu);
        if (active) {
            return;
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
    auto listener = std::make_shared<Listener>(std::move(cb), generation);
    if (auto bound = listener->bind(); !bound) {
        listener->abandon();
        logInfo("Server error: " + bound.error().message());
        {
            std::lock_guard lock(mu);
            active = false;
        }
        if (onListenError) {
            onListenError(Error::wrap("Cannot receive the sign-in answer from the browser: ", bound.error()));
        }
        return;
    }
    listener->serve();
    std::lock_guard lock(lastMu);
    last() = std::move(listener);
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
