#include "core/imap/client.h"
#include <algorithm>
#include "core/imap/datetime.h"
#include "core/imap/error.h"
#include "core/imap/keywords.h"
#include "core/imap/tls_stream.h"
#include "core/imap/wire.h"
#include "core/log.h"

namespace yantu::imap {

Result<void> Client::doOperation(const std::function<Result<void>()>& operation)
{
    return retry(operation, std::nullopt);
}

void Client::noteProgress()
{
    m_waitedWithoutProgress = std::chrono::milliseconds(0);
    m_lastProgress = std::chrono::steady_clock::now();
}

std::chrono::milliseconds Client::withoutProgress() const
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_lastProgress);
    // The waits count even where they are not real (a test's clock).
    return std::max(elapsed, m_waitedWithoutProgress);
}

std::chrono::milliseconds Client::backoff(int step, const Error& why)
{
    auto wait = std::chrono::milliseconds(1000LL << step) + std::chrono::milliseconds(m_env.random(500));
    // A throttling server names the wait it wants; never less than that.
    if (auto asked = suggestedWait(&why); asked && *asked > wait) wait = *asked;
    return wait;
}

bool Client::waitBeforeRetry(const Error& why, std::chrono::milliseconds wait, bool reconnecting)
{
    if (withoutProgress() + wait > kGiveUpAfter) {
        logInfo("The server has taken nothing for " + formatWait(withoutProgress()) + ": no more tries");
        return false;
    }
    RetryWait notice{why, wait, std::nullopt, reconnecting};
    if (why.suggestedWait() && *why.suggestedWait() > kMaxSuggestedWait) notice.asked = why.suggestedWait();
    if (m_env.waiting) m_env.waiting(notice);
    m_env.sleep(wait);
    m_waitedWithoutProgress += wait;
    return !cancelled();
}

Result<void> Client::reconnect()
{
    for (int step = 0;; ++step) {
        auto reconnected = initializeImapClient();
        if (reconnected) return {};
        Error e = reconnected.error();
        // Whatever was to be sent was not: the run tells it apart from a refusal by this scope.
        e.setScope(ErrorScope::Connection);
        if (cancelled()) e.setKind(ErrorKind::Cancelled);
        // A refused sign-in or a cancel: waiting changes nothing.
        if (!isConnectionResetError(&e) || step + 1 >= maxRetries) return fail(std::move(e));
        const auto wait = backoff(step, e);
        logInfo("Connection lost (" + e.message() + "): next try in " + formatWait(wait) + "...");
        if (!waitBeforeRetry(e, wait, true)) return fail(std::move(e));
    }
}

Result<void> Client::retry(const std::function<Result<void>()>& operation, std::optional<Error> firstFailure)
{
    Error last;
    for (int attempt = 0; attempt < maxRetries; ++attempt) {
        const auto progressBefore = m_lastProgress;
        Result<void> outcome = attempt == 0 && firstFailure ? fail(*firstFailure) : operation();
        if (outcome) {
            noteProgress();
            return {};
        }
        last = outcome.error();
        // A cancelled run tries nothing more: its last report follows at once.
        if (cancelled() || last.is(ErrorKind::Cancelled)) break;
        const std::string prefix = "Attempt " + std::to_string(attempt) + " failed: " + last.message();
        if (isRetryableError(&last)) {
            // Waiting after the last attempt would only delay the failure.
            if (attempt + 1 == maxRetries) break;
            const auto wait = backoff(attempt, last);
            logInfo(prefix + ". Retrying in " + formatWait(wait) + "...");
            if (!waitBeforeRetry(last, wait, false)) break;
            continue;
        }
        if (isConnectionResetError(&last)) {
            // A connection the server itself calls unusable for now: a new one only after a wait.
            if (last.is(ErrorKind::RetryAfterWait)) {
                // Not held open meanwhile: it counts against the account's connections.
                if (m_connection) m_connection->drop();
                const auto wait = backoff(attempt, last);
                logInfo(prefix + ". Reconnecting in " + formatWait(wait) + "...");
                if (!waitBeforeRetry(last, wait, true)) break;
                auto reconnected = reconnect();
                if (!reconnected) return reconnected;
                continue;
            }
            logInfo(prefix + ". Reconnecting...");
            auto reconnected = reconnect();
            if (!reconnected) return reconnected;
            // Messages were stored before the break (a server that ends its
            // sessions now and then): the operation goes on, its tries anew.
            if (m_lastProgress != progressBefore) {
                attempt = -1;
                continue;
            }
            // The connection comes back each time, and each time breaks again
            // on this operation: it is the operation, not the connection.
            if (attempt + 1 == maxRetries) last.setScope(ErrorScope::Message);
            continue;
        }
        break;
    }
    return std::unexpected(Error::wrap("Failed to execute operation: ", last));
}

