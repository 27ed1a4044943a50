#include "core/imap/connection.h"

#include "core/imap/answers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/ascii.h"
#include "core/imap/datetime.h"
#include "core/imap/keywords.h"
#include "core/imap/tls_stream.h"
#include "core/imap/utf7.h"
#include "core/imap/wire.h"

namespace yantu::imap {

namespace {

constexpr std::size_t kNonSyncLiteralMax = 4096;
constexpr std::size_t kReadChunk = 64 * 1024;
// Responses that cannot be used, in a row, before the connection is given up.
constexpr int kMaxUnhandledInARow = 8;

// A refused sign-in concerns the account, whatever code came with it, unless the
// server is only busy or going away.
Error signInRefused(const Response& r)
{
    Error e = responseError(r);
    if (e.is(ErrorKind::Final)) e.setScope(ErrorScope::Account);
    return e;
}

// Clears the data handler however the command ends.
struct DataHandler {
    DataHandler(std::function<void(const Response&)>& slot, std::function<void(const Response&)> handler) : m_slot(slot)
    {
        m_slot = std::move(handler);
    }
    ~DataHandler() { m_slot = nullptr; }
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;
    std::function<void(const Response&)>& m_slot;
};

// The connection is gone (or must be given up): a new one may do better.
Error lost(std::string text, TransportFault fault = TransportFault::Reset)
{
    return Error(std::move(text), ErrorKind::RetryNow, ErrorScope::Connection).setTransport(fault);
}

} // namespace

Connection::Connection(std::unique_ptr<Transport> transport, TextSink diagnostics, Timeouts timeouts)
    : m_transport(std::move(transport)), m_diagnostics(std::move(diagnostics)), m_timeouts(timeouts),
      m_readBuf(kReadChunk)
{
}

Connection::~Connection()
{
    if (m_transport) m_transport->close();
}

Result<std::unique_ptr<Connection>> Connection::open(std::unique_ptr<Transport> transport, TextSink diagnostics,
                                                     Timeouts timeouts)
{
    std::unique_ptr<Connection> c(new Connection(std::move(transport), std::move(diagnostics), timeouts));
    auto greeted = c->readGreeting();
    if (!greeted) return std::unexpected(greeted.error());
    return c;
}

Result<void> Connection::readGreeting()
{
    auto frame = readFrame({m_timeouts.connect, true});
    if (!frame) {
        if (m_readFailure == StreamFailure::Cancelled)
            return fail(kCancelledText, ErrorKind::Cancelled, ErrorScope::Connection);
        if (m_readFailure == StreamFailure::TimedOut)
            return fail(lost("imap: no greeting from the server within " + formatWait(m_timeouts.connect),
                             TransportFault::Unreachable));
        return fail(lost(m_readError.empty() ? std::string("EOF") : m_readError));
    }
    auto greeting = parseResponse(*frame);
    if (!greeting || !greeting->isStatus())
        return fail("invalid greeting received from server: not a status response");
    if (greeting->status == "OK")
        m_state = ConnectionState::NotAuthenticated;
    else if (greeting->status == "PREAUTH")
        m_state = ConnectionState::Authenticated;
    else if (greeting->status == "BYE") {
        m_state = ConnectionState::LoggedOut;
        m_sawBye = true;
    } else
        return fail("invalid greeting received from server: " + greeting->status);

    bool haveCapabilities = greeting->code == "CAPABILITY";
    if (haveCapabilities) setCapabilities(greeting->codeArguments);
    if (!haveCapabilities && m_state != ConnectionState::LoggedOut) {
        if (auto ok = okOr(execute({{"CAPABILITY"}})); !ok) return ok;
    }
    m_literalPlus = hasCapability("LITERAL+");
    m_nonSyncLiterals = m_literalPlus || hasCapability("LITERAL-");
    return {};
}

bool Connection::hasCapability(std::string_view name) const
{
    return m_capabilities.contains(toUpperAscii(name));
}

void Connection::setCapabilities(std::string_view list)
{
    m_capabilities.clear();
    for (auto& cap : splitCapabilities(list)) m_capabilities.insert(std::move(cap));
}

void Connection::hideSecret(std::string secret)
{
    // A secret of one or two characters would blot out the text around it.
    if (secret.size() < 3) return;
    if (std::find(m_secrets.begin(), m_secrets.end(), secret) == m_secrets.end()) m_secrets.push_back(std::move(secret));
}

std::string Connection::hidden(std::string text) const
{
    for (const std::string& secret : m_secrets)
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    return text;
}

void Connection::diagnose(std::string_view text)
{
    if (!m_diagnostics) return;
    const auto line = m_diagnosticLines.admit(text);
    if (!line) return;
    LocalDateTime now = toLocal(std::chrono::system_clock::now());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    m_diagnostics("imap/client " + std::string(stamp) + hidden(*line));
}

Error Connection::closedError() const
{
    // A time-out names what timed out; its "read tcp" text makes it a broken connection to retry.
    if (m_readFailure == StreamFailure::Cancelled)
        return Error(kCancelledText, ErrorKind::Cancelled, ErrorScope::Connection);
    if (m_readFailure == StreamFailure::TimedOut) return lost(m_readError, TransportFault::TimedOut);
    return lost(m_sawBye ? "imap: connection closed during command execution" : "imap: connection closed");
}

Error Connection::violation(const std::string& text)
{
    diagnose(text);
    m_readStopped = true;
    m_protocolViolated = true;
    m_transport->close();
    return lost(text, TransportFault::None);
}

Result<void> Connection::unhandled(std::string_view frame, std::string_view why)
{
    diagnose("cannot handle response " + std::string(frame.substr(0, 200)) + ": " + std::string(why));
    if (++m_unhandledInARow > kMaxUnhandledInARow)
        return std::unexpected(violation("imap: too many responses that cannot be handled"));
    return {};
}

Result<void> Connection::send(std::string_view bytes, bool cancellable)
{
    if (m_trace) m_trace(bytes);
    // A command still being written is cut off by a cancel.
    auto written = m_transport->write(bytes, {m_timeouts.idle, cancellable});
    if (written) return {};
    m_writeFailed = true;
    m_writeFailure = m_transport->lastFailure();
    Error e = written.error();
    if (m_transport->lastFailure() == StreamFailure::Cancelled)
        e.setKind(ErrorKind::Cancelled).setScope(ErrorScope::Connection);
    else
        e.setKind(ErrorKind::RetryNow).setScope(ErrorScope::Connection);
    return fail(std::move(e));
}

std::optional<std::string_view> Connection::readFrame(StreamWait wait)
{
    for (;;) {
        auto framed = m_framer.nextView();
        if (!framed) {
            // The stream can no longer be cut into responses: stop reading it.
            m_readError = framed.error().message();
            diagnose("error reading response: " + m_readError);
            m_readStopped = true;
            m_transport->close();
            return std::nullopt;
        }
        if (*framed) return **framed;
        if (m_readStopped) return std::nullopt;
        auto n = m_transport->readSome(m_readBuf.data(), m_readBuf.size(), wait);
        if (!n || *n == 0) {
            m_readError = n ? std::string("EOF") : n.error().message();
            m_readFailure = n ? StreamFailure::Other : m_transport->lastFailure();
            // After BYE or LOGOUT the server is expected to end the stream; a cancel is no fault.
            if ((!n || m_state != ConnectionState::LoggedOut) && m_readFailure != StreamFailure::Cancelled)
                diagnose("error reading response: " + m_readError);
            m_readStopped = true;
            return std::nullopt;
        }
        std::string_view chunk(m_readBuf.data(), *n);
        if (m_trace) m_trace(chunk);
        m_framer.feed(chunk);
    }
}

void Connection::handleUntagged(const Response& r)
{
    if (r.status == "BYE") {
        m_state = ConnectionState::LoggedOut;
        m_sawBye = true;
        return;
    }
    if (r.isStatus()) {
        if (r.code == "CAPABILITY") setCapabilities(r.codeArguments);
        if (r.code == "PERMANENTFLAGS") m_permanentFlags = parseFlagList(r.codeArguments);
        return;
    }
    if (r.fields.size() >= 2 && r.fields[1].type == Value::Type::Atom && equalsIgnoreCase(r.fields[1].text, "EXISTS")) {
        std::uint32_t n = 0;
        const std::string& digits = r.fields[0].text;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size()) m_exists = n;
        return;
    }
    if (m_onData) m_onData(r);
    if (!r.fields.empty() && r.fields[0].type == Value::Type::Atom && equalsIgnoreCase(r.fields[0].text, "CAPABILITY")) {
        m_capabilities.clear();
        for (std::size_t i = 1; i < r.fields.size(); ++i)
            for (auto& cap : splitCapabilities(r.fields[i].text)) m_capabilities.insert(std::move(cap));
    }
}

