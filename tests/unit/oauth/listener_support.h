#pragma once
// Helpers for the loopback listener's tests, each on a port of its own: waiting
// for the listener's own shutdown, and a scripted browser that follows the
// consent page's redirect to the listener the way a real one does.
#include <httplib.h>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/oauth/form.h"
#include "core/oauth/listener.h"
#include "unit/oauth/mock_provider.h"

namespace yantu::test {

// The listener clears its flag on a thread of its own once the answer is on its way.
inline bool waitListenerIdle(std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (oauth::listenerActive()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline httplib::Result getCallback(const std::string& host, const std::string& pathAndQuery, int port)
{
    httplib::Client c(host, port);
    c.set_read_timeout(10, 0);
    // Send the query as written, as a browser does with an already encoded URL.
    c.set_url_encode(false);
    return c.Get(pathAndQuery);
}

// The port of the listener a consent page's address sends the browser back to
// (its redirect_uri), or 0.
inline int listenerPortIn(const std::string& consentUrl)
{
    const auto q = consentUrl.find('?');
    if (q == std::string::npos) return 0;
    return oauth::redirectPort(oauth::firstValue(oauth::parseQuery(consentUrl.substr(q + 1)), "redirect_uri"));
}

// Another program holding a port (0: a free one) the listener is then asked
// for. It sets SO_REUSEPORT as well, the option that would let a careless
// listener share the port with it.
class PortSquatter {
public:
    explicit PortSquatter(const std::string& host, int port = 0)
    {
        m_server.set_socket_options([](socket_t sock) {
            int yes = 1;
            const auto* on = reinterpret_cast<const char*>(&yes); // Winsock takes a char pointer
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, on, sizeof yes);
#ifdef SO_REUSEPORT
            setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, on, sizeof yes);
#endif
        });
        if (port == 0) {
            m_port = m_server.bind_to_any_port(host);
            m_bound = m_port > 0;
        } else {
            m_bound = m_server.bind_to_port(host, port);
            m_port = m_bound ? port : 0;
        }
        if (m_bound) {
            m_thread = std::thread([this] { m_server.listen_after_bind(); });
            while (!m_server.is_running()) {
                std::this_thread::yield();
            }
        }
    }
    ~PortSquatter() { release(); }
    PortSquatter(const PortSquatter&) = delete;
    PortSquatter& operator=(const PortSquatter&) = delete;

    bool bound() const { return m_bound; }
    int port() const { return m_port; }
    void release()
    {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

private:
    httplib::Server m_server;
    bool m_bound = false;
    int m_port = 0;
    std::thread m_thread;
};

struct BrowserVisit {
    std::string callbackUrl; // where the consent page sent the browser
    int status = 0;
    std::string body;
    std::string contentType;
};

// Loads the consent page (trusting the test CA), then follows its redirect to
// the loopback listener; returns what the browser ends up showing.
inline BrowserVisit visitConsentPage(const std::string& url)
{
    BrowserVisit v;
    auto schemeEnd = url.find("://");
    auto pathStart = url.find('/', schemeEnd + 3);
    std::string origin = url.substr(0, pathStart);
#ifdef __MINGW32__
    // cpp-httplib built with MinGW never compares an IP address with the
    // certificate's IP entries (that check is compiled out there), so a page on
    // 127.0.0.1 always fails verification: ask for it by the name the test
    // certificate carries, connecting to the same address.
    const std::string ip = "://127.0.0.1:";
    if (auto at = origin.find(ip); at != std::string::npos) {
        origin.replace(at, ip.size(), "://localhost:");
    }
#endif
    httplib::Client provider(origin);
#ifdef __MINGW32__
    provider.set_hostname_addr_map({{"localhost", "127.0.0.1"}});
#endif
    provider.set_ca_cert_path((testCaDir() / "ca.pem").string().c_str());
    provider.enable_server_certificate_verification(true);
    auto page = provider.Get(url.substr(pathStart));
    if (!page || page->status != 302) {
        return v;
    }
    v.callbackUrl = page->get_header_value("Location");
    // Whatever loopback port the redirect names, as a browser would.
    const int port = oauth::redirectPort(v.callbackUrl);
    const std::string prefix = "http://localhost:" + std::to_string(port);
    if (port == 0 || !v.callbackUrl.starts_with(prefix)) {
        return v;
    }
    auto res = getCallback("localhost", v.callbackUrl.substr(prefix.size()), port);
    if (res) {
        v.status = res->status;
        v.body = res->body;
        v.contentType = res->get_header_value("Content-Type");
    }
    return v;
}

} // namespace yantu::test
