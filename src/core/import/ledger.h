#pragma once
// Exactly once, for the import: what each mailbox held before the run and what
// the run stored there, by fingerprint (see mail/fingerprint.h). A message the
// mailbox holds already is skipped; one whose APPEND was cut off by a broken
// connection is counted on the new connection before it is sent again.
// Messages of the archive that share a fingerprint (a Message-ID used twice)
// are told apart by their body too; identical copies stay copies.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/imap/client.h"
#include "core/message.h"

namespace yantu {

class MailboxLedger final : public imap::AppendLedger {
public:
    // The plain fingerprints more than one message of the archive has.
    void setShared(std::unordered_set<std::string> shared) { m_shared = std::move(shared); }
    // A killed run may have left the server storing what it sent: the first
    // read waits until the server is done (see Client::awaitQuiet).
    void settleBeforeFirstRead() { m_settleFirst = true; }
    // Reads what the mailbox holds, one fingerprint per stored message in a
    // single streamed FETCH (and the bodies of the messages whose fingerprint
    // is shared), before the run's first APPEND into it; once per mailbox (the
    // server's name for it).
    Result<void> read(imap::Client& client, const std::string& mailbox);
    // Whether the mailbox held this message before the run, in a copy not yet
    // matched to an earlier message of the archive; a match takes that copy, so
    // two identical messages in the archive match two copies, never one. False
    // for a mailbox not read.
    bool alreadyThere(const std::string& mailbox, const MessageReader& message);
    // Drops what was read of the mailbox, so the next read counts it anew.
    void forget(const std::string& mailbox) { m_books.erase(mailbox); }

    // How many messages the mailbox should hold now: those there before the
    // run and those the server accepted from it; nothing for a mailbox not read.
    std::optional<std::int64_t> expected(const std::string& mailbox) const;

    bool knows(const std::string& mailbox) const override;
    void stored(const std::string& mailbox, const MessageReader& message) override;
    Result<std::vector<bool>> storedBeforeBreak(imap::Connection& connection, const std::string& mailbox,
                                                const std::vector<const MessageReader*>& messages) override;

private:
    struct Book {
        std::unordered_map<std::string, int> before;    // copies there before the run
        std::unordered_map<std::string, int> unmatched; // of those, copies no message of the archive took yet
        std::unordered_map<std::string, int> confirmed; // copies the run stored
    };
    Book* bookOf(const std::string& mailbox);
    // The message's fingerprint, with its body's digest when the plain one is shared.
    std::string keyOf(const MessageReader& message) const;
    // The copies of each of the messages' keys (keyOf) in the mailbox open on connection.
    Result<std::unordered_map<std::string, int>> copiesOnServer(imap::Connection& connection,
                                                                const std::vector<const MessageReader*>& messages) const;
    std::map<std::string, Book> m_books;
    std::unordered_set<std::string> m_shared;
    bool m_settleFirst = false;
};

} // namespace yantu
