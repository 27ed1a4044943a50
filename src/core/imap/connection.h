#pragma once
// The IMAP4rev1 protocol client: one object owns the stream, the response
// framer and the connection state; every command is a short member function
// over one execute() that tags it, sends it with its literals in as few writes
// as possible, and waits for its completion.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/imap/answers.h"
#include "core/imap/diagnostic_lines.h"
#include "core/imap/naming.h"
#include "core/imap/parser.h"
#include "core/imap/sasl.h"
#include "core/imap/transport.h"
#include "core/message.h"
#include "core/timeouts.h"

namespace yantu::imap {

enum class ConnectionState { NotAuthenticated, Authenticated, Selected, LoggedOut };

// Receives text: the protocol trace, or one diagnostic line.
using TextSink = std::function<void(std::string_view)>;

class Connection {
public:
    // Reads the greeting on an open stream and learns the capabilities (from the
    // greeting's code, else with one CAPABILITY). diagnostics receives the
    // client's own lines ("imap/client <date> <time> error reading response: ...").
    // The greeting must come within timeouts.connect; every later answer may go
    // quiet for at most timeouts.idle.
    static Result<std::unique_ptr<Connection>> open(std::unique_ptr<Transport> transport, TextSink diagnostics,
                                                    Timeouts timeouts = currentTimeouts());

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ConnectionState state() const { return m_state; }
    bool hasCapability(std::string_view name) const;
    // Literals of at most 4096 bytes go without waiting: from the capabilities
    // announced before authentication (LITERAL+ or LITERAL-), and those announced
    // after it where the server told them (some announce LITERAL- only then).
    bool nonSyncLiterals() const { return m_nonSyncLiterals; }
    // Asks CAPABILITY once signed in, unless the sign-in's answer carried the
    // list: a server may announce more once it knows the user (Gmail: LITERAL-).
    Result<void> learnCapabilitiesAfterSignIn();

    Result<void> login(const std::string& username, const std::string& password);
    Result<void> authenticate(SaslMechanism& mechanism);
    Result<void> create(const std::string& mailbox);
    // Whether the server lists a mailbox of exactly this name (LIST "" name),
    // not counting one it marks \NonExistent.
    Result<bool> mailboxListed(const std::string& mailbox);
    // The names of the mailboxes LIST "" pattern gives ("*" and "%" as in
    // RFC 3501), decoded, those marked \NonExistent or \NoSelect left out.
    Result<std::vector<std::string>> listMailboxes(const std::string& pattern);
    // How many messages the mailbox holds now (STATUS MESSAGES; NOOP for the
    // one selected here), asked even after a cancel.
    Result<std::uint32_t> messageCount(const std::string& mailbox);
    // The same for several mailboxes, asked together: one round trip.
    Result<std::vector<std::uint32_t>> messageCounts(const std::vector<std::string>& mailboxes);
    // SELECT, for what the mailbox holds and the flags it keeps (PERMANENTFLAGS),
    // closed again at once with UNSELECT where the server announces it: nothing
    // is appended into a mailbox the connection holds open read-write (GNU
    // Mailutils keeps only one of the messages appended there). Without
    // UNSELECT (Courier) it stays selected: CLOSE would expunge, and EXAMINE
    // makes Courier refuse APPENDs into it.
    Result<void> select(const std::string& mailbox);
    // Opens the mailbox to read what it holds (FETCH, SEARCH): EXAMINE where
    // select closes what it selects, else select (Courier refuses APPENDs into
    // the mailbox it has open read-only).
    Result<void> openForReading(const std::string& mailbox);
    // APPEND, the only way a message is sent, one or several in flight on this
    // connection: sends the command and its message and returns the command's
    // tag without waiting for the completion (takeCompletion). dateTime without
    // its quotes ("dd-Mon-yyyy hh:mm:ss +zzzz"); flags as given ("\Seen",
    // "$Forwarded"), none when empty. The literal goes without waiting under LITERAL+ (any size) or
    // LITERAL- (up to 4096 bytes); otherwise it waits only for its own
    // continuation request, keeping the completions of earlier APPENDs that
    // arrive meanwhile. Other commands may run meanwhile: the completions they meet are kept.
    Result<std::string> sendAppend(const std::string& mailbox, const std::string& dateTime,
                                   const MessageReader& message, const std::vector<std::string>& flags = {});
    // CREATE and SELECT (with its UNSELECT, as select) sent the same way, so a mailbox is made ready in one round
    // trip, behind APPENDs still in flight; the CREATE's completion comes through
    // takeCompletion, the SELECT's through takeSelect. Several mailboxes may be
    // made ready at once: each SELECT's answer is kept with its tag, and the
    // mailbox counts as selected only after the last SELECT sent.
    Result<std::string> sendCreate(const std::string& mailbox);
    Result<std::string> sendSelect(const std::string& mailbox);
    Result<void> takeSelect(const std::string& tag, const std::string& mailbox);
    // DELETE sent the same way, written whole even after a cancel (it is a few
    // bytes): a run that was cancelled removes what it made ready in vain.
    Result<std::string> sendDelete(const std::string& mailbox);
    // The completion of a command sent without waiting, whatever its status;
    // completions of the others read on the way are kept for their turn. Waits
    // up to the idle time-out even after a cancel: the server may be storing the message.
    Result<Response> takeCompletion(const std::string& tag);
    // Reads until the completion of a command sent without waiting has come,
    // and keeps it for takeCompletion, as every other read on the way.
    Result<void> awaitCompletion(const std::string& tag);
    // A write failed because the peer ended the connection (not a time-out or a
    // cancel), and reading has not stopped: the answers it sent before are
    // still there to read, and the reading ends at once after them.
    bool answersLeftAfterWriteFailure() const
    {
        return m_writeFailed && m_writeFailure == StreamFailure::Other && !m_readStopped;
    }
    // Whether the completion of a command sent without waiting has been read already.
    bool completed(std::string_view tag) const;
    // Commands sent without waiting whose completion was not taken yet.
    std::size_t inFlight() const { return m_inFlight.size(); }
    Result<void> noop();

