#include "support/fake_imap_server.h"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace yantu::test {

using Script = ScriptedImapServer::Script;

// The text is kept as written; tag placeholders are filled in when the step runs, since the
// client's tags are not known before.
Script& Script::send(std::string text)
{
    m_steps.push_back({Kind::Send, std::move(text)});
    return *this;
}
Script& Script::expect(std::string pattern)
{
    m_steps.push_back({Kind::Expect, std::move(pattern)});
    return *this;
}
// n counts from the last byte an expectation consumed, including bytes that have already arrived.
Script& Script::readThenClose(std::size_t n)
{
    m_steps.push_back({Kind::ReadThenClose, {}, n});
    return *this;
}
Script& Script::close()
{
    m_steps.push_back({Kind::Close, {}});
    return *this;
}
// fn runs on the server's thread between two steps, so whatever it shares with the test needs its
// own synchronisation.
Script& Script::call(std::function<void()> fn)
{
    m_steps.push_back({Kind::Call, {}, 0, std::move(fn)});
    return *this;
}
// Copies the steps, so later changes to more have no effect here. more must be a different script:
// a vector cannot insert a range of itself.
Script& Script::then(const Script& more)
{
    m_steps.insert(m_steps.end(), more.m_steps.begin(), more.m_steps.end());
    return *this;
}
// Counts only as the first step. serve() then ends the connection after the handshake, so steps
// after it do not run; in any other place it is ignored.
Script& Script::expectHandshakeFailure()
{
    m_steps.push_back({Kind::HandshakeFailure, {}});
    return *this;
}

namespace {

// Makes bytes readable in an error message: CR and LF as "\\r" and "\\n", others outside printable
// ASCII as hex, such as "\\xc3". max counts input bytes, so the escaped text may be longer.
std::string printable(std::string_view s, std::size_t max = 200)
{
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c < 0x20 || c > 0x7e) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out.push_back(static_cast<char>(c));
    }
    if (s.size() > max) out += "...";
    return out;
}

bool isTagChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "dd-Mon-yyyy hh:mm:ss +zzzz" with a space-padded day.
bool looksLikeDateTime(std::string_view s)
{
    // D stands for a digit, S for a sign and M for a letter of the month; anything else must match
    // itself. Digits are not checked for range. The 26 characters are also the length expect()
    // waits for.
    static const std::string shape = "DD-MMM-DDDD DD:DD:DD SDDDD";
    if (s.size() != shape.size()) return false;
    static const std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = s[i];
        switch (shape[i]) {
        case 'D':
            // Only the first character may be a space, as in " 7-Feb-2024 10:00:00 +0100".
            if (!(c >= '0' && c <= '9') && !(i == 0 && c == ' ')) return false;
            break;
        case 'S':
            if (c != '+' && c != '-') return false;
            break;
        case 'M': break;
        default:
            if (c != shape[i]) return false;
        }
    }
    std::string_view mon = s.substr(3, 3);
    // Steps by whole names, as a plain search in the table would also accept "anF".
    for (std::size_t m = 0; m < 12; ++m)
        if (months.substr(m * 3, 3) == mon) return true;
    return false;
}

struct Segment {
    enum class Kind { Text, Tag, Date } kind;
    std::string text;
};

// Cuts a pattern into literal text and placeholders: "<TAG> NOOP" becomes a Tag and the text "
// NOOP". An empty pattern gives no segments, so expecting it succeeds at once.
std::vector<Segment> compile(const std::string& pattern)
{
    std::vector<Segment> out;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        auto tag = pattern.find("<TAG>", pos);
        auto date = pattern.find("<DATE>", pos);
        // find returns npos, the largest value, for a placeholder that is not there, so the
        // minimum is the nearer one and is npos only when both are absent.
        auto next = std::min(tag, date);
        if (next == std::string::npos) {
            out.push_back({Segment::Kind::Text, pattern.substr(pos)});
            break;
        }
        if (next > pos) out.push_back({Segment::Kind::Text, pattern.substr(pos, next - pos)});
        if (next == tag) {
            out.push_back({Segment::Kind::Tag, {}});
            pos = next + 5;
        } else {
            out.push_back({Segment::Kind::Date, {}});
            pos = next + 6;
        }
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement holding the searched text is not
// expanded again. from must not be empty.
std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

} // namespace

