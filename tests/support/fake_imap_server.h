#pragma once
// A scripted IMAP server over TLS on 127.0.0.1 (port 0), for tests that check
// every byte a client sends and answer with exact responses, including the
// failure paths (BYE, refused continuations, a cut in the middle of a literal).
//
//   ScriptedImapServer server;
//   server.addConnection(ScriptedImapServer::Script()
//       .send("* OK [CAPABILITY IMAP4rev1] ready\r\n")
//       .expect("<TAG> LOGIN \"user\" \"secret\"\r\n")
//       .send("<TAG> OK done\r\n"));
//   server.start();
//   ... connect a client to 127.0.0.1:server.port(), run it, drop it ...
//   EXPECT_THAT(server.finish(), IsEmpty());
//
// In expect(), "<TAG>" stands for a six-character base64url tag (remembered, and
// put in place of "<TAG>" by the following send()s; "<TAG-1>" is the one before
// it, and so on, for answers to pipelined commands) and "<DATE>" for a 26-byte
// IMAP date-time. Connections are served one after the other, each with the next
// script. A script that does not end with close() waits for the client to hang
// up and reports any byte it sends after the script's end.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace yantu::test {

class ScriptedImapServer {
public:
    class Script {
    public:
        Script& send(std::string text);
        Script& expect(std::string pattern);
        // Reads n bytes whatever they are, then hangs up without a TLS goodbye.
        Script& readThenClose(std::size_t n);
        // Hangs up at once without a TLS goodbye.
        Script& close();
        // The client must refuse the TLS handshake (an untrusted certificate).
        Script& expectHandshakeFailure();
        // Runs fn on the server's thread at this point: what a test does once
        // the client has got that far (a cancel while it waits for the answer).
        Script& call(std::function<void()> fn);
        // The steps of another script, after these.
        Script& then(const Script& more);

    private:
        friend class ScriptedImapServer;
        enum class Kind { Send, Expect, ReadThenClose, Close, HandshakeFailure, Call };
        struct Step {
            Kind kind;
            std::string text;
            std::size_t count = 0;
            std::function<void()> fn{};
        };
        std::vector<Step> m_steps;
    };

    struct Options {
        // Default: server.pem / server.key of the test CA in YANTU_TEST_CA_DIR.
        std::string certFile;
        std::string keyFile;
        // How long one read, write or accept may wait before the script fails.
        std::chrono::milliseconds timeout{5000};
    };

    ScriptedImapServer();
    explicit ScriptedImapServer(Options options);
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    void addConnection(Script script);
    void start();
    unsigned short port() const;

    // Waits until every script has run; returns every mismatch found.
    std::vector<std::string> finish();
    // What was captured for "<DATE>" and "<TAG>", in order, over all connections.
    std::vector<std::string> dates() const;
    std::vector<std::string> tags() const;
    // Every byte received on connection i.
    std::string received(std::size_t i) const;
    std::size_t connectionsServed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace yantu::test
