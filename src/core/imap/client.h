#pragma once
// The IMAP session of an import run: what the user entered, and the current
// authenticated connection, replaced after a break by the retry executor.
//
//   auto client = yantu::imap::New(server, port, user, password, yantu::AuthModePlain);
//   if (!client) report(client.error().message());
//   (*client)->CreateMailbox("Archive/2019");
//   (*client)->AppendToMailbox("Archive/2019", reader);
//   (*client)->Close();
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/access_token.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/imap/connection.h"
#include "core/imap/transport.h"
#include "core/imap/wire.h" // formatWait, for the layers that print waits
#include "core/message.h"
#include "core/mode.h"
#include "core/timeouts.h"

namespace yantu::imap {

// The most attempts of one operation.
inline constexpr int maxRetries = 10;

// setPipelineDepth's value for a depth that follows the link (see queueAppend).
inline constexpr std::size_t kAdaptiveDepth = 0;
// The most APPENDs in flight at once, adaptive or pinned.
inline constexpr std::size_t kMaxPipelineDepth = 64;
// Where the adaptive depth starts: a distant server's first answers would
// otherwise come back to a pipeline still climbing from one, a round trip for
// each doubling.
inline constexpr std::size_t kAdaptiveStart = 8;

// The longest the server may go without taking anything, waits included, before
// the retries give up: a server that takes nothing ends the run.
inline constexpr std::chrono::minutes kGiveUpAfter{15};

// A wait of the retry executor, as the run's status line tells it.
struct RetryWait {
    Error why;                                       // the failure waited out
    std::chrono::milliseconds wait{0};               // how long, the server's suggestion included
    std::optional<std::chrono::milliseconds> asked;  // what the server suggested, when more than the cap allows
    bool reconnecting = false;                       // the connection was lost: a new one is tried next
    // Not a retry: the server may still be storing what a lost connection sent,
    // and the messages it may hold are counted once it has been still for `wait`.
    bool settling = false;
};

// How long a mailbox's message count must stay the same before the server
// counts as done with what a lost connection sent, and the longest such a wait
// lasts (the count of a mailbox another client keeps filling never stays still).
inline constexpr std::chrono::seconds kQuietFor{3};
inline constexpr std::chrono::seconds kQuietAtMost{60};

// One message's outcome from a pipelined append, with the message itself.
using AppendDone = std::function<void(const Result<void>& outcome, MessageReader& message)>;

// Everything that waits, tells the time, draws at random or writes outside the
// module; New fills each empty member with the real one.
struct Environment {
    // The run's cancellation: it wakes a back-off wait, aborts a dial, a read or
    // a write in progress, and ends the retries. May be null.
    CancellationTokenPtr cancel;
    // Empty: the process's currentTimeouts() when the Client is made.
    std::optional<Timeouts> timeouts;
    // The back-off wait; the default returns early on a cancel.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::system_clock::time_point()> now;
    // A whole number drawn uniformly from [0, bound).
    std::function<std::uint32_t(std::uint32_t bound)> random;
    // The protocol trace at the debug level; standard output by default.
    TextSink trace;
    // The IMAP client's own diagnostic lines; standard error by default.
    TextSink diagnostics;
    // Told before each wait of the retry executor; may be empty.
    std::function<void(const RetryWait&)> waiting;
    // Opens the byte stream to "host:port"; TCP + TLS by default, bounded by
    // the time-outs and the cancellation above.
    std::function<Result<std::unique_ptr<Transport>>(const std::string& address)> dial;
    // The OAuth sign-in: asked for the access token before every SASL sign-in,
    // in place of the fixed password. May be null.
    AccessTokenSourcePtr tokens;
};

// What each mailbox held before the run and what the run stored there, kept
// by the import so that every message is stored exactly once. The session
// tells it each message the server stored, and asks it, on a new connection,
// about each message whose APPEND had no answer when the old one broke.
class AppendLedger {
public:
    virtual ~AppendLedger() = default;
    // Whether it knows what the mailbox held before the run; without that
    // nothing can be counted, and a message cut off is sent again.
    virtual bool knows(const std::string& mailbox) const = 0;
    // The server's OK came for the message.
    virtual void stored(const std::string& mailbox, const MessageReader& message) = 0;
    // For each message cut off (all of one mailbox, in the order sent), whether
    // it is in the mailbox, which is open on connection; those that are count
    // as stored. Counted together, in a few commands whatever their number.
    // Its reads are not retried here: the caller's retry covers them.
    virtual Result<std::vector<bool>> storedBeforeBreak(Connection& connection, const std::string& mailbox,
                                                        const std::vector<const MessageReader*>& messages) = 0;
};

class Client {
public:
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Makes sure the mailbox exists (created now or already there) and selects it.
    // A refused CREATE means "already there" when its code is [ALREADYEXISTS] or
    // when a LIST of the name finds it; otherwise the refusal is the error.
    // With a pipeline, CREATE and SELECT go out at once (or went out with
    // prepareMailbox), behind the APPENDs in flight; the outcomes of those
    // answered before them are handed on before this returns, and the others
    // stay in flight.
    Result<void> CreateMailbox(const std::string& mailbox);
    // Sends CREATE and SELECT of a mailbox CreateMailbox will be asked for next
    // (several: in the order it will), while the messages of the current one
    // still go out: the answers are there by the time it is, and the link does
    // not stand idle between mailboxes. Only with more than one APPEND in
    // flight; one at a time.
    // False: not now (one at a time, or no connection).
    bool prepareMailbox(const std::string& mailbox);
    // Mailboxes made ready that CreateMailbox was never asked for (the run was
    // cancelled or stopped): each one provably this session's (CREATE answered
    // OK, not there before the run by noteExisting) and empty when it is about
    // to be deleted (STATUS) is deleted again, so the run leaves no empty
    // mailbox it did not come to; any other stays, and the log names it.
    void withdrawPrepared();
    // Reads the given header fields (an IMAP list, "MESSAGE-ID DATE") of every
    // message in the mailbox, in one streamed FETCH, once every queued message
    // has its outcome; a mailbox selected and empty has nothing to read, and
    // nothing is waited for. A retry after a break starts again from the first
    // message: begin is called before each attempt.
    // uids narrows the read to those messages; withText reads their bodies too.
    Result<void> readHeaders(const std::string& mailbox, std::string_view fields, const std::function<void()>& begin,
                             const std::function<void(const Connection::FetchedHeader&)>& each,
                             std::string_view uids = "1:*", bool withText = false);
    // Waits until the message count of each mailbox has stayed the same over
    // kQuietFor (at most kQuietAtMost), telling env.waiting first: a server
    // may go on storing what a lost connection (or a killed run) sent after a
    // new connection is made, and what it holds is counted only after that.
    Result<void> awaitQuiet(const std::vector<std::string>& mailboxes);
    // How many messages each mailbox holds now, asked together once every
    // queued message has its outcome.
    Result<std::vector<std::uint32_t>> messageCounts(const std::vector<std::string>& mailboxes);
    // Notes the mailboxes below `parent` (the server's name; empty: every
    // mailbox) that exist before the run makes any, so that none of them is
    // ever withdrawn. Without it no mailbox is withdrawn.
    Result<void> noteExisting(const std::string& parent);
    // Whether the mailbox existed before this session made it (see noteExisting,
    // and a CREATE refused because it was there).
    bool existedBefore(const std::string& mailbox) const
    {
        // A CREATE refused after a break may be refusing this session's own earlier CREATE: the list says.
        return m_existingKnown ? m_existing.contains(mailbox) : m_createRefused.contains(mailbox);
    }
    // Keeps every message stored once across broken connections (see AppendLedger); may be null.
    void setLedger(std::shared_ptr<AppendLedger> ledger) { m_ledger = std::move(ledger); }
    // Appends the whole message (from its first byte, whatever the reader's
    // position) and waits for its outcome: queueAppend then flushAppends, the
    // one path every append takes.
    Result<void> AppendToMailbox(const std::string& mailbox, MessageReader& reader,
                                 const std::optional<std::string>& dateTime = std::nullopt);
    // How many APPENDs queueAppend keeps in flight at once: a fixed number
    // (1: each waits for its answer before the next goes out; at most
    // kMaxPipelineDepth), or kAdaptiveDepth: kAdaptiveStart at first, one more each time
    // the pipeline was full and the answer still had to be waited for, half
    // as many after a throttling or busy answer, and one only while the server
    // announces neither LITERAL+ nor LITERAL- (each message would wait for the
    // server's "+" anyway).
    void setPipelineDepth(std::size_t depth);
    // The depth the next APPEND may use, as adapted so far.
    std::size_t pipelineDepth() const;
    // Sends the message at once, or once the pipeline has room, with dateTime
    // as its internal date ("dd-Mon-yyyy hh:mm:ss +zzzz") or the time it is
    // sent, and with the message's flags: the system flags always, keywords
    // where the mailbox keeps them (a refused keyword: the message is sent
    // again without, and so are the next ones). A message larger than the
    // server's APPENDLIMIT is not sent: that is its outcome. The outcome goes
    // to done, in the order the messages were given; it may come during a
    // later call. Every message lands once, in that order: after a broken
    // connection the messages in flight are counted on the new one (in a
    // mailbox the ledger knows) and only the missing ones sent again; a
    // retryable refusal stops sending, waits, and resumes from the refused
    // message. A server that refuses or mishandles pipelined commands gets
    // one at a time for the rest of the session.
    void queueAppend(std::string mailbox, MessageReader message, std::optional<std::string> dateTime,
                     AppendDone done);
    // Calls note once the outcomes of every message queued before it are handed on.
    void queueNote(std::function<void()> note);
    // Waits for the outcome of every queued message. Every other operation does
    // this first; CreateMailbox with a pipeline sends its commands before.
    void flushAppends();
    // How the server names mailboxes (see naming.h), asked on the current connection.
    Result<MailboxNaming> personalNamespace();
    // LOGOUT on the current connection, if any; the outcome is ignored.
    void Close();