Result<Response> Connection::execute(std::span<const Part> parts, const ContinuationHandler& onContinuation)
{
    // Reading has stopped, or the server said goodbye: nothing sent now could be answered.
    if (m_readStopped || m_writeFailed || m_state == ConnectionState::LoggedOut) return fail(lost("imap: connection closed"));
    const std::string tag = newTag();
    bool literalSent = false;
    auto sent = sendCommand(tag, parts, m_nonSyncLiterals ? std::optional(kNonSyncLiteralMax) : std::nullopt,
                            literalSent);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) {
        // The server refused the command before its literal: its reason is the error.
        Response r = std::move(m_completed.back().second);
        m_completed.pop_back();
        Error refused = responseError(r);
        return fail(Error::wrap("imap: cannot send literal: the server answered " + r.status + " ", refused));
    }
    // Once a literal has gone out whole the server may store it: its answer is
    // awaited even after a cancel (bounded by the idle time-out), so the count of
    // stored messages stays true.
    return waitForCompletion(tag, onContinuation, !literalSent);
}

Result<bool> Connection::sendCommand(const std::string& tag, std::span<const Part> parts, std::optional<std::size_t> nonSyncMax,
                                     bool& literalSent, bool cancellable)
{
    literalSent = false;
    // The buffer of the previous command is reused, so a run of APPENDs does not
    // allocate (and fault in) a message-sized block each time; a very large one
    // is not kept.
    constexpr std::size_t kKeepOutCapacity = 1u << 20;
    // Larger literals go out from their own bytes, not through the buffer.
    constexpr std::size_t kCopyLiteralMax = 256u << 10;
    if (m_out.capacity() > kKeepOutCapacity) std::string().swap(m_out);
    std::string& out = m_out;
    out.clear();
    auto sizeOf = [](const Part& p) { return p.message ? p.message->size() : p.bytes.size(); };
    std::size_t reserve = tag.size() + 3;
    for (const auto& p : parts) reserve += (sizeOf(p) > kCopyLiteralMax ? 0 : sizeOf(p)) + (p.literal ? 24 : 0);
    out.reserve(reserve);
    out.append(tag).push_back(' ');
    for (const auto& p : parts) {
        if (!p.literal) {
            out.append(p.bytes);
            continue;
        }
        const std::size_t size = sizeOf(p);
        const bool nonSync = nonSyncMax && size <= *nonSyncMax;
        char count[24];
        auto counted = std::to_chars(count, count + sizeof count, size);
        out.push_back('{');
        out.append(count, counted.ptr);
        out.append(nonSync ? "+}\r\n" : "}\r\n");
        if (!nonSync) {
            // A synchronizing literal: the count line goes out, then the server must ask for the bytes.
            auto sent = send(out);
            if (!sent) return std::unexpected(sent.error());
            out.clear();
            auto go = waitForContinuation(tag);
            if (!go || !*go) return go;
        }
        if (size > kCopyLiteralMax || (p.message && p.message->spooled())) {
            // Written from where it is, a piece at a time when it is in a file:
            // a copy of a large message would double its memory.
            auto head = send(out);
            if (!head) return std::unexpected(head.error());
            out.clear();
            auto body = p.message ? p.message->forEachPiece([this](std::string_view piece) { return send(piece); })
                                  : send(p.bytes);
            if (!body) return std::unexpected(body.error());
        } else {
            out.append(p.message ? std::string_view(p.message->bytes()) : p.bytes);
        }
        literalSent = true;
    }
    out.append("\r\n");
    auto sent = send(out, cancellable);
    if (!sent) return std::unexpected(sent.error());
    return true;
}