Result<void> Client::CreateMailbox(const std::string& mailbox)
{
    // Made ready on a connection since replaced: done again on this one.
    std::erase_if(m_prepared, [&](const Prepared& p) { return p.connection != m_connections; });
    // Made ready under another name (the naming changed since): the answers are taken and left.
    while (!m_prepared.empty() && m_prepared.front().mailbox != mailbox) (void)takePrepared();
    // One round trip instead of two, overlapping the last APPENDs' answers.
    if (m_prepared.empty() && pipelining()) sendPrepared(mailbox);
    std::optional<Error> throttled;
    if (!m_prepared.empty()) {
        auto ready = takePrepared();
        if (ready) return {};
        // A busy server or a lost connection: the next try comes only after the
        // wait or the new connection, as any other.
        if (isRetryableError(&ready.error()) || isConnectionResetError(&ready.error())) throttled = ready.error();
    }
    flushAppends();
    return retry([&]() -> Result<void> {
        auto created = m_connection->create(mailbox);
        if (!created) {
            // Only a server's refusal is looked into; a lost connection, a busy
            // server or a cancel are the executor's to handle.
            if (!created.error().is(ErrorKind::Final) || created.error().is(ErrorScope::Connection)) return created;
            // Whether the mailbox is there is a fact to learn, not a wording to
            // recognise: the standard code says it, or else the server's list.
            if (created.error().code() != "ALREADYEXISTS") {
                auto listed = m_connection->mailboxListed(mailbox);
                if (!listed) return std::unexpected(listed.error());
                if (!*listed) return created;
            }
            m_createRefused.insert(mailbox);
        } else {
            madeHere(mailbox);
        }
        return m_connection->select(mailbox);
    }, throttled);
}

bool Client::pipelining() const
{
    return pipelineDepth() > 1 || (m_adaptive && m_connection && m_connection->nonSyncLiterals());
}

bool Client::prepareMailbox(const std::string& mailbox)
{
    if (!m_connection || pipelineDepth() <= 1) return false;
    if (std::any_of(m_prepared.begin(), m_prepared.end(), [&](const Prepared& p) { return p.mailbox == mailbox; }))
        return true;
    sendPrepared(mailbox);
    return true;
}

void Client::sendPrepared(const std::string& mailbox)
{
    // Neither depends on the APPENDs in flight; a broken connection shows in what comes next.
    auto create = m_connection->sendCreate(mailbox);
    if (!create) return;
    auto select = m_connection->sendSelect(mailbox);
    if (!select) return;
    m_prepared.push_back(Prepared{mailbox, std::move(*create), std::move(*select), m_connections});
}

void Client::madeHere(const std::string& mailbox)
{
    // A server may answer OK to CREATE of a mailbox that is there: the list
    // taken before the run says which were.
    if (m_existingKnown && !m_existing.contains(mailbox)) m_made.insert(mailbox);
}