// The server's thread owns the connection state and is the one that runs io. The test's thread
// reads just the results: the four lists under mu, and index, which is atomic.
struct ScriptedImapServer::Impl {
    Options options;
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{io};
    std::vector<Script> scripts;
    std::thread thread;
    bool started = false;
    unsigned short port = 0;

    mutable std::mutex mu;
    std::vector<std::string> errors;
    std::vector<std::string> dates;
    std::vector<std::string> tags;
    std::vector<std::string> received;

    // Per connection
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream;
    // Bytes received but not yet matched; expect() removes what it used.
    std::string in;
    std::string lastTag;
    std::vector<std::string> connectionTags; // this connection's, in order
    std::atomic<std::size_t> index{0};

    void error(std::string text)
    {
        std::lock_guard lock(mu);
        errors.push_back("connection " + std::to_string(index.load()) + ": " + std::move(text));
    }

    // Runs one asynchronous operation, giving up after the time-out.
    template <class Start>
    std::pair<std::error_code, std::size_t> run(Start start)
    {
        // The handler writes to these locals by reference, so it must have finished before this
        // function returns.
        std::error_code ec;
        std::size_t n = 0;
        bool done = false;
        // An io_context that has run out of work is stopped, and would return at once without
        // this.
        io.restart();
        start([&](std::error_code e, std::size_t k) {
            ec = e;
            n = k;
            done = true;
        });
        io.run_for(options.timeout);
        // After a time-out the operation is cancelled, and io runs once more until the cancelled
        // handler has been called. Its error is then replaced, so that callers see a time-out and
        // not an abort.
        if (!done) {
            std::error_code ignored;
            if (stream) stream->lowest_layer().cancel(ignored);
            acceptor.cancel(ignored);
            io.restart();
            io.run();
            ec = asio::error::timed_out;
        }
        return {ec, n};
    }

    // Reads more bytes into `in`; false at the end of the stream or on a failure.
    bool readMore(std::string* why = nullptr)
    {
        char buf[16384];
        auto [ec, n] = run([&](auto handler) { stream->async_read_some(asio::buffer(buf), handler); });
        if (ec) {
            // A client that closes the connection without the TLS closing message gives
            // stream_truncated, which counts as an ordinary end.
            if (why) *why = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? "EOF" : ec.message();
            return false;
        }
        in.append(buf, n);
        std::lock_guard lock(mu);
        // start() has already made one entry for each script, so index is in range here.
        received[index].append(buf, n);
        return true;
    }

    bool expect(const std::string& pattern)
    {
        std::size_t pos = 0;
        for (const auto& seg : compile(pattern)) {
            // Tags have a fixed width of six characters; a client with another tag length would
            // need this changed.
            std::size_t len = seg.kind == Segment::Kind::Text ? seg.text.size()
                              : seg.kind == Segment::Kind::Tag ? 6
                                                               : 26;
            // Compares what has arrived before reading more, so a wrong byte fails at once instead
            // of after the time-out. For the text "a OK" with "a " received, have is 2, the part
            // matches, and more is read. A date is checked only when complete.
            for (;;) {
                std::size_t have = std::min(len, in.size() - pos);
                std::string_view got(in.data() + pos, have);
                bool ok = true;
                if (seg.kind == Segment::Kind::Text) ok = got == std::string_view(seg.text).substr(0, have);
                else if (seg.kind == Segment::Kind::Tag)
                    ok = std::all_of(got.begin(), got.end(), isTagChar);
                if (!ok) {
                    error("expected \"" + printable(pattern) + "\", got \"" + printable(in) + "\"");
                    return false;
                }
                if (have == len) break;
                std::string why;
                if (!readMore(&why)) {
                    error("expected \"" + printable(pattern) + "\", got \"" + printable(in) + "\" then " + why);
                    return false;
                }
            }
            std::string value = in.substr(pos, len);
            if (seg.kind == Segment::Kind::Date) {
                if (!looksLikeDateTime(value)) {
                    error("not an IMAP date-time: \"" + printable(value) + "\"");
                    return false;
                }
                std::lock_guard lock(mu);
                dates.push_back(value);
            } else if (seg.kind == Segment::Kind::Tag) {
                // A later expectation overwrites this, while connectionTags keeps the earlier ones
                // for "<TAG-k>".
                lastTag = value;
                connectionTags.push_back(value);
                std::lock_guard lock(mu);
                tags.push_back(value);
            }
            pos += len;
        }
        // What follows the match stays for the next step, as when a client sends several commands
        // together. On a failure nothing is removed, so the message shows the input from the start
        // of the pattern.
        in.erase(0, pos);
        return true;
    }