bool Connection::isInFlight(std::string_view tag) const
{
    return std::find(m_inFlight.begin(), m_inFlight.end(), tag) != m_inFlight.end();
}

Result<bool> Connection::waitForContinuation(const std::string& tag)
{
    auto r = readFor(tag, true, {}, true);
    if (!r) return std::unexpected(r.error());
    if (!*r) return true;
    // Refused before its literal: kept for the command's caller to take.
    m_completed.emplace_back(tag, std::move(**r));
    return false;
}

Result<Response> Connection::waitForCompletion(const std::string& tag, const ContinuationHandler& onContinuation,
                                               bool cancellable)
{
    auto r = readFor(tag, false, onContinuation, cancellable);
    if (!r) return std::unexpected(r.error());
    return std::move(**r);
}

Result<std::optional<Response>> Connection::readFor(const std::string& tag, bool wantContinuation,
                                                    const ContinuationHandler& onContinuation, bool cancellable)
{
    m_unhandledInARow = 0;
    for (;;) {
        auto frame = readFrame({m_timeouts.idle, cancellable});
        if (!frame) return std::unexpected(closedError());
        auto r = parseResponse(*frame);
        if (!r) {
            if (auto go = unhandled(*frame, r.error().message()); !go) return std::unexpected(go.error());
            continue;
        }
        // A server's words go on into errors, the log and the window: never with a secret in them.
        if (!m_secrets.empty() && (r->isStatus() || r->kind == ResponseKind::Continuation)) {
            r->text = hidden(std::move(r->text));
            r->codeArguments = hidden(std::move(r->codeArguments));
        }
        switch (r->kind) {
        case ResponseKind::Continuation:
            if (wantContinuation) return std::nullopt;
            // Nothing is pending that the server could ask for: it does not follow the protocol.
            if (!onContinuation) return std::unexpected(violation("imap: unexpected continuation request"));
            if (auto sent = send(onContinuation(*r)); !sent) return std::unexpected(sent.error());
            break;
        case ResponseKind::Tagged:
            if (auto pipelined = m_selects.find(r->tag); pipelined != m_selects.end()) {
                // Its data came just before; a SELECT sent after it brings its own.
                pipelined->second = SelectAnswer{m_exists, std::move(m_permanentFlags)};
                m_permanentFlags.reset();
            }
            if (r->tag == tag) {
                if (r->status == "OK" && r->code == "CAPABILITY") setCapabilities(r->codeArguments);
                return std::optional<Response>(std::move(*r));
            }
            if (isInFlight(r->tag)) {
                // Another pipelined command's completion, ahead of this one: kept for its turn.
                m_completed.emplace_back(r->tag, std::move(*r));
                break;
            }
            if (auto go = unhandled(*frame, "unknown tag"); !go) return std::unexpected(go.error());
            continue;
        case ResponseKind::Untagged: handleUntagged(*r); break;
        }
        m_unhandledInARow = 0;
    }
}