    // The module's own steps, reachable for its tests.
    //
    // Opens, authenticates and (at the debug level) traces a new connection;
    // stores it only when every step succeeded.
    Result<void> initializeImapClient();
    // Runs operation up to maxRetries times: waits after a server-unavailable
    // or throttling answer (at least the wait the server suggests, at most
    // kMaxSuggestedWait), reconnects after a broken connection (waiting longer
    // after each failed reconnection), stops at anything else. No wait follows
    // the last attempt; a cancel ends the retries at once, and so does a server
    // that took nothing for kGiveUpAfter. A connection that cannot be made
    // again fails with the connection scope: whatever was to be sent was not.
    Result<void> doOperation(const std::function<Result<void>()>& operation);
    Connection* connection() const { return m_connection.get(); }

private:
    // A message larger than the server's APPENDLIMIT would be sent whole only to be refused.
    Result<void> checkAppendLimit(std::uint64_t size) const;
    // Opens the mailbox for reading on the current connection
    // (Connection::openForReading) unless it is open.
    Result<void> selectIfNeeded(const std::string& mailbox);
    // The message's flags as its APPEND to mailbox carries them (see keywords.h);
    // its keywords only when `keywords` is set and the server has not refused one.
    std::vector<std::string> flagsFor(const std::string& mailbox, const MessageReader& message, bool keywords) const;
    // After [OVERQUOTA] for a message of `bytes`: whether the server's quota
    // (when it announces QUOTA) still has room for it, so that the refusal is
    // an allowance spent, not a full mailbox.
    bool allowanceSpent(const std::string& mailbox, std::uint64_t bytes);
    // An APPEND without keywords was stored after the same message with them was refused.
    void keywordsRefused(const Error& refusal);