    bool send(const std::string& text)
    {
        // After the tags a, b and c, "<TAG>" becomes c, "<TAG-1>" b and "<TAG-2>" a. A placeholder
        // reaching further back than the first tag is sent as it stands.
        std::string out = replaceAll(text, "<TAG>", lastTag);
        // "<TAG-k>": the tag k expectations before the last, for answers to pipelined commands.
        for (std::size_t k = 1; k < connectionTags.size(); ++k)
            out = replaceAll(out, "<TAG-" + std::to_string(k) + ">", connectionTags[connectionTags.size() - 1 - k]);
        auto [ec, n] = run([&](auto handler) { asio::async_write(*stream, asio::buffer(out), handler); });
        if (ec) {
            error("cannot send \"" + printable(out) + "\": " + ec.message());
            return false;
        }
        return true;
    }

    // Closes the TCP socket without a TLS shutdown, so the client sees the connection break off.
    void hangUp()
    {
        std::error_code ignored;
        stream->lowest_layer().close(ignored);
    }

    void serve(const Script& script)
    {
        // The accept and handshake handlers take only an error; the small wrappers add a count of
        // 0 to fit run().
        auto [ec, n] = run([&](auto handler) {
            acceptor.async_accept(stream->lowest_layer(), [handler](std::error_code e) { handler(e, 0); });
        });
        if (ec) {
            error("no client connected: " + ec.message());
            return;
        }
        bool wantFailure = !script.m_steps.empty() && script.m_steps[0].kind == Script::Kind::HandshakeFailure;
        auto [hec, hn] = run([&](auto handler) {
            stream->async_handshake(asio::ssl::stream_base::server, [handler](std::error_code e) { handler(e, 0); });
        });
        // Here a failed handshake is the wanted outcome, and only a completed one is recorded as
        // an error.
        if (wantFailure) {
            if (!hec) error("the client accepted the TLS handshake");
            hangUp();
            return;
        }
        if (hec) {
            error("TLS handshake failed: " + hec.message());
            hangUp();
            return;
        }
        for (const auto& step : script.m_steps) {
            switch (step.kind) {
            case Script::Kind::Send:
                // A failed step ends the connection, since the steps after it build on it; the
                // next script still gets its turn.
                if (!send(step.text)) return hangUp();
                break;
            case Script::Kind::Expect:
                if (!expect(step.text)) return hangUp();
                break;
            case Script::Kind::ReadThenClose:
                // A client that leaves before sending enough is no error here.
                while (in.size() < step.count)
                    if (!readMore()) break;
                return hangUp();
            case Script::Kind::Close: return hangUp();
            case Script::Kind::HandshakeFailure: break;
            case Script::Kind::Call: step.fn(); break;
            }
        }
        // The script is over: the client may only hang up now.
        std::string why;
        // Waits for the client to close. Any byte, even one left over from the last expectation,
        // is an error, and so is a client still connected at the time-out.
        while (in.empty() && readMore(&why)) {
        }
        if (!in.empty()) error("unexpected bytes after the script: \"" + printable(in) + "\"");
        else if (why != "EOF" && why != "Connection reset by peer") error("client did not hang up: " + why);
        hangUp();
    }