Result<void> Connection::login(const std::string& username, const std::string& password)
{
    if (m_state == ConnectionState::Authenticated || m_state == ConnectionState::Selected)
        return fail("Already logged in");
    if (hasCapability("LOGINDISABLED")) return fail("Login is disabled in current state");
    // Each argument is a quoted string when every byte is printable ASCII, else a literal.
    std::string quotedUser, quotedPass;
    auto argument = [](const std::string& value, std::string& storage) -> Part {
        if (!isQuotable(value)) return {value, true};
        storage = quote(value);
        return {storage};
    };
    auto r = execute({{"LOGIN "}, argument(username, quotedUser), {" "}, argument(password, quotedPass)});
    if (!r) return std::unexpected(r.error());
    if (r->status != "OK") return fail(signInRefused(*r));
    signedIn(*r);
    return {};
}

void Connection::signedIn(const Response& ok)
{
    m_state = ConnectionState::Authenticated;
    if (ok.code == "CAPABILITY") literalsAfterSignIn();
}

void Connection::literalsAfterSignIn()
{
    m_capabilitiesAfterSignIn = true;
    // Only ever more: what was announced before the sign-in holds for its literals already.
    m_literalPlus = m_literalPlus || hasCapability("LITERAL+");
    m_nonSyncLiterals = m_nonSyncLiterals || m_literalPlus || hasCapability("LITERAL-");
}

Result<void> Connection::learnCapabilitiesAfterSignIn()
{
    if (m_capabilitiesAfterSignIn) return {};
    if (auto ok = requireLoggedIn(); !ok) return ok;
    // Asked once: a server that will not tell keeps what it told before.
    m_capabilitiesAfterSignIn = true;
    if (auto ok = okOr(execute({{"CAPABILITY"}})); !ok) return ok;
    literalsAfterSignIn();
    return {};
}

Result<void> Connection::authenticate(SaslMechanism& mechanism)
{
    if (m_state != ConnectionState::NotAuthenticated) return fail("Already logged in");
    auto started = mechanism.start();
    if (!started) return std::unexpected(started.error());

    std::string line = "AUTHENTICATE " + started->mechanism;
    bool initialPending = started->initialResponse.has_value();
    if (initialPending && hasCapability("SASL-IR")) {
        const std::string& ir = *started->initialResponse;
        line += " " + (ir.empty() ? std::string("=") : base64Encode(ir));
        initialPending = false;
    }

    std::optional<Error> saslError;
    auto onContinuation = [&](const Response& r) -> std::string {
        if (initialPending && r.text.empty()) {
            initialPending = false;
            return base64Encode(*started->initialResponse) + "\r\n";
        }
        if (saslError) return "*\r\n";
        auto challenge = base64Decode(r.text);
        if (!challenge) {
            saslError = challenge.error();
            return "*\r\n";
        }
        auto answer = mechanism.next(*challenge);
        if (!answer) {
            saslError = answer.error();
            return "*\r\n";
        }
        return base64Encode(*answer) + "\r\n";
    };
    auto r = execute({{line}}, onContinuation);
    if (!r) return std::unexpected(r.error());
    // The mechanism's own failure (a token it cannot use) concerns the account, as a refusal does.
    if (saslError) return fail(Error(*saslError).setScope(ErrorScope::Account));
    if (r->status != "OK") return fail(signInRefused(*r));
    signedIn(*r);
    return {};
}

