// Pipelined appends: several APPENDs in flight on the one connection, each
// message's outcome handed on in the order the messages came.
#include <algorithm>

#include "core/imap/client.h"
#include "core/imap/datetime.h"
#include "core/imap/error.h"
#include "core/imap/keywords.h"
#include "core/imap/tls_stream.h"
#include "core/log.h"

namespace yantu::imap {

namespace {

// Bytes of messages in flight at most (a larger message goes alone): memory
// stays bounded, and more would not fill a link any faster.
constexpr std::size_t kMaxBytesInFlight = 16u << 20;

} // namespace

void Client::setPipelineDepth(std::size_t depth)
{
    m_adaptive = depth == kAdaptiveDepth;
    m_depth = m_adaptive ? kAdaptiveStart : std::min(depth, kMaxPipelineDepth);
}

std::size_t Client::pipelineDepth() const
{
    // Without non-synchronizing literals every APPEND waits for its "+": more
    // in flight saves nothing, and the next command line meets the server's
    // delayed acknowledgement instead.
    if (m_adaptive && m_connection && !m_connection->nonSyncLiterals()) return 1;
    return m_depth;
}

Result<void> Client::AppendToMailbox(const std::string& mailbox, MessageReader& reader,
                                     const std::optional<std::string>& dateTime)
{
    MessageReader message = reader;
    message.rewind();
    Result<void> outcome;
    queueAppend(mailbox, std::move(message), dateTime,
                [&outcome](const Result<void>& r, MessageReader&) { outcome = r; });
    flushAppends();
    reader.skip(reader.remaining());
    return outcome;
}

void Client::queueAppend(std::string mailbox, MessageReader message, std::optional<std::string> dateTime,
                         AppendDone done)
{
    Queued q;
    message.rewind();
    // A message larger than the announced limit would be sent whole only to be refused.
    if (auto fits = checkAppendLimit(message.size()); !fits) {
        resolve(q, fits);
    }
    q.mailbox = std::move(mailbox);
    q.message = std::move(message);
    q.dateTime = std::move(dateTime);
    q.done = std::move(done);
    m_queue.push_back(std::move(q));
    settle(false);
}

void Client::queueNote(std::function<void()> note)
{
    Queued q;
    resolve(q, {});
    q.done = [note = std::move(note)](const Result<void>&, MessageReader&) { note(); };
    m_queue.push_back(std::move(q));
    deliver();
}

void Client::flushAppends()
{
    if (!m_queue.empty()) settle(true);
}

void Client::resolve(Queued& q, Result<void> outcome)
{
    q.state = Queued::State::Done;
    q.outcome = std::move(outcome);
}

void Client::settle(bool drain)
{
    const bool pending =
        std::any_of(m_queue.begin(), m_queue.end(), [](const Queued& q) { return q.state != Queued::State::Done; });
    if (pending) {
        auto settled = doOperation([&] { return pump(drain); });
        // Whatever is left failed all its attempts, or was never sent because of a cancel.
        for (auto& q : m_queue) {
            if (q.state == Queued::State::Done) continue;
            if (!settled)
                resolve(q, std::unexpected(settled.error()));
            else if (cancelled())
                resolve(q, std::unexpected(Error::wrap("Failed to execute operation: ",
                                                       Error(kCancelledText, ErrorKind::Cancelled,
                                                             ErrorScope::Connection))));
        }
    }
    deliver();
}

void Client::deliver()
{
    while (!m_queue.empty() && m_queue.front().state == Queued::State::Done) {
        Queued q = std::move(m_queue.front());
        m_queue.pop_front();
        q.message.rewind();
        if (q.done) q.done(q.outcome, q.message);
    }
}

Result<void> Client::pump(bool drain)
{
    using State = Queued::State;
    // What a broken connection may have stored is counted first, in order, on
    // the new one: each mailbox's messages together.
    // Their mailboxes, each once, in the order they come.
    auto mailboxesOf = [](const std::vector<Queued*>& which) {
        std::vector<std::string> mailboxes;
        for (const Queued* q : which)
            if (std::find(mailboxes.begin(), mailboxes.end(), q->mailbox) == mailboxes.end())
                mailboxes.push_back(q->mailbox);
        return mailboxes;
    };
    auto countStored = [&](const std::vector<Queued*>& which, std::vector<Queued*>& notFound,
                           const char* found) -> Result<void> {
        for (const std::string& mailbox : mailboxesOf(which)) {
            std::vector<Queued*> here;
            std::vector<const MessageReader*> messages;
            for (Queued* q : which)
                if (q->mailbox == mailbox) {
                    here.push_back(q);
                    messages.push_back(&q->message);
                }
            if (auto selected = selectIfNeeded(mailbox); !selected) return selected;
            auto stored = m_ledger->storedBeforeBreak(*m_connection, mailbox, messages);
            if (!stored) return std::unexpected(stored.error());
            for (std::size_t i = 0; i < here.size(); ++i) {
                if ((*stored)[i]) {
                    logInfo(found);
                    resolve(*here[i], {});
                } else {
                    notFound.push_back(here[i]);
                }
            }
        }
        return {};
    };
    std::vector<Queued*> uncertain;
    for (auto& q : m_queue) {
        if (q.state != State::Uncertain) continue;
        // Without the mailbox's ledger nothing can be counted: the message is sent again.
        if (!m_ledger || !m_ledger->knows(q.mailbox))
            q.state = State::Waiting;
        else
            uncertain.push_back(&q);
    }
    std::vector<Queued*> notFound; // not there yet: perhaps still on its way in
    if (auto counted = countStored(uncertain, notFound, "The message was stored before the connection broke: not sent again");
        !counted)
        return counted;
    std::erase_if(notFound, [&](Queued* q) {
        // The server has been still since it was cut off: not there is final.
        if (q->settled) q->state = State::Waiting;
        return q->settled;
    });
    if (!notFound.empty()) {
        // The server may still be storing what the old connection sent (its
        // input, a slow disk): the messages not found are counted again once
        // their mailboxes' counts stay the same, and only those still missing
        // are sent again. Found once, a message stays found: no wait for those.
        if (auto quiet = untilQuiet(mailboxesOf(notFound)); !quiet) return quiet;
        for (Queued* q : notFound) q->settled = true;
        std::vector<Queued*> missing;
        if (auto counted = countStored(notFound, missing, "The message was stored after the connection broke: not sent again");
            !counted)
            return counted;
        for (Queued* q : missing) q->state = State::Waiting;
    }
    // The connection broke: what was in flight may or may not be stored.
    auto broken = [&](const Error& err) -> Result<void> {
        for (auto& q : m_queue)
            if (q.state == State::InFlight) q.state = State::Uncertain;
        return std::unexpected(err);
    };
    // Before holding the depth at one for want of non-synchronizing literals:
    // the server may announce them once signed in.
    if (m_adaptive && !m_connection->nonSyncLiterals())
        if (auto learned = m_connection->learnCapabilitiesAfterSignIn(); !learned) {
            if (isConnectionResetError(&learned.error())) return broken(learned.error());
            logInfo("The server's capabilities could not be read: " + learned.error().message());
        }

    // A retryable refusal: nothing more is sent before the wait.
    std::optional<Error> retry;
    // The server ended the connection while a message was written: the answers
    // it gave before are read first, so the messages it stored count as stored.
    std::optional<Error> writeFailed;
    for (;;) {
        // Each outcome is handed on as soon as it is known: a cancel or a stop
        // it causes comes before the next message goes out.
        deliver();
        std::size_t flying = 0;
        std::size_t bytes = 0;
        bool aloneFlying = false;
        Queued* next = nullptr;   // the first message to send
        Queued* oldest = nullptr; // the first in flight
        for (auto& q : m_queue) {
            if (q.state == State::InFlight) {
                ++flying;
                bytes += q.message.size();
                aloneFlying = aloneFlying || q.alone;
                if (!oldest) oldest = &q;
            } else if (q.state == State::Waiting && !next) {
                next = &q;
            }
        }
        const std::size_t depth = pipelineDepth();
        const bool room = next && !retry && !writeFailed && !cancelled() && flying < depth && !aloneFlying &&
                          (flying == 0 || (!next->alone && bytes + next->message.size() <= kMaxBytesInFlight));
        // An answer read already (while waiting for a later command's) is taken
        // first: the connection may have broken since, and it still counts.
        const bool answered = oldest && m_connection->completed(oldest->tag);
        if (room && !answered) {
            // Every attempt is stamped with the given date or the time it is sent.
            const std::string stamp = next->dateTime ? *next->dateTime : formatImapDateTime(toUtc(m_env.now()));
            next->crowded = flying > 0;
            const std::vector<std::string> flags = flagsFor(next->mailbox, next->message, !next->keywordRefusal);
            next->sentKeywords = hasKeyword(flags);
            auto tag = m_connection->sendAppend(next->mailbox, stamp, next->message, flags);
            if (!tag) {
                if (cancelled()) {
                    // Cut off while being written: the server cannot hold it whole.
                    resolve(*next, std::unexpected(Error::wrap("Failed to execute operation: ", tag.error())));
                    continue;
                }
                next->state = State::Uncertain;
                if (!m_connection->answersLeftAfterWriteFailure()) return broken(tag.error());
                writeFailed = tag.error();
                continue;
            }
            next->state = State::InFlight;
            next->settled = false;
            next->tag = std::move(*tag);
            continue;
        }
        // Waited for: a full pipeline, a message that must go alone, the end, a
        // refusal or a cancel; and taken when it has come already.
        if (!oldest && writeFailed) return broken(*writeFailed);
        if (!oldest || !(drain || writeFailed || next || retry || cancelled() || m_connection->completed(oldest->tag)))
            break;
        // A full pipeline whose oldest answer is still to come: the link holds more.
        const bool lagging = m_adaptive && next && flying >= depth && !m_connection->completed(oldest->tag);
        auto r = m_connection->takeCompletion(oldest->tag);
        if (!r) {
            if (m_connection->protocolViolated() && flying > 1 && (m_depth > 1 || m_adaptive)) {
                logInfo("The server broke the protocol with " + std::to_string(flying) +
                        " APPENDs in flight: one at a time from now on");
                m_depth = 1;
                m_adaptive = false;
            }
            return broken(r.error());
        }
        if (r->status == "OK") {
            noteProgress();
            if (m_adaptive) {
                // A server that stores but asks to slow down gets fewer at once.
                const std::size_t was = m_depth;
                if (r->code == "THROTTLED")
                    m_depth = std::max<std::size_t>(1, m_depth / 2);
                else if (lagging && m_depth < kMaxPipelineDepth)
                    ++m_depth;
                if (m_depth != was) logDebug("APPENDs in flight at most: " + std::to_string(m_depth));
            }
            if (m_ledger) m_ledger->stored(oldest->mailbox, oldest->message);
            if (oldest->alone && (m_depth > 1 || m_adaptive)) {
                logInfo("The server refuses pipelined APPENDs: one at a time from now on");
                m_depth = 1;
                m_adaptive = false;
            }
            if (oldest->keywordRefusal) keywordsRefused(*oldest->keywordRefusal);
            resolve(*oldest, {});
            continue;
        }
        Error refusal = responseError(*r);
        // Over quota with room left in the quota: an allowance spent (a day's
        // uploads), which waiting until later mends, not a full mailbox.
        if (refusal.code() == "OVERQUOTA" && !refusal.is(ErrorKind::RetryLater) && allowanceSpent(oldest->mailbox, oldest->message.size()))
            refusal.setKind(ErrorKind::RetryLater);
        if (r->status == "BAD" && oldest->crowded && !oldest->alone && (m_depth > 1 || m_adaptive)) {
            // The server may refuse pipelined commands, or this message: sent again
            // with nothing else in flight, it tells which.
            logInfo("The server answered BAD to a pipelined APPEND (" + refusal.message() +
                    "): the message is sent again alone");
            oldest->alone = true;
            oldest->state = State::Waiting;
            continue;
        }
        if (refusal.is(ErrorScope::Connection)) {
            // Refused because the connection is no good: not stored, and neither is
            // anything behind it for sure; a new connection, then from this one on.
            oldest->state = State::Waiting;
            return broken(refusal);
        }
        if (isRetryableError(&refusal)) {
            oldest->state = State::Waiting;
            if (!retry) {
                retry = refusal;
                if (m_adaptive) m_depth = std::max<std::size_t>(1, m_depth / 2);
            }
            continue;
        }
        if (oldest->sentKeywords && mayBeForKeywords(refusal)) {
            // Perhaps a keyword the server does not take: sent again with the system flags alone.
            oldest->keywordRefusal = refusal;
            oldest->state = State::Waiting;
            continue;
        }
        resolve(*oldest, std::unexpected(Error::wrap("Failed to execute operation: ", refusal)));
    }
    if (retry) return std::unexpected(*retry);
    return {};
}

bool Client::allowanceSpent(const std::string& mailbox, std::uint64_t bytes)
{
    if (!m_connection->hasCapability("QUOTA")) return false;
    // Asked once: the run stops at this refusal either way.
    if (!m_allowanceSpent) {
        auto room = m_connection->quotaRoomFor(mailbox, bytes);
        if (!room) logInfo("The quota could not be read: " + room.error().message());
        m_allowanceSpent = room && *room && **room;
        if (*m_allowanceSpent) logInfo("Over quota with room left in the quota: an allowance is spent, not the mailbox full");
    }
    return *m_allowanceSpent;
}

} // namespace yantu::imap