    // Messages in the selected mailbox, as the last EXISTS said.
    std::uint32_t exists() const { return m_exists; }
    // The last SELECT of the mailbox on this connection found it empty, and no
    // APPEND to it has gone out since.
    bool emptyWhenSelected(const std::string& mailbox) const { return m_emptyWhenSelected.contains(mailbox); }
    // The mailbox selected on this connection; empty when none is.
    const std::string& selectedMailbox() const { return m_selectedMailbox; }
    // The server broke the protocol (an unasked continuation request, too many
    // responses that cannot be used): the connection was given up.
    bool protocolViolated() const { return m_protocolViolated; }
    // The flags the mailbox keeps, as the answer to its last SELECT on this
    // connection listed them in PERMANENTFLAGS ("\*": any new keyword); nothing
    // when it was not selected here or the server did not say. Kept per mailbox:
    // the next mailbox may be selected while messages for this one still go out.
    const std::optional<std::vector<std::string>>& permanentFlags(const std::string& mailbox) const;

    // One message's answer to fetchHeaders.
    using FetchedHeader = imap::FetchedHeader;
    // UID FETCH uidSet (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (fields)]) in the
    // selected mailbox, and BODY.PEEK[TEXT] with withText; each answer is handed
    // on as it arrives, none is kept.
    Result<void> fetchHeaders(std::string_view uidSet, std::string_view fields,
                              const std::function<void(const FetchedHeader&)>& each, bool withText = false);
    // UID SEARCH HEADER field value in the selected mailbox, any of the values
    // (one SEARCH of ORs; each value printable ASCII).
    Result<std::vector<std::uint32_t>> searchHeader(std::string_view field, const std::vector<std::string>& values);

    // Whether a message of `bytes` fits in the mailbox's quota, by GETQUOTAROOT
    // (RFC 9208): false when a resource (STORAGE in units of 1024 bytes,
    // MESSAGE) has no room for it; nothing when the server tells no quota.
    Result<std::optional<bool>> quotaRoomFor(const std::string& mailbox, std::uint64_t bytes);

    // The personal namespace: NAMESPACE (RFC 2342) when announced, else the
    // delimiter that LIST "" "" gives, without prefix.
    Result<MailboxNaming> personalNamespace();
    // The largest message the server takes, when it announces APPENDLIMIT=N (RFC 7889).
    std::optional<std::uint64_t> appendLimit() const;
    // Hangs up without a word: for a connection the server called unusable.
    void drop();
    Result<void> logout();

    // A password or token this connection signs in with: where a server's
    // answer (or a diagnostic line) repeats it, it reads "***" instead.
    void hideSecret(std::string secret);

    // Copies every byte written and read from now on to sink; an empty sink stops it.
    void setTrace(TextSink sink) { m_trace = std::move(sink); }

private:
    struct Part {
        std::string_view bytes;
        bool literal = false;
        // A literal of a message's bytes, which may be in a file: read a piece at a time.
        const MessageReader* message = nullptr;
    };
    // Text to send for a continuation request during a command (AUTHENTICATE).
    using ContinuationHandler = std::function<std::string(const Response&)>;

    Connection(std::unique_ptr<Transport> transport, TextSink diagnostics, Timeouts timeouts);
    Result<void> readGreeting();