Result<void> Client::noteExisting(const std::string& parent)
{
    flushAppends();
    std::vector<std::string> found;
    auto listed = doOperation([&]() -> Result<void> {
        found.clear();
        // One round trip: "parent*" lists the folder and all below it (and
        // its siblings whose names begin the same, which only adds names).
        auto names = m_connection->listMailboxes(parent + "*");
        if (!names) return std::unexpected(names.error());
        found = std::move(*names);
        return {};
    });
    if (!listed) return listed;
    m_existing.insert(found.begin(), found.end());
    m_existingKnown = true;
    return {};
}

void Client::withdrawPrepared()
{
    std::erase_if(m_prepared, [&](const Prepared& p) { return p.connection != m_connections; });
    if (m_prepared.empty()) return;
    flushAppends();
    // Each answer is awaited even after a cancel, as those of APPENDs are: the
    // server may have made the mailbox.
    std::vector<std::string> candidates;
    while (!m_prepared.empty() && m_connections == m_prepared.front().connection) {
        const Prepared p = std::move(m_prepared.front());
        m_prepared.pop_front();
        auto created = m_connection->takeCompletion(p.create);
        auto selected = m_connection->takeSelect(p.select, p.mailbox);
        if (!created) break;
        if (!selected && isConnectionResetError(&selected.error())) break;
        if (created->status == "OK") madeHere(p.mailbox);
        // Only what this session provably made: not there before the run.
        if (created->status != "OK" || !m_made.contains(p.mailbox)) continue;
        candidates.push_back(p.mailbox);
    }
    m_prepared.clear();
    // The mailbox the server has open goes last: Dovecot ends the session after it.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const std::string& m) { return m != m_connection->selectedMailbox(); });
    for (const std::string& mailbox : candidates) {
        // Empty now, not only when it was selected: another client (a phone,
        // webmail) may have put a message there since.
        auto count = m_connection->messageCount(mailbox);
        if (!count || *count != 0) {
            logInfo("\"" + mailbox + "\" was made ready for messages the run did not send, and stays: " +
                    (count ? std::to_string(*count) + " message(s) are there now" : count.error().message()));
            if (!count && isConnectionResetError(&count.error())) break;
            continue;
        }
        auto tag = m_connection->sendDelete(mailbox);
        if (!tag) break;
        auto deleted = m_connection->takeCompletion(*tag);
        if (!deleted) break;
        if (deleted->status == "OK")
            logInfo("Removed \"" + mailbox + "\", made ready for messages the run did not send");
        else
            logInfo("\"" + mailbox + "\" was made ready for messages the run did not send, and stays: " +
                    responseError(*deleted).message());
    }
}

Result<void> Client::takePrepared()
{
    const Prepared p = std::move(m_prepared.front());
    m_prepared.pop_front();
    // The answers come behind those of the APPENDs sent before them, whose
    // outcomes are handed on first, in order; those sent after stay in flight.
    // A broken connection shows in the pump, which makes a new one.
    if (m_connections == p.connection) (void)m_connection->awaitCompletion(p.select);
    if (!m_queue.empty()) settle(false);
    // A break (and a new connection) on the way: done again one command at a time.
    if (m_connections != p.connection) return fail("imap: connection replaced");
    auto created = m_connection->takeCompletion(p.create);
    if (!created) return std::unexpected(created.error());
    // A mailbox the server selects is there, whatever the CREATE's answer.
    auto selected = m_connection->takeSelect(p.select, p.mailbox);
    if (created->status == "OK") madeHere(p.mailbox);
    if (selected) {
        if (created->status != "OK") m_createRefused.insert(p.mailbox);
        return {};
    }
    if (created->status != "OK") return fail(responseError(*created));
    return selected;
}

Result<void> Client::checkAppendLimit(std::uint64_t size) const
{
    const auto limit = m_connection->appendLimit();
    if (!limit || size <= *limit) return {};
    // What the server would answer had the message been sent (RFC 7889): this
    // message only, the next one may fit.
    return fail(Error("message of " + std::to_string(size) + " bytes exceeds the server's limit of " +
                      std::to_string(*limit) + " bytes")
                    .setCode("TOOBIG"));
}

