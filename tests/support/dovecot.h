#pragma once
// Access to the private Dovecot that scripts/test-server starts (CTest fixture
// "dovecot"): its connection values, and checks of what the server holds made
// with doveadm and the Maildir files, never with our own IMAP client.
//
//   class MySuite : public yantu::test::DovecotTest {};
//   TEST_F(MySuite, Append_Dovecot) {
//       const auto box = mailbox("Été");               // unique to this test
//       ... import into box with dovecot().user / dovecot().password ...
//       auto msgs = dovecot().fetchMessages(dovecot().user, box);
//       ASSERT_TRUE(msgs) << msgs.error().message();
//   }
//
// DovecotTest::SetUp skips the test, with the reason, when the server is not running.
#include "core/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace yantu::test {

// The values of test-env/dovecot/env (see scripts/test-server for each key).
struct DovecotServer {
    std::string host;
    std::string port;
    std::string user;
    std::string password;
    std::string quotaUser;
    std::string quotaPassword;
    std::size_t quotaLimit = 0; // largest message the quota user may store, in bytes
    std::string nocreateUser;   // CREATE is refused for this user
    std::string nocreatePassword;
    std::string quotedUser;     // password with a space, a double quote and a backslash
    std::string quotedPassword;
    std::string utf8User;       // password with non-ASCII letters
    std::string utf8Password;
    std::string dottedUser;     // separator "." and personal prefix "INBOX." (doveadm names too)
    std::string dottedPassword;
    std::filesystem::path tokensFile;
    std::string introspectUrl;
    std::filesystem::path conf;
    std::filesystem::path log;
    std::filesystem::path mailRoot;
    std::filesystem::path caFile;
    std::filesystem::path untrustedCert;
    std::map<std::string, std::string> vars; // every key of the env file

    // Reads $YANTU_TEST_DIR/dovecot/env (or the file YANTU_DOVECOT_ENV names) and
    // checks that the server answers; the error says why it cannot be used.
    static Result<DovecotServer> load();

    // Mailbox names as doveadm lists them (UTF-8, "/" between levels), sorted.
    Result<std::vector<std::string>> listMailboxes(const std::string& forUser) const;
    // The stored bytes of every message of a mailbox, in UID order.
    Result<std::vector<std::string>> fetchMessages(const std::string& forUser, const std::string& mailbox) const;
    // The internal date (INTERNALDATE) of every message of a mailbox, in seconds
    // since 1970, in UID order.
    Result<std::vector<long long>> receivedDates(const std::string& forUser, const std::string& mailbox) const;
    // The flags of every message of a mailbox (IMAP FETCH FLAGS) but \Recent,
    // each message's sorted, in UID order.
    Result<std::vector<std::vector<std::string>>> messageFlags(const std::string& forUser,
                                                               const std::string& mailbox) const;
    // Stores a message with doveadm save, creating the mailbox if needed.
    Result<void> saveMessage(const std::string& forUser, const std::string& mailbox, const std::string& bytes) const;
    // Deletes a mailbox with its messages and children; a missing one is no error.
    Result<void> deleteMailbox(const std::string& forUser, const std::string& mailbox) const;
    // Back to an empty INBOX and no other mailbox.
    Result<void> resetUser(const std::string& forUser) const;
    // Makes the token endpoint accept token as forUser (empty forUser revokes it),
    // until expires when given.
    Result<void> grantToken(const std::string& token, const std::string& forUser,
                            std::optional<std::chrono::system_clock::time_point> expires = std::nullopt) const;
};

// Runs a program (no shell) with input on its standard input and returns its
// standard output; fails with its standard error when it exits non-zero.
Result<std::string> runProgram(const std::vector<std::string>& argv, const std::string& input = {});

// A GoogleTest fixture for Dovecot-backed tests.
class DovecotTest : public ::testing::Test {
protected:
    void SetUp() override;
    const DovecotServer& dovecot() const { return *m_server; }
    // A mailbox name unique to this test and this run: "<prefix>/<leaf>" where the
    // prefix holds the test's name; every mailbox under the prefix is deleted in TearDown.
    std::string mailbox(const std::string& leaf = "box");
    // Just the unique prefix, for code that makes its own names under it.
    const std::string& prefix();
    void TearDown() override;

private:
    std::optional<DovecotServer> m_server;
    std::string m_prefix;
};

} // namespace yantu::test