Result<void> Connection::requireLoggedIn() const
{
    // After a BYE: the connection is of no more use, a new one signs in again.
    if (m_state != ConnectionState::Authenticated && m_state != ConnectionState::Selected)
        return fail(lost("Not logged in"));
    return {};
}

std::string Connection::mailboxArgument(const std::string& mailbox) const
{
    if (equalsIgnoreCase(mailbox, "INBOX")) return mailbox;
    return quote(encodeMailboxName(mailbox));
}

Result<void> Connection::create(const std::string& mailbox)
{
    if (auto ok = requireLoggedIn(); !ok) return ok;
    std::string name = quote(encodeMailboxName(mailbox));
    return okOr(execute({{"CREATE "}, {name}}));
}

Result<bool> Connection::mailboxListed(const std::string& mailbox)
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    // The name as the server spells it back; "%" or "*" in it match more, and are compared away.
    const std::string encoded = encodeMailboxName(mailbox);
    bool listed = false;
    DataHandler handler(m_onData, [&](const Response& d) {
        const auto entry = listEntry(d);
        if (!entry || entry->nonExistent) return;
        const std::string& name = entry->name;
        listed = listed || name == encoded || (equalsIgnoreCase(name, "INBOX") && equalsIgnoreCase(encoded, "INBOX"));
    });
    const std::string name = quote(encoded);
    if (auto ok = okOr(execute({{"LIST \"\" "}, {name}})); !ok) return std::unexpected(ok.error());
    return listed;
}

Result<std::vector<std::string>> Connection::listMailboxes(const std::string& pattern)
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    std::vector<std::string> names;
    DataHandler handler(m_onData, [&](const Response& d) {
        const auto entry = listEntry(d);
        if (!entry || entry->nonExistent || entry->noSelect) return;
        if (auto name = decodeMailboxName(entry->name)) names.push_back(std::move(*name));
    });
    const std::string quoted = quote(encodeMailboxName(pattern));
    if (auto ok = okOr(execute({{"LIST \"\" "}, {quoted}})); !ok) return std::unexpected(ok.error());
    return names;
}

Result<std::uint32_t> Connection::messageCount(const std::string& mailbox)
{
    auto counts = messageCounts({mailbox});
    if (!counts) return std::unexpected(counts.error());
    return counts->front();
}

Result<std::vector<std::uint32_t>> Connection::messageCounts(const std::vector<std::string>& mailboxes)
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    std::map<std::string, std::uint32_t> counted; // by the name as the server wrote it
    DataHandler handler(m_onData, [&](const Response& d) {
        if (auto status = statusMessages(d)) counted[status->name] = status->messages;
    });
    // All asked at once, one round trip; asked even after a cancel, as a
    // DELETE is: whether a mailbox is empty decides whether it may go.
    std::vector<std::string> tags;
    for (const std::string& mailbox : mailboxes) {
        Result<std::string> tag;
        if (m_state == ConnectionState::Selected && mailbox == m_selectedMailbox) {
            // STATUS of the mailbox this connection has open tells what it last
            // told this connection (Dovecot), not what it holds now: NOOP
            // brings the new EXISTS.
            const Part noop[] = {{"NOOP"}};
            tag = sendPipelined(noop, std::nullopt, false);
        } else {
            const std::string name = mailboxArgument(mailbox);
            const Part parts[] = {{"STATUS "}, {name}, {" (MESSAGES)"}};
            tag = sendPipelined(parts, std::nullopt, false);
        }
        if (!tag) return std::unexpected(tag.error());
        tags.push_back(std::move(*tag));
    }
    std::optional<Error> refused;
    for (const std::string& tag : tags) {
        auto r = takeCompletion(tag);
        if (!r) return std::unexpected(r.error());
        if (r->status != "OK" && !refused) refused = responseError(*r);
    }
    if (refused) return fail(*refused);
    std::vector<std::uint32_t> counts;
    for (const std::string& mailbox : mailboxes) {
        if (m_state == ConnectionState::Selected && mailbox == m_selectedMailbox) {
            counts.push_back(m_exists);
            continue;
        }
        const std::string encoded = encodeMailboxName(mailbox);
        auto found = counted.find(encoded);
        if (found == counted.end() && equalsIgnoreCase(mailbox, "INBOX"))
            found = std::find_if(counted.begin(), counted.end(),
                                 [](const auto& c) { return equalsIgnoreCase(c.first, "INBOX"); });
        if (found == counted.end()) return fail("imap: no message count for \"" + mailbox + "\" in the STATUS answers");
        counts.push_back(found->second);
    }
    return counts;
}