Result<void> Client::selectIfNeeded(const std::string& mailbox)
{
    if (m_connection->state() == ConnectionState::Selected && m_connection->selectedMailbox() == mailbox) return {};
    return m_connection->openForReading(mailbox);
}

Result<void> Client::readHeaders(const std::string& mailbox, std::string_view fields,
                                 const std::function<void()>& begin,
                                 const std::function<void(const Connection::FetchedHeader&)>& each,
                                 std::string_view uids, bool withText)
{
    // Found empty when selected (created by this run): nothing to read, and the
    // messages still in flight for the mailboxes before need not be waited for.
    const bool queuedHere = std::any_of(m_queue.begin(), m_queue.end(), [&](const Queued& q) { return q.mailbox == mailbox; });
    if (m_connection && !queuedHere && uids == "1:*" && m_connection->emptyWhenSelected(mailbox)) {
        begin();
        return {};
    }
    flushAppends();
    return doOperation([&]() -> Result<void> {
        begin();
        if (auto selected = selectIfNeeded(mailbox); !selected) return selected;
        if (m_connection->exists() == 0) return {};
        return m_connection->fetchHeaders(uids, fields, each, withText);
    });
}

Result<std::vector<std::uint32_t>> Client::messageCounts(const std::vector<std::string>& mailboxes)
{
    flushAppends();
    std::vector<std::uint32_t> counts;
    auto counted = doOperation([&]() -> Result<void> {
        auto n = m_connection->messageCounts(mailboxes);
        if (!n) return std::unexpected(n.error());
        counts = std::move(*n);
        return {};
    });
    if (!counted) return std::unexpected(counted.error());
    return counts;
}

Result<void> Client::awaitQuiet(const std::vector<std::string>& mailboxes)
{
    flushAppends();
    return doOperation([&] { return untilQuiet(mailboxes); });
}

Result<void> Client::untilQuiet(const std::vector<std::string>& mailboxes)
{
    if (m_env.waiting)
        m_env.waiting(RetryWait{Error("the server may still be storing what was sent before"), kQuietFor, std::nullopt,
                                false, true});
    // Two counts kQuietFor apart, and again while they differ: a command per
    // wait, for servers that end sessions after a few commands.
    auto counted = m_connection->messageCounts(mailboxes);
    if (!counted) return std::unexpected(counted.error());
    std::vector<std::uint32_t> last = std::move(*counted);
    for (std::chrono::milliseconds waited{0};;) {
        m_env.sleep(kQuietFor);
        waited += kQuietFor;
        if (cancelled()) return fail(Error(kCancelledText, ErrorKind::Cancelled, ErrorScope::Connection));
        counted = m_connection->messageCounts(mailboxes);
        if (!counted) return std::unexpected(counted.error());
        if (*counted == last) return {};
        if (waited >= kQuietAtMost) {
            logInfo("The message count was still changing after " + formatWait(waited) + ": counted as it is now");
            return {};
        }
        last = std::move(*counted);
    }
}

std::vector<std::string> Client::flagsFor(const std::string& mailbox, const MessageReader& message,
                                          bool keywords) const
{
    return flagsToSend(message.flags(), m_connection->permanentFlags(mailbox), keywords && !m_keywordsRefused);
}

void Client::keywordsRefused(const Error& refusal)
{
    if (m_keywordsRefused) return;
    m_keywordsRefused = true;
    logInfo("The server refused a message with keywords and took it without (" + refusal.message() +
            "): messages keep their system flags only from now on");
}

Result<MailboxNaming> Client::personalNamespace()
{
    flushAppends();
    MailboxNaming naming;
    auto learned = doOperation([&]() -> Result<void> {
        auto found = m_connection->personalNamespace();
        if (!found) return std::unexpected(found.error());
        naming = std::move(*found);
        return {};
    });
    if (!learned) return std::unexpected(learned.error());
    return naming;
}

} // namespace yantu::imap
