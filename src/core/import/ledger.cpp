#include "core/import/ledger.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/imap/wire.h"
#include "core/log.h"
#include "core/mail/fingerprint.h"

namespace yantu {

namespace {

std::string uidSet(const std::vector<std::uint32_t>& uids)
{
    std::string set;
    for (auto uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
    return set;
}

// The fingerprint with the body of a message as a server returns it.
std::string serverKey(const imap::Connection::FetchedHeader& m)
{
    mail::BodyDigest digest(false);
    digest.feed(m.text.value_or(std::string_view()));
    return mail::fingerprintWithBody(m.header, digest.value());
}

} // namespace

MailboxLedger::Book* MailboxLedger::bookOf(const std::string& mailbox)
{
    auto it = m_books.find(mailbox);
    return it == m_books.end() ? nullptr : &it->second;
}

bool MailboxLedger::knows(const std::string& mailbox) const { return m_books.contains(mailbox); }

std::string MailboxLedger::keyOf(const MessageReader& message) const
{
    std::string plain = mail::fingerprint(message.bytes());
    if (!m_shared.contains(plain)) return plain;
    mail::BodyDigest digest(true);
    (void)message.forEachPiece([&](std::string_view piece) -> Result<void> {
        digest.feed(piece);
        return {};
    });
    return mail::fingerprintWithBody(message.bytes(), digest.value());
}

Result<void> MailboxLedger::read(imap::Client& client, const std::string& mailbox)
{
    if (knows(mailbox)) return {};
    if (m_settleFirst) {
        if (auto quiet = client.awaitQuiet({mailbox}); !quiet) return quiet;
        m_settleFirst = false;
    }
    const auto started = std::chrono::steady_clock::now();
    Book book;
    // Messages whose plain fingerprint the archive shares: their bodies are read in a second FETCH.
    std::vector<std::uint32_t> deeper;
    auto read = client.readHeaders(
        mailbox, mail::kFingerprintFields,
        [&] {
            book.before.clear();
            deeper.clear();
        },
        [&](const imap::Connection::FetchedHeader& m) {
            std::string plain = mail::fingerprint(m.header);
            if (m_shared.contains(plain))
                deeper.push_back(m.uid);
            else
                ++book.before[plain];
        });
    if (!read) return read;
    if (!deeper.empty()) {
        std::unordered_map<std::string, int> deep;
        read = client.readHeaders(
            mailbox, mail::kFingerprintFields, [&] { deep.clear(); },
            [&](const imap::Connection::FetchedHeader& m) { ++deep[serverKey(m)]; }, uidSet(deeper), true);
        if (!read) return read;
        for (auto& [key, copies] : deep) book.before[key] += copies;
    }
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
    auto it = book->unmatched.find(keyOf(message));
    if (it == book->unmatched.end() || it->second == 0) return false;
    --it->second;
    return true;
}

void MailboxLedger::stored(const std::string& mailbox, const MessageReader& message)
{
    if (Book* book = bookOf(mailbox)) ++book->confirmed[keyOf(message)];
}

Result<int> MailboxLedger::copiesOnServer(imap::Connection& connection, const MessageReader& message) const
{
    const std::string plain = mail::fingerprint(message.bytes());
    // The messages with the same plain fingerprint: a Message-ID narrows the
    // search to its candidates; without one every message's fields are read.
    std::vector<std::uint32_t> candidates;
    auto same = [&](const imap::Connection::FetchedHeader& m) {
        if (mail::fingerprint(m.header) == plain) candidates.push_back(m.uid);
    };
    std::optional<std::string> id;
    if (plain.starts_with("id ")) id = plain.substr(3);
    if (id && imap::isQuotable(*id)) {
        auto uids = connection.searchHeader("Message-ID", *id);
        if (!uids) return std::unexpected(uids.error());
        if (uids->empty()) return 0;
        if (auto fetched = connection.fetchHeaders(uidSet(*uids), mail::kFingerprintFields, same); !fetched)
            return std::unexpected(fetched.error());
    } else {
        if (connection.exists() == 0) return 0;
        if (auto fetched = connection.fetchHeaders("1:*", mail::kFingerprintFields, same); !fetched)
            return std::unexpected(fetched.error());
    }
    if (!m_shared.contains(plain) || candidates.empty()) return static_cast<int>(candidates.size());
    // Told apart by their bodies.
    const std::string key = keyOf(message);
    int copies = 0;
    auto count = [&](const imap::Connection::FetchedHeader& m) {
        if (serverKey(m) == key) ++copies;
    };
    if (auto fetched = connection.fetchHeaders(uidSet(candidates), mail::kFingerprintFields, count, true); !fetched)
        return std::unexpected(fetched.error());
    return copies;
}

Result<bool> MailboxLedger::storedBeforeBreak(imap::Connection& connection, const std::string& mailbox,
                                              const MessageReader& message)
{
    Book* book = bookOf(mailbox);
    if (!book) return false;
    const std::string key = keyOf(message);
    auto copies = copiesOnServer(connection, message);
    if (!copies) return std::unexpected(copies.error());
    // More copies than were there before and than the run has stored: this one got in.
    if (*copies <= book->before[key] + book->confirmed[key]) return false;
    ++book->confirmed[key];
    return true;
}

} // namespace yantu