Result<void> Connection::select(const std::string& mailbox)
{
    // Both commands in one round trip, as when made ready ahead.
    auto tag = sendSelect(mailbox);
    if (!tag) return std::unexpected(tag.error());
    return takeSelect(*tag, mailbox);
}

Result<void> Connection::selectDone(const Response& r, const std::string& mailbox, bool last, std::uint32_t exists,
                                    const std::optional<std::vector<std::string>>& flags)
{
    if (r.status != "OK") {
        // A failed SELECT leaves no mailbox selected.
        if (last && m_state == ConnectionState::Selected) m_state = ConnectionState::Authenticated;
        return fail(responseError(r));
    }
    m_permanentFlagsOf[mailbox] = flags;
    if (exists == 0)
        m_emptyWhenSelected.insert(mailbox);
    else
        m_emptyWhenSelected.erase(mailbox);
    if (last && m_state != ConnectionState::LoggedOut) {
        m_state = ConnectionState::Selected;
        m_selectedMailbox = mailbox;
    }
    return {};
}

const std::optional<std::vector<std::string>>& Connection::permanentFlags(const std::string& mailbox) const
{
    static const std::optional<std::vector<std::string>> unknown;
    auto found = m_permanentFlagsOf.find(mailbox);
    return found == m_permanentFlagsOf.end() ? unknown : found->second;
}

Result<std::string> Connection::sendCreate(const std::string& mailbox)
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    const std::string name = quote(encodeMailboxName(mailbox));
    const Part parts[] = {{"CREATE "}, {name}};
    return sendPipelined(parts, std::nullopt);
}

Result<std::string> Connection::sendSelect(const std::string& mailbox)
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    const std::string name = mailboxArgument(mailbox);
    const Part parts[] = {{"SELECT "}, {name}};
    auto tag = sendPipelined(parts, std::nullopt);
    if (!tag) return tag;
    // Until its answer is taken, no mailbox counts as selected.
    m_selectedMailbox.clear();
    m_selects.emplace(*tag, std::nullopt);
    m_lastSelect = *tag;
    if (hasCapability("UNSELECT")) {
        // Closed again at once, without expunging: nothing is appended into the
        // mailbox the connection holds open (GNU Mailutils keeps only one of the
        // messages appended into the mailbox it has open read-write).
        const Part unselect[] = {{"UNSELECT"}};
        auto closeTag = sendPipelined(unselect, std::nullopt);
        if (!closeTag) return std::unexpected(closeTag.error());
        m_unselectOf[*tag] = *closeTag;
    }
    return tag;
}

Result<std::string> Connection::sendDelete(const std::string& mailbox)
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    const std::string name = quote(encodeMailboxName(mailbox));
    const Part parts[] = {{"DELETE "}, {name}};
    return sendPipelined(parts, std::nullopt, false);
}

Result<void> Connection::takeSelect(const std::string& tag, const std::string& mailbox)
{
    auto r = takeCompletion(tag);
    auto kept = m_selects.find(tag);
    std::optional<SelectAnswer> answer;
    if (kept != m_selects.end()) {
        answer = std::move(kept->second);
        m_selects.erase(kept);
    }
    std::optional<Result<Response>> closed; // the UNSELECT behind it
    if (auto u = m_unselectOf.find(tag); u != m_unselectOf.end()) {
        const std::string closeTag = u->second;
        m_unselectOf.erase(u);
        closed = takeCompletion(closeTag);
    }
    if (!r) return std::unexpected(r.error());
    if (closed && !*closed) return std::unexpected(closed->error());
    if (!answer) return fail("imap: no SELECT in flight with tag " + tag);
    const bool last = tag == m_lastSelect;
    if (last) m_lastSelect.clear();
    auto done = selectDone(*r, mailbox, last, answer->exists, answer->flags);
    // Closed again: the answers say what the mailbox holds and keeps; nothing stays open.
    if (closed && last && (*closed)->status == "OK" && m_state == ConnectionState::Selected) {
        m_state = ConnectionState::Authenticated;
        m_selectedMailbox.clear();
    }
    return done;
}