    bool cancelled() const { return m_env.cancel && m_env.cancel->fired(); }
    // doOperation whose first attempt already failed with firstFailure, when given.
    Result<void> retry(const std::function<Result<void>()>& operation, std::optional<Error> firstFailure);
    // A new connection after a lost one, trying again with growing waits while
    // no connection can be made.
    Result<void> reconnect();
    // The wait before attempt step + 1: 1 s, 2 s, 4 s ... and a random part, or
    // what the server asked for when longer.
    std::chrono::milliseconds backoff(int step, const Error& why);
    // Waits, unless the server has taken nothing for too long (or the run is
    // cancelled): then false.
    bool waitBeforeRetry(const Error& why, std::chrono::milliseconds wait, bool reconnecting);
    // The server took something: the time without progress starts again.
    void noteProgress();
    std::chrono::milliseconds withoutProgress() const;

    // A message given to queueAppend, until its outcome is handed on.
    struct Queued {
        enum class State {
            Waiting,   // to be sent (again)
            InFlight,  // sent on the current connection; its completion is awaited
            Uncertain, // sent on a connection that broke before its completion
            Done,
        };
        std::string mailbox;
        MessageReader message;
        std::optional<std::string> dateTime;
        AppendDone done;
        State state = State::Waiting;
        std::string tag;
        bool crowded = false; // sent while others were in flight
        bool alone = false;   // answered BAD in a crowd: sent again with nothing else in flight
        bool sentKeywords = false;           // its last APPEND carried keywords
        // Uncertain, and the server has been still since (awaitQuiet): a count
        // now is final, whatever connection breaks meanwhile.
        bool settled = false;
        std::optional<Error> keywordRefusal; // refused with keywords: sent again without them
        Result<void> outcome;
    };
    // Sends and takes completions until every message is sent and the pipeline
    // has room (or, with drain, nothing is in flight). Fails with nothing in
    // flight: a broken connection (messages in flight become Uncertain) or a
    // retryable refusal (the refused messages wait to be sent again).
    Result<void> pump(bool drain);
    // pump through the retry executor; whatever stays unresolved fails with its error.
    void settle(bool drain);
    // Whether commands may go out behind others still unanswered.
    bool pipelining() const;
    // awaitQuiet on the current connection, without retries of its own.
    Result<void> untilQuiet(const std::vector<std::string>& mailboxes);
    // CREATE answered OK: the mailbox is this session's unless it was there before.
    void madeHere(const std::string& mailbox);
    // CREATE and SELECT sent together, for takePrepared.
    void sendPrepared(const std::string& mailbox);
    // The prepared commands' answers, once those of the APPENDs ahead of them are
    // handed on; fails on anything unusual, for the one-command-at-a-time path to
    // do it again.
    Result<void> takePrepared();
    // Hands on the outcomes at the head of the queue, in order.
    void deliver();
    void resolve(Queued& q, Result<void> outcome);

