#pragma once
// What the session tests share: an environment that records waits, trace and
// diagnostics instead of sleeping or printing, and the usual script openings.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/imap/client.h"
#include "support/fake_imap_server.h"

namespace yantu::imap::testing {

using Script = test::ScriptedImapServer::Script;

struct Harness {
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::system_clock::time_point clock{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                                std::chrono::hours{9}};
    std::chrono::seconds clockStep{0}; // how far the clock moves at each reading
    std::uint32_t jitter = 0;
    std::string trace;
    std::vector<std::string> diagnostics;

    Environment env()
    {
        Environment e;
        e.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        e.now = [this] {
            auto t = clock;
            clock += clockStep;
            return t;
        };
        e.random = [this](std::uint32_t bound) { return std::min(jitter, bound - 1); };
        e.trace = [this](std::string_view s) { trace.append(s); };
        e.diagnostics = [this](std::string_view s) { diagnostics.emplace_back(s); };
        return e;
    }
};

inline std::string greeting(const std::string& caps = "IMAP4rev1")
{
    return "* OK [CAPABILITY " + caps + "] ready\r\n";
}

// Greeting and a successful LOGIN of user / secret.
inline Script loggedIn(const std::string& caps = "IMAP4rev1")
{
    return Script()
        .send(greeting(caps))
        .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
        .send("<TAG> OK [CAPABILITY IMAP4rev1] Logged in\r\n");
}

inline Result<std::unique_ptr<Client>> connect(test::ScriptedImapServer& server, Harness& h,
                                               AuthMode mode = AuthModePlain, std::string user = "user",
                                               std::string password = "secret")
{
    return New("127.0.0.1", std::to_string(server.port()), std::move(user), std::move(password), mode, h.env());
}

} // namespace yantu::imap::testing
