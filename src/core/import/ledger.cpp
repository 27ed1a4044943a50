#include "core/import/ledger.h"

#include <chrono>
#include <optional>

#include "core/imap/wire.h"
#include "core/log.h"
#include "core/mail/fingerprint.h"

namespace yantu {

namespace {

// The copies of a message (by fingerprint) in the mailbox selected on connection.
Result<int> copiesOnServer(imap::Connection& connection, const std::string& fingerprint)
{
    int copies = 0;
    auto count = [&](const imap::Connection::FetchedHeader& m) {
        if (mail::fingerprint(m.header) == fingerprint) ++copies;
    };
    // A Message-ID narrows the search to its candidates; without one every
    // message's fingerprint is read again.
    std::optional<std::string> id;
    if (fingerprint.starts_with("id ")) id = fingerprint.substr(3);
    if (id && imap::isQuotable(*id)) {
        auto uids = connection.searchHeader("Message-ID", *id);
        if (!uids) return std::unexpected(uids.error());
        if (uids->empty()) return 0;
        std::string set;
        for (auto uid : *uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
        if (auto fetched = connection.fetchHeaders(set, mail::kFingerprintFields, count); !fetched)
            return std::unexpected(fetched.error());
        return copies;
    }
    if (connection.exists() == 0) return 0;
    if (auto fetched = connection.fetchHeaders("1:*", mail::kFingerprintFields, count); !fetched)
        return std::unexpected(fetched.error());
    return copies;
}

} // namespace

MailboxLedger::Book* MailboxLedger::bookOf(const std::string& mailbox)
{
    auto it = m_books.find(mailbox);
    return it == m_books.end() ? nullptr : &it->second;
}

bool MailboxLedger::knows(const std::string& mailbox) const { return m_books.contains(mailbox); }

Result<void> MailboxLedger::read(imap::Client& client, const std::string& mailbox)
{
    if (knows(mailbox)) return {};
    const auto started = std::chrono::steady_clock::now();
    Book book;
    auto read = client.readHeaders(
        mailbox, mail::kFingerprintFields, [&] { book.before.clear(); },
        [&](const imap::Connection::FetchedHeader& m) { ++book.before[mail::fingerprint(m.header)]; });
    if (!read) return read;
    if (logLevel() == LogLevel::Debug) {
        std::size_t n = 0;
        for (const auto& [fingerprint, copies] : book.before) n += static_cast<std::size_t>(copies);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        logDebug("Read " + std::to_string(n) + " fingerprints of \"" + mailbox + "\" in " +
                 std::to_string(static_cast<double>(ms.count()) / 1000.0) + " s");
    }
    book.unmatched = book.before;
    m_books.emplace(mailbox, std::move(book));
    return {};
}

bool MailboxLedger::alreadyThere(const std::string& mailbox, const MessageReader& message)
{
    Book* book = bookOf(mailbox);
    if (!book) return false;
    auto it = book->unmatched.find(mail::fingerprint(message.bytes()));
    if (it == book->unmatched.end() || it->second == 0) return false;
    --it->second;
    return true;
}

void MailboxLedger::stored(const std::string& mailbox, const MessageReader& message)
{
    if (Book* book = bookOf(mailbox)) ++book->confirmed[mail::fingerprint(message.bytes())];
}

Result<bool> MailboxLedger::storedBeforeBreak(imap::Connection& connection, const std::string& mailbox,
                                              const MessageReader& message)
{
    Book* book = bookOf(mailbox);
    if (!book) return false;
    const std::string fingerprint = mail::fingerprint(message.bytes());
    auto copies = copiesOnServer(connection, fingerprint);
    if (!copies) return std::unexpected(copies.error());
    // More copies than were there before and than the run has stored: this one got in.
    if (*copies <= book->before[fingerprint] + book->confirmed[fingerprint]) return false;
    ++book->confirmed[fingerprint];
    return true;
}

} // namespace yantu