    friend Result<std::unique_ptr<Client>> New(std::string, std::string, std::string, std::string, AuthMode,
                                               Environment);
    Client(std::string address, std::string port, std::string user, std::string secret, AuthMode mode,
           Environment env);

    const std::string m_serverAddress;
    const std::string m_serverPort;
    const std::string m_username;
    const std::string m_password;
    const AuthMode m_authMode;
    std::unique_ptr<Connection> m_connection;
    Environment m_env;
    std::shared_ptr<AppendLedger> m_ledger;
    std::deque<Queued> m_queue;
    std::uint64_t m_connections = 0; // made so far: tells whether the one at hand was replaced
    // CREATE and SELECT of the next mailboxes, sent and not yet taken.
    struct Prepared {
        std::string mailbox, create, select; // the name, and the commands' tags
        std::uint64_t connection = 0;        // sent on that connection
    };
    std::deque<Prepared> m_prepared; // in the order the mailboxes come
    // The mailboxes there before the run (noteExisting), once it is known.
    std::set<std::string> m_existing;
    bool m_existingKnown = false;
    // Mailboxes this session's CREATE made (answered OK and not there before).
    std::set<std::string> m_made;
    // Mailboxes whose CREATE was refused because they were there.
    std::set<std::string> m_createRefused;
    std::size_t m_depth = 1;  // the current depth, pinned or adapted
    bool m_adaptive = false;  // m_depth follows the link
    // Since the server last took something: the waits, and the time.
    std::chrono::milliseconds m_waitedWithoutProgress{0};
    std::chrono::steady_clock::time_point m_lastProgress = std::chrono::steady_clock::now();
    bool m_keywordsRefused = false; // the server refused a keyword: none is sent any more
    std::optional<bool> m_allowanceSpent; // allowanceSpent's answer, once asked
};

// Builds the Client and opens its first connection; the connect step's error
// comes back unchanged.
Result<std::unique_ptr<Client>> New(std::string serverAddress, std::string serverPort, std::string username,
                                    std::string password, AuthMode authMode, Environment env = {});

} // namespace yantu::imap
