#pragma once
// The stock Cyrus IMAP, Courier-IMAP and GNU imap4d that scripts/test-hosting-server
// starts (CTest fixtures "cyrus", "courier", "imap4d"): their connection values,
// and what they hold, read with Python's IMAP client (tests/support/imap_peek.py).
//
//   class OnCyrus : public yantu::test::HostingTest {
//   protected:
//       OnCyrus() : HostingTest("cyrus") {}
//   };
//
// HostingTest::SetUp skips the test, with the reason, when the server cannot run.
#include "core/error.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yantu::test {

// A message as the server holds it: its bytes and its INTERNALDATE.
struct StoredMessage {
    std::string bytes;
    std::int64_t internalDate; // seconds since 1970 UTC
};

struct HostingServer {
    std::string kind; // "cyrus", "courier", "courier-nonamespace" or "imap4d"
    std::string host;
    std::string port;
    std::string user;
    std::string password;

    // Reads $YANTU_TEST_DIR/KIND/env; the error says why the server cannot be used.
    static Result<HostingServer> load(const std::string& kind);

    // The stored bytes of every message of a mailbox (the server's name), in UID order.
    Result<std::vector<std::string>> fetchMessages(const std::string& serverMailbox) const;
    // The same with each message's INTERNALDATE.
    Result<std::vector<StoredMessage>> fetchDatedMessages(const std::string& serverMailbox) const;
    // Waits (up to two minutes) until a mailbox holds at least n messages; how many it holds then.
    Result<std::size_t> waitForMessages(const std::string& serverMailbox, std::size_t n) const;
};

class HostingTest : public ::testing::Test {
protected:
    explicit HostingTest(std::string kind) : m_kind(std::move(kind)) {}
    void SetUp() override;
    const HostingServer& server() const { return *m_server; }
    // A folder name unique to this test and this run (ASCII, no "." or "/").
    const std::string& prefix();

private:
    std::string m_kind;
    std::optional<HostingServer> m_server;
    std::string m_prefix;
};

} // namespace yantu::test