Result<void> Connection::openForReading(const std::string& mailbox)
{
    if (!hasCapability("UNSELECT")) return select(mailbox);
    if (auto ok = requireLoggedIn(); !ok) return ok;
    m_selectedMailbox.clear();
    m_lastSelect.clear();
    m_exists = 0;
    m_permanentFlags.reset();
    // Read-only: APPENDs into it are kept (where a mailbox selected read-write
    // would lose them), and its PERMANENTFLAGS say nothing of what they keep.
    auto r = execute({{"EXAMINE "}, {mailboxArgument(mailbox)}});
    m_permanentFlags.reset();
    if (!r) return std::unexpected(r.error());
    if (r->status != "OK") {
        if (m_state == ConnectionState::Selected) m_state = ConnectionState::Authenticated;
        return fail(responseError(*r));
    }
    if (m_exists == 0)
        m_emptyWhenSelected.insert(mailbox);
    else
        m_emptyWhenSelected.erase(mailbox);
    if (m_state != ConnectionState::LoggedOut) {
        m_state = ConnectionState::Selected;
        m_selectedMailbox = mailbox;
    }
    return {};
}

std::vector<Connection::Part> Connection::appendParts(const std::string& mailbox, const std::string& dateTime,
                                                     const MessageReader& message,
                                                     const std::vector<std::string>& flags, std::string& quoted,
                                                     std::string& flagList)
{
    // An import appends to one mailbox many times over: its encoded name is kept.
    if (m_appendHead.empty() || m_appendMailbox != mailbox) {
        m_appendMailbox = mailbox;
        m_appendHead = "APPEND " + mailboxArgument(mailbox) + " ";
    }
    std::vector<Part> parts{{m_appendHead}};
    // "APPEND box (\Seen $Forwarded) "date" {n}": flags are atoms, written as they are.
    if (!flags.empty()) {
        flagList = "(";
        for (const auto& flag : flags) flagList += (flagList.size() > 1 ? " " : "") + flag;
        flagList += ") ";
        parts.push_back({flagList});
    }
    // The usual date-time has nothing to escape: it goes between quotes as is.
    if (dateTime.find_first_of("\\\"") == std::string::npos) {
        parts.insert(parts.end(), {{"\""}, {dateTime}, {"\" "}, {{}, true, &message}});
        return parts;
    }
    quoted = quote(dateTime) + " ";
    parts.insert(parts.end(), {{quoted}, {{}, true, &message}});
    return parts;
}

Result<std::string> Connection::sendAppend(const std::string& mailbox, const std::string& dateTime,
                                           const MessageReader& message, const std::vector<std::string>& flags)
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    m_emptyWhenSelected.erase(mailbox);
    std::string quoted, flagList;
    const std::vector<Part> parts = appendParts(mailbox, dateTime, message, flags, quoted, flagList);
    std::optional<std::size_t> nonSyncMax;
    if (m_literalPlus)
        nonSyncMax = std::numeric_limits<std::size_t>::max();
    else if (m_nonSyncLiterals)
        nonSyncMax = kNonSyncLiteralMax;
    return sendPipelined(parts, nonSyncMax);
}

Result<std::string> Connection::sendPipelined(std::span<const Part> parts, std::optional<std::size_t> nonSyncMax,
                                              bool cancellable)
{
    if (m_readStopped || m_writeFailed || m_state == ConnectionState::LoggedOut) return fail(lost("imap: connection closed"));
    std::string tag = newTag();
    // In flight from the first byte: a continuation wait keeps its completion too.
    m_inFlight.push_back(tag);
    bool literalSent = false;
    auto sent = sendCommand(tag, parts, nonSyncMax, literalSent, cancellable);
    if (!sent) return std::unexpected(sent.error());
    return tag;
}

bool Connection::completed(std::string_view tag) const
{
    return std::any_of(m_completed.begin(), m_completed.end(), [&](const auto& c) { return c.first == tag; });
}

Result<void> Connection::awaitCompletion(const std::string& tag)
{
    if (!isInFlight(tag)) return fail("imap: no command in flight with tag " + tag);
    if (completed(tag)) return {};
    auto r = waitForCompletion(tag, {}, false);
    if (!r) return std::unexpected(r.error());
    m_completed.emplace_back(tag, std::move(*r));
    return {};
}