    Result<Response> execute(std::span<const Part> parts, const ContinuationHandler& onContinuation = {});
    Result<Response> execute(std::initializer_list<Part> parts, const ContinuationHandler& onContinuation = {})
    {
        return execute(std::span<const Part>(parts.begin(), parts.size()), onContinuation);
    }
    // Sends one tagged command with its literals in as few writes as possible; a
    // literal longer than nonSyncMax (every one, without it) waits for the
    // server's continuation request.
    // False: the server refused the command before a literal went out, and its
    // completion is kept in m_completed. literalSent: a literal went out whole.
    // A cancel cuts a command off while it is written, unless cancellable is false.
    Result<bool> sendCommand(const std::string& tag, std::span<const Part> parts, std::optional<std::size_t> nonSyncMax,
                             bool& literalSent, bool cancellable = true);
    // sendCommand without waiting for the completion: the tag, now in flight.
    Result<std::string> sendPipelined(std::span<const Part> parts, std::optional<std::size_t> nonSyncMax,
                                      bool cancellable = true);
    // The state a SELECT's completion leaves: last tells whether no SELECT went
    // out after it (the server has this mailbox selected), exists and flags are
    // what its answer said.
    Result<void> selectDone(const Response& r, const std::string& mailbox, bool last, std::uint32_t exists,
                            const std::optional<std::vector<std::string>>& flags);
    // False: the command was completed (refused) instead; see sendCommand.
    Result<bool> waitForContinuation(const std::string& tag);
    // The state after a sign-in's OK, and the capabilities it may carry.
    void signedIn(const Response& ok);
    void literalsAfterSignIn();
    // The one reader loop: responses until command `tag` completes (its
    // response) or, with wantContinuation, asks for its literal (nothing).
    // Completions of other commands in flight are kept for their turn, untagged
    // data handled, continuations otherwise answered by onContinuation.
    Result<std::optional<Response>> readFor(const std::string& tag, bool wantContinuation,
                                            const ContinuationHandler& onContinuation, bool cancellable);
    Result<Response> waitForCompletion(const std::string& tag, const ContinuationHandler& onContinuation,
                                       bool cancellable);
    Result<void> send(std::string_view bytes, bool cancellable = true);

    // The next framed response, or nothing once reading has stopped. The text
    // stays valid until the next call.
    std::optional<std::string_view> readFrame(StreamWait wait);
    // A response that could not be used: diagnosed, and after too many in a row
    // the connection is given up instead of reading on for ever.
    Result<void> unhandled(std::string_view frame, std::string_view why);
    // The server broke the protocol: the connection ends with `text`.
    Error violation(const std::string& text);
    void handleUntagged(const Response& r);
    void setCapabilities(std::string_view list);
    Error closedError() const;
    Result<void> requireLoggedIn() const;
    std::string mailboxArgument(const std::string& mailbox) const;
    // The parts of an APPEND; quoted holds the date-time when it needs escaping,
    // flagList the flags' parenthesized list.
    std::vector<Part> appendParts(const std::string& mailbox, const std::string& dateTime, const MessageReader& message,
                                  const std::vector<std::string>& flags, std::string& quoted, std::string& flagList);
    bool isInFlight(std::string_view tag) const;
    void diagnose(std::string_view text);
    // text with every secret (hideSecret) replaced by "***".
    std::string hidden(std::string text) const;

    std::unique_ptr<Transport> m_transport;
    TextSink m_diagnostics;
    Timeouts m_timeouts;
    TextSink m_trace;
    std::vector<std::string> m_secrets;
    ResponseFramer m_framer;
    std::vector<char> m_readBuf;
    std::string m_out;             // a command being built; its memory is kept for the next one
    std::string m_appendMailbox;   // the mailbox of the last APPEND ...
    std::string m_appendHead;      // ... and its "APPEND <mailbox> " prefix
    // Tags of pipelined APPENDs not yet taken, and completions read before their turn.
    std::vector<std::string> m_inFlight;
    std::vector<std::pair<std::string, Response>> m_completed;
    ConnectionState m_state = ConnectionState::NotAuthenticated;
    std::set<std::string, std::less<>> m_capabilities;
    bool m_nonSyncLiterals = false;
    bool m_literalPlus = false; // LITERAL+: non-synchronizing literals of any size
    bool m_capabilitiesAfterSignIn = false; // the list announced once signed in is known
    bool m_readStopped = false;  // end of stream or a read failure: nothing more will come
    bool m_writeFailed = false;
    StreamFailure m_writeFailure = StreamFailure::Other;
    bool m_sawBye = false;
    bool m_protocolViolated = false;
    std::uint32_t m_exists = 0;
    std::string m_selectedMailbox;
    std::optional<std::vector<std::string>> m_permanentFlags; // of the SELECT in progress
    std::map<std::string, std::optional<std::vector<std::string>>> m_permanentFlagsOf;
    std::set<std::string, std::less<>> m_emptyWhenSelected;
    // A pipelined SELECT's answer, kept when its completion is read: the count
    // and flags of a later one may follow before takeSelect.
    struct SelectAnswer {
        std::uint32_t exists = 0;
        std::optional<std::vector<std::string>> flags;
    };
    std::map<std::string, std::optional<SelectAnswer>, std::less<>> m_selects; // by tag, until taken
    std::string m_lastSelect; // the tag of the last SELECT sent, when it was pipelined
    std::map<std::string, std::string, std::less<>> m_unselectOf; // a pipelined SELECT's tag: its UNSELECT's
    // Untagged data while a command runs is also handed here (FETCH, SEARCH, NAMESPACE, LIST).
    std::function<void(const Response&)> m_onData;
    std::string m_readError;     // why reading stopped ("EOF" at the end of the stream)
    StreamFailure m_readFailure = StreamFailure::Other;
    int m_unhandledInARow = 0;
    DiagnosticLines m_diagnosticLines;
};

} // namespace yantu::imap
