#include "core/imap/client.h"
#include <algorithm>
#include "core/imap/datetime.h"
#include "core/imap/error.h"
#include "core/imap/keywords.h"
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
    // One round trip instead of two, overlapping the last APPENDs' answers.
    std::optional<Error> throttled;
    if (pipelineDepth() > 1) {
        auto pipelined = createAndSelectPipelined(mailbox);
        if (pipelined) return {};
        // A busy server or a lost connection: the next try comes only after the
        // wait or the new connection, as any other.
        if (isRetryableError(&pipelined.error()) || isConnectionResetError(&pipelined.error()))
            throttled = pipelined.error();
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
        }
        return m_connection->select(mailbox);
    }, throttled);
}

Result<void> Client::createAndSelectPipelined(const std::string& mailbox)
{
    Connection* sentOn = m_connection.get();
    auto create = sentOn->sendCreate(mailbox);
    if (!create) return std::unexpected(create.error());
    auto select = sentOn->sendSelect(mailbox);
    if (!select) return std::unexpected(select.error());
    // The APPENDs' answers come before these two: handed on first, in order.
    flushAppends();
    // A break (and a new connection) on the way: done again one command at a time.
    if (m_connection.get() != sentOn) return fail("imap: connection replaced");
    auto created = sentOn->takeCompletion(*create);
    if (!created) return std::unexpected(created.error());
    // A mailbox the server selects is there, whatever the CREATE's answer.
    auto selected = sentOn->takeSelect(*select, mailbox);
    if (selected) return {};
    if (created->status != "OK") return fail(responseError(*created));
    return selected;
    return {};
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
    return m_connection->select(mailbox);
}

Result<void> Client::readHeaders(const std::string& mailbox, std::string_view fields,
                                 const std::function<void()>& begin,
                                 const std::function<void(const Connection::FetchedHeader&)>& each)
{
    flushAppends();
    return doOperation([&]() -> Result<void> {
        begin();
        if (auto selected = selectIfNeeded(mailbox); !selected) return selected;
        if (m_connection->exists() == 0) return {};
        return m_connection->fetchHeaders("1:*", fields, each);
    });
}

std::vector<std::string> Client::flagsFor(const std::string& mailbox, const MessageReader& message,
                                          bool keywords) const
{
    // PERMANENTFLAGS speaks of the selected mailbox only; of another nothing is known.
    static const std::optional<std::vector<std::string>> unknown;
    const auto& permanent = m_connection->selectedMailbox() == mailbox ? m_connection->permanentFlags() : unknown;
    return flagsToSend(message.flags(), permanent, keywords && !m_keywordsRefused);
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