Result<Response> Connection::takeCompletion(const std::string& tag)
{
    auto flying = std::find(m_inFlight.begin(), m_inFlight.end(), tag);
    if (flying == m_inFlight.end()) return fail("imap: no command in flight with tag " + tag);
    auto kept = std::find_if(m_completed.begin(), m_completed.end(), [&](const auto& c) { return c.first == tag; });
    if (kept != m_completed.end()) {
        Response r = std::move(kept->second);
        m_completed.erase(kept);
        m_inFlight.erase(flying);
        return r;
    }
    auto r = waitForCompletion(tag, {}, false);
    // Found again: waiting may have kept other completions, never removed a tag.
    m_inFlight.erase(std::find(m_inFlight.begin(), m_inFlight.end(), tag));
    return r;
}

Result<void> Connection::fetchHeaders(std::string_view uidSet, std::string_view fields,
                                      const std::function<void(const FetchedHeader&)>& each, bool withText)
{
    if (m_state != ConnectionState::Selected) return fail("No mailbox selected");
    const std::string items = " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + std::string(fields) + ")]" +
                              (withText ? " BODY.PEEK[TEXT])" : ")");
    DataHandler handler(m_onData, [&](const Response& r) {
        if (auto fetched = fetchedHeader(r, withText)) each(*fetched);
    });
    return okOr(execute({{"UID FETCH "}, {uidSet}, {items}}));
}

Result<std::vector<std::uint32_t>> Connection::searchHeader(std::string_view field,
                                                            const std::vector<std::string>& values)
{
    if (m_state != ConnectionState::Selected) return fail("No mailbox selected");
    if (values.empty()) return std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> uids;
    DataHandler handler(m_onData, [&](const Response& r) {
        if (auto found = searchNumbers(r)) uids.insert(uids.end(), found->begin(), found->end());
    });
    // "OR OR k1 k2 k3": OR takes two keys, so n keys take n - 1 ORs in front.
    std::string command = "UID SEARCH ";
    for (std::size_t i = 1; i < values.size(); ++i) command += "OR ";
    const std::string key = "HEADER " + quote(field) + " ";
    for (std::size_t i = 0; i < values.size(); ++i) command += (i ? " " : "") + key + quote(values[i]);
    if (auto ok = okOr(execute({{command}})); !ok) return std::unexpected(ok.error());
    return uids;
}

Result<std::optional<bool>> Connection::quotaRoomFor(const std::string& mailbox, std::uint64_t bytes)
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    std::optional<bool> room;
    DataHandler handler(m_onData, [&](const Response& d) {
        if (auto fits = imap::quotaRoomFor(d, bytes)) room = room.value_or(true) && *fits;
    });
    if (auto ok = okOr(execute({{"GETQUOTAROOT "}, {mailboxArgument(mailbox)}})); !ok)
        return std::unexpected(ok.error());
    return room;
}

Result<void> Connection::noop() { return okOr(execute({{"NOOP"}})); }

Result<MailboxNaming> Connection::personalNamespace()
{
    if (auto ok = requireLoggedIn(); !ok) return std::unexpected(ok.error());
    std::vector<Response> data;
    const bool announced = hasCapability("NAMESPACE");
    Result<Response> r;
    {
        DataHandler handler(m_onData, [&](const Response& d) { data.push_back(d); });
        r = announced ? execute({{"NAMESPACE"}}) : execute({{"LIST \"\" \"\""}});
    }
    if (auto ok = okOr(r); !ok) return std::unexpected(ok.error());
    for (const Response& d : data)
        if (auto naming = announced ? namingFromNamespace(d) : namingFromList(d)) return *naming;
    return fail(announced ? "imap: no personal namespace in the NAMESPACE response" : "imap: no hierarchy delimiter in the LIST response");
}

std::optional<std::uint64_t> Connection::appendLimit() const
{
    // Kept upper case, as announced: "APPENDLIMIT=35651584". A bare APPENDLIMIT
    // says the limit differs by mailbox; then nothing is known here.
    constexpr std::string_view key = "APPENDLIMIT=";
    for (auto it = m_capabilities.lower_bound(key); it != m_capabilities.end() && it->starts_with(key); ++it) {
        std::uint64_t limit = 0;
        const char* first = it->data() + key.size();
        const char* last = it->data() + it->size();
        auto parsed = std::from_chars(first, last, limit);
        if (parsed.ec == std::errc() && parsed.ptr == last && first != last) return limit;
    }
    return std::nullopt;
}

void Connection::drop()
{
    m_readStopped = true;
    m_transport->close();
}

Result<void> Connection::logout()
{
    if (m_state == ConnectionState::LoggedOut) return fail("Already logged out");
    auto r = execute({{"LOGOUT"}});
    m_state = ConnectionState::LoggedOut;
    m_transport->close();
    m_readStopped = true;
    return okOr(r);
}

} // namespace yantu::imap
