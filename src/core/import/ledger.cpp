/*
 * Counts messages by fingerprint so that a run can skip what a mailbox already holds and can tell
 * which cut-off messages arrived. read() fills a mailbox's book; alreadyThere() then uses up the
 * copies found there, stored() adds accepted ones, and storedBeforeBreak() compares a new count on
 * the server with the sum of both. A fingerprint in m_shared gives way on either side to one that
 * takes in the body, so that set must be complete before the first read() and stay unchanged: the
 * books' keys depend on it.
 */
#include "core/import/ledger.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/imap/wire.h"
#include "core/log.h"
#include "core/mail/fingerprint.h"

namespace yantu {

namespace {

// UIDs 4, 7 and 9 give "4,7,9"; an empty list gives an empty string, which is no valid set, so
// callers check for that first.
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

std::optional<std::int64_t> MailboxLedger::expected(const std::string& mailbox) const
{
    auto it = m_books.find(mailbox);
    if (it == m_books.end()) return std::nullopt;
    std::int64_t n = 0;
    for (const auto& [key, copies] : it->second.before) n += copies;
    for (const auto& [key, copies] : it->second.confirmed) n += copies;
    return n;
}

std::string MailboxLedger::keyOf(const MessageReader& message) const
{
    std::string plain = mail::fingerprint(message.bytes());
    // The body is digested only for a shared fingerprint; the key then has to equal what
    // serverKey() makes of the stored copy, or the message would count as absent.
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
        // Cleared only after a successful wait, so a read that failed here waits again when
        // repeated.
        m_settleFirst = false;
    }
    const auto started = std::chrono::steady_clock::now();
    Book book;
    // Messages whose plain fingerprint the archive shares: their bodies are read in a second FETCH.
    std::vector<std::uint32_t> deeper;
    auto read = client.readHeaders(
        mailbox, mail::kFingerprintFields,
        [&] {
            // Headers handed over before a restart must not be counted twice, so both collections
            // begin again from nothing.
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
        // Counted apart from book.before because a restart clears only this map; the plain counts
        // of the first FETCH have to survive it.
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
    // before stays the baseline for storedBeforeBreak(), while alreadyThere() counts unmatched
    // down. The book is kept only now, with the fetches done, so a failed read leaves the mailbox
    // unknown and can be repeated.
    book.unmatched = book.before;
    m_books.emplace(mailbox, std::move(book));
    return {};
}

bool MailboxLedger::alreadyThere(const std::string& mailbox, const MessageReader& message)
{
    Book* book = bookOf(mailbox);
    if (!book) return false;
    // With two copies there before the run, three identical messages get true, true, false: the
    // third must still be sent.
    auto it = book->unmatched.find(keyOf(message));
    if (it == book->unmatched.end() || it->second == 0) return false;
    --it->second;
    return true;
}

void MailboxLedger::stored(const std::string& mailbox, const MessageReader& message)
{
    if (Book* book = bookOf(mailbox)) ++book->confirmed[keyOf(message)];
}

Result<std::unordered_map<std::string, int>>
MailboxLedger::copiesOnServer(imap::Connection& connection, const std::vector<const MessageReader*>& messages) const
{
    std::unordered_map<std::string, int> copies;
    std::unordered_set<std::string> plains;
    std::vector<std::string> ids; // to search for
    bool everyOne = false;        // a message without a usable Message-ID: every message's fields are read
    for (const MessageReader* m : messages) {
        std::string plain = mail::fingerprint(m->bytes());
        // The ID follows the three characters "id "; one that cannot go as a quoted string is not
        // searched for, and the whole mailbox is read instead.
        if (plain.starts_with("id ") && imap::isQuotable(plain.substr(3))) {
            if (!plains.contains(plain)) ids.push_back(plain.substr(3));
        } else {
            everyOne = true;
        }
        plains.insert(std::move(plain));
    }
    // The stored messages with one of those plain fingerprints: Message-IDs
    // narrow the search to their candidates, all in one SEARCH.
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> deeper; // shared: told apart by their bodies
    auto same = [&](const imap::Connection::FetchedHeader& m) {
        // SEARCH HEADER matches substrings, so a hit can be another message; its fingerprint is
        // computed and compared in full.
        std::string plain = mail::fingerprint(m.header);
        if (!plains.contains(plain)) return;
        if (m_shared.contains(plain))
            deeper.push_back(m.uid);
        else
            ++copies[plain];
    };
    if (everyOne) {
        // "1:*" has no message to name in an empty mailbox, so the FETCH is left out and the
        // counts stay empty.
        if (connection.exists() > 0)
            if (auto fetched = connection.fetchHeaders("1:*", mail::kFingerprintFields, same); !fetched)
                return std::unexpected(fetched.error());
    } else if (!ids.empty()) {
        auto uids = connection.searchHeader("Message-ID", ids);
        if (!uids) return std::unexpected(uids.error());
        if (!uids->empty())
            if (auto fetched = connection.fetchHeaders(uidSet(*uids), mail::kFingerprintFields, same); !fetched)
                return std::unexpected(fetched.error());
    }
    if (!deeper.empty()) {
        auto count = [&](const imap::Connection::FetchedHeader& m) { ++copies[serverKey(m)]; };
        if (auto fetched = connection.fetchHeaders(uidSet(deeper), mail::kFingerprintFields, count, true); !fetched)
            return std::unexpected(fetched.error());
    }
    return copies;
}

Result<std::vector<bool>> MailboxLedger::storedBeforeBreak(imap::Connection& connection, const std::string& mailbox,
                                                           const std::vector<const MessageReader*>& messages)
{
    std::vector<bool> stored(messages.size(), false);
    Book* book = bookOf(mailbox);
    if (!book || messages.empty()) return stored;
    auto copies = copiesOnServer(connection, messages);
    if (!copies) return std::unexpected(copies.error());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string key = keyOf(*messages[i]);
        // More copies than were there before and than the run has stored: this one got in.
        if ((*copies)[key] <= book->before[key] + book->confirmed[key]) continue;
        // Raising confirmed moves the bar for the next identical message: with 1 before, 2
        // confirmed and 4 on the server, the first of two counts as stored (4 is more than 3) and
        // the second does not (4 is not more than 4).
        ++book->confirmed[key];
        stored[i] = true;
    }
    return stored;
}

} // namespace yantu