    void runAll()
    {
        // index is the loop variable itself because error() and readMore() use it to tell which
        // connection they belong to.
        for (index = 0; index < scripts.size(); ++index) {
            // Each connection needs a new stream, as a TLS stream cannot be used for a second
            // handshake.
            stream.emplace(io, ssl);
            in.clear();
            lastTag.clear();
            connectionTags.clear();
            serve(scripts[index]);
            stream.reset();
        }
        // Connections beyond the scripts are refused rather than left hanging in the backlog.
        std::error_code ignored;
        acceptor.close(ignored);
    }
};

ScriptedImapServer::ScriptedImapServer() : ScriptedImapServer(Options{}) {}

// Listens from here on, so the port is known and clients can already connect and wait before
// start() is called. A certificate or key that cannot be loaded throws.
ScriptedImapServer::ScriptedImapServer(Options options) : m_impl(std::make_unique<Impl>())
{
    const char* dir = std::getenv("YANTU_TEST_CA_DIR");
    std::string caDir = dir ? dir : ".";
    if (options.certFile.empty()) options.certFile = caDir + "/server.pem";
    if (options.keyFile.empty()) options.keyFile = caDir + "/server.key";
    m_impl->options = options;
    m_impl->ssl.use_certificate_chain_file(options.certFile);
    m_impl->ssl.use_private_key_file(options.keyFile, asio::ssl::context::pem);
    // Port 0 lets the system pick a free one, which is read back below; tests running side by side
    // do not collide.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.open(ep.protocol());
    m_impl->acceptor.bind(ep);
    m_impl->acceptor.listen();
    m_impl->port = m_impl->acceptor.local_endpoint().port();
}

ScriptedImapServer::~ScriptedImapServer()
{
    // Destroying a std::thread that is still joinable ends the program. This may block until the
    // remaining scripts have finished or timed out.
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

void ScriptedImapServer::addConnection(Script script) { m_impl->scripts.push_back(std::move(script)); }

void ScriptedImapServer::start()
{
    // Sized before the thread exists, because readMore() appends by index and does not grow the
    // list.
    m_impl->received.resize(m_impl->scripts.size());
    m_impl->started = true;
    // The thread holds a plain pointer to the Impl, which stays valid because the destructor joins
    // before it is freed.
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->runAll(); });
}

unsigned short ScriptedImapServer::port() const { return m_impl->port; }

// Waits for all scripts, so an expected connection that never comes costs one time-out and is
// reported. An empty list means that everything went as scripted; a second call returns the same
// list.
std::vector<std::string> ScriptedImapServer::finish()
{
    if (m_impl->thread.joinable()) m_impl->thread.join();
    std::lock_guard lock(m_impl->mu);
    return m_impl->errors;
}

// Returns a copy taken under the lock, in order of arrival over all connections; it is complete
// only after finish().
std::vector<std::string> ScriptedImapServer::dates() const
{
    std::lock_guard lock(m_impl->mu);
    return m_impl->dates;
}

std::vector<std::string> ScriptedImapServer::tags() const
{
    std::lock_guard lock(m_impl->mu);
    return m_impl->tags;
}

std::string ScriptedImapServer::received(std::size_t i) const
{
    std::lock_guard lock(m_impl->mu);
    // An index with no script, or a call before start(), gives an empty string.
    return i < m_impl->received.size() ? m_impl->received[i] : std::string();
}

std::size_t ScriptedImapServer::connectionsServed() const
{
    std::lock_guard lock(m_impl->mu);
    // While the server runs this is the index of the connection being handled; after finish() it
    // equals the number of scripts, failed ones included.
    return m_impl->index;
}

} // namespace yantu::test
