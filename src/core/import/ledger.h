#pragma once
// Exactly once, for the import: what each mailbox held before the run and what
// the run stored there, by fingerprint (see mail/fingerprint.h). A message the
// mailbox holds already is skipped; one whose APPEND was cut off by a broken
// connection is counted on the new connection before it is sent again.
#include <map>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/imap/client.h"
#include "core/message.h"

namespace yantu {

class MailboxLedger final : public imap::AppendLedger {
public:
    // Reads what the mailbox holds, one fingerprint per stored message in a
    // single streamed FETCH, before the run's first APPEND into it; once per
    // mailbox (the server's name for it).
    Result<void> read(imap::Client& client, const std::string& mailbox);
    // Whether the mailbox held this message before the run, in a copy not yet
    // matched to an earlier message of the archive; a match takes that copy, so
    // two identical messages in the archive match two copies, never one. False
    // for a mailbox not read.
    bool alreadyThere(const std::string& mailbox, const MessageReader& message);

    bool knows(const std::string& mailbox) const override;
    void stored(const std::string& mailbox, const MessageReader& message) override;
    Result<bool> storedBeforeBreak(imap::Connection& connection, const std::string& mailbox,
                                   const MessageReader& message) override;

private:
    struct Book {
        std::unordered_map<std::string, int> before;    // copies there before the run
        std::unordered_map<std::string, int> unmatched; // of those, copies no message of the archive took yet
        std::unordered_map<std::string, int> confirmed; // copies the run stored
    };
    Book* bookOf(const std::string& mailbox);
    std::map<std::string, Book> m_books;
};

} // namespace yantu
