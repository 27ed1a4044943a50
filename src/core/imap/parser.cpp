/*
 * Turns the server's byte stream into typed responses, and refusals into errors the caller can act
 * on. Bytes go in through feed(); nextView(), or next() for a copy, cuts out one whole response at
 * a time, jumping over literals by their announced length. parseResponse() then reads that piece
 * with a Cursor, a small recursive-descent reader, and fills a Response. The framer's offsets
 * persist between calls, so a response may arrive in fragments of any size, while parsing keeps no
 * state. responseError() works on a parsed Response, and its kind and scope steer what the append
 * pipeline does next.
 */
#include "core/imap/parser.h"

#include "core/ascii.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

namespace yantu::imap {

namespace {

// "{123}" or "{123+}" at the end of a line segment: the size of the literal that follows.
std::optional<std::size_t> literalAnnouncement(std::string_view line)
{
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // The size less open less 2 leaves out both braces: in "{12}" open is 0 and the size 4, so two
    // digits remain.
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The number must fill the braces entirely. Text such as "{12a}" is no announcement, and the
    // line then ends its response like any other.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

} // namespace

// Bytes already returned are erased only once they make up at least half of the buffer, so moving
// the remainder costs little per byte received. Both the erase and the append can move the data,
// which is why views from nextView() end here.
void ResponseFramer::feed(std::string_view bytes)
{
    // Drop what was already handed out before the buffer grows again.
    if (m_start > 0 && m_start >= m_buf.size() / 2) {
        m_buf.erase(0, m_start);
        // The scan and segment offsets never lie before m_start, so these subtractions cannot
        // wrap. With m_start at 60 and m_scan at 100, the scan goes on at 40. m_literalLeft is a
        // count, not an offset, and stays as it is.
        m_scan -= m_start;
        m_segment -= m_start;
        m_start = 0;
    }
    m_buf.append(bytes);
}

// An empty optional means more input is needed; a blank line gives a present but empty string
// instead.
Result<std::optional<std::string>> ResponseFramer::next()
{
    auto view = nextView();
    if (!view) return std::unexpected(view.error());
    if (!*view) return std::optional<std::string>();
    return std::optional<std::string>(std::string(**view));
}

// Scanning resumes at m_scan, so bytes seen in an earlier call are not searched again. Each pass
// of the loop either skips literal bytes or handles one line, which announces another literal or
// completes the response.
Result<std::optional<std::string_view>> ResponseFramer::nextView()
{
    // Once a cap is exceeded, the place where the next response starts is unknown, so the failure
    // is permanent for this framer.
    if (m_failed) return fail("imap: response stream unusable after an earlier error");
    while (m_scan < m_buf.size()) {
        // Literal bytes are counted, not searched, since they may contain line ends of their own.
        // A literal split over several feeds just lowers m_literalLeft each time.
        if (m_literalLeft > 0) {
            std::size_t take = std::min(m_literalLeft, m_buf.size() - m_scan);
            m_scan += take;
            m_literalLeft -= take;
            if (m_literalLeft == 0) m_segment = m_scan;
            continue;
        }
        auto lf = m_buf.find('\n', m_scan);
        if (lf == std::string::npos) {
            m_scan = m_buf.size();
            break;
        }
        m_scan = lf + 1;
        // The CR is dropped only if it belongs to this segment. Right after a literal that ends in
        // CR, lf equals m_segment, and that CR is the literal's data.
        std::size_t lineEnd = (lf > m_segment && m_buf[lf - 1] == '\r') ? lf - 1 : lf;
        std::string_view segment(m_buf.data() + m_segment, lineEnd - m_segment);
        if (segment.size() > m_limits.maxLine) {
            m_failed = true;
            return fail("imap: response line too long");
        }
        if (auto n = literalAnnouncement(segment)) {
            // Checked before the sum below, so that a huge announced size is not added to the
            // bytes already held. Both caps act on the announcement, before the literal itself is
            // buffered.
            if (*n > m_limits.maxLiteral) {
                m_failed = true;
                return fail("imap: literal too large (" + std::to_string(*n) + " bytes)");
            }
            if (m_scan - m_start + *n > m_limits.maxResponse) {
                m_failed = true;
                return fail("imap: response too large");
            }
            m_literalLeft = *n;
            // Set here as well as after the skip, because "{0}" leaves nothing to skip and the
            // next segment starts at once.
            m_segment = m_scan;
            continue;
        }
        // The view runs from the response's first byte, so announcements, inner line ends and
        // literals stay in it for Cursor::literal() to read again.
        std::string_view out(m_buf.data() + m_start, lineEnd - m_start);
        // Only offsets move; the bytes stay in the buffer, which keeps the returned view valid.
        m_start = m_segment = m_scan;
        return std::optional<std::string_view>(out);
    }
    // Incomplete: the line being read must still fit the caps.
    if (m_literalLeft == 0 && m_buf.size() - m_segment > m_limits.maxLine + 2) {
        m_failed = true;
        return fail("imap: response line too long");
    }
    if (m_buf.size() - m_start > m_limits.maxResponse + m_limits.maxLine) {
        m_failed = true;
        return fail("imap: response too large");
    }
    return std::optional<std::string_view>();
}

namespace {

// A reading position over one framed response. It holds a view and a reference to the limits, so
// both must outlive it. m_pos never passes the end of the text, which the subtractions and substr
// calls below rely on.
class Cursor {
public:
    Cursor(std::string_view s, const ParserLimits& limits) : m_s(s), m_limits(limits) {}

    bool atEnd() const { return m_pos >= m_s.size(); }
    // The end reads as NUL, the same as a real NUL byte; atEnd() tells the two apart.
    char peek() const { return atEnd() ? '\0' : m_s[m_pos]; }
    std::string_view rest() const { return m_s.substr(std::min(m_pos, m_s.size())); }
    void advance(std::size_t n = 1) { m_pos = std::min(m_pos + n, m_s.size()); }
    std::size_t pos() const { return m_pos; }

    // Characters up to the next space (or the end).
    std::string_view word()
    {
        auto end = m_s.find(' ', m_pos);
        if (end == std::string_view::npos) end = m_s.size();
        auto w = m_s.substr(m_pos, end - m_pos);
        m_pos = end;
        return w;
    }

    bool skipSpace()
    {
        if (peek() != ' ') return false;
        advance();
        return true;
    }

    Result<Value> value(std::size_t depth)
    {
        char c = peek();
        if (c == '(') return list(depth + 1);
        if (c == '"') return quoted();
        if (c == '{') return literal();
        return atom();
    }

    // Stops at the terminator without consuming it; list() does that itself. The top level passes
    // NUL, which peek() also gives at the end of the text.
    Result<std::vector<Value>> values(char terminator, std::size_t depth)
    {
        std::vector<Value> out;
        out.reserve(4); // "* 3 EXISTS" and the like: one block instead of growing twice
        while (!atEnd() && peek() != terminator) {
            // RFC 2342 writes namespace descriptions side by side, "(...)(...)",
            // and servers (Courier) send them so: no space is needed after a list.
            if (!out.empty() && !skipSpace() && !(out.back().type == Value::Type::List && peek() == '('))
                return fail("imap: expected a space between values");
            if (atEnd() || peek() == terminator) break; // trailing space, tolerated
            auto v = value(depth);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }

private:
    Result<Value> list(std::size_t depth)
    {
        // Checked before recursing, so nesting is bounded by the limit and not by the call stack.
        // The outermost list has depth 1: with the default of 32, the 33rd level fails.
        if (depth > m_limits.maxDepth) return fail("imap: lists nested too deeply");
        advance(); // (
        auto items = values(')', depth);
        if (!items) return std::unexpected(items.error());
        // values() also stops when the text runs out, so the closing parenthesis still has to be
        // confirmed.
        if (peek() != ')') return fail("imap: unterminated list");
        advance();
        Value v;
        v.type = Value::Type::List;
        v.items = std::move(*items);
        return v;
    }

    Result<Value> quoted()
    {
        advance(); // "
        Value v;
        v.type = Value::Type::String;
        while (!atEnd()) {
            char c = peek();
            advance();
            if (c == '"') return v;
            // A backslash makes the next character plain text, so an escaped quote does not end
            // the string. A backslash as the last byte falls through to the error.
            if (c == '\\') {
                if (atEnd()) break;
                c = peek();
                advance();
            }
            v.text.push_back(c);
        }
        return fail("imap: unterminated quoted string");
    }

    Result<Value> literal()
    {
        auto close = m_s.find('}', m_pos);
        if (close == std::string_view::npos) return fail("imap: malformed literal");
        auto n = literalAnnouncement(m_s.substr(m_pos, close - m_pos + 1));
        if (!n) return fail("imap: malformed literal");
        m_pos = close + 1;
        // The framer accepts a bare LF as well as CRLF, so both are taken here. In "{3}\r\nabc)"
        // the position goes from 3 to 5, the text is "abc", and reading goes on at the
        // parenthesis.
        if (m_s.substr(m_pos, 2) == "\r\n")
            m_pos += 2;
        else if (peek() == '\n')
            m_pos += 1;
        else
            return fail("imap: literal not followed by a line end");
        // Comparing with what remains avoids adding the announced size to the position, which
        // could overflow.
        if (m_s.size() - m_pos < *n) return fail("imap: truncated literal");
        Value v;
        v.type = Value::Type::String;
        v.text = std::string(m_s.substr(m_pos, *n));
        m_pos += *n;
        return v;
    }

    Result<Value> atom()
    {
        std::size_t start = m_pos;
        int brackets = 0;
        while (!atEnd()) {
            char c = peek();
            // Brackets may hold spaces and parentheses: BODY[HEADER.FIELDS (FROM)].
            if (c == '[') ++brackets;
            else if (c == ']' && brackets > 0) --brackets;
            else if (brackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{')) break;
            else if (c == '\r' || c == '\n' || c == '\0') break;
            advance();
        }
        // Nothing was read, so the cursor stands on a character no value can begin with, such as a
        // stray closing parenthesis.
        if (m_pos == start) return fail(std::string("imap: unexpected character '") + peek() + "'");
        Value v;
        v.type = Value::Type::Atom;
        v.text = std::string(m_s.substr(start, m_pos - start));
        return v;
    }

    std::string_view m_s;
    const ParserLimits& m_limits;
    std::size_t m_pos = 0;
};

// Expects upper case. PREAUTH and BYE count only in untagged responses.
bool isStatusWord(std::string_view upperWord, bool tagged)
{
    if (upperWord == "OK" || upperWord == "NO" || upperWord == "BAD") return true;
    return !tagged && (upperWord == "PREAUTH" || upperWord == "BYE");
}

// After the status word: optional " [CODE args]", then " text".
Result<void> parseStatusTail(Cursor& cur, Response& r)
{
    if (cur.atEnd()) return {};
    if (!cur.skipSpace()) return fail("imap: expected a space after the status");
    if (cur.peek() == '[') {
        std::string_view rest = cur.rest();
        // A closing bracket inside a quoted argument does not end the code, so quotes and their
        // escapes are followed.
        bool inQuote = false;
        std::size_t close = std::string_view::npos;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (inQuote && rest[i] == '\\') {
                ++i;
                continue;
            }
            if (rest[i] == '"') inQuote = !inQuote;
            if (!inQuote && rest[i] == ']') {
                close = i;
                break;
            }
        }
        if (close == std::string_view::npos) return fail("imap: unterminated response code");
        // For "[UIDNEXT 5] ok" close is 10: the code becomes UIDNEXT, its arguments "5" and the
        // text "ok". Without a space the whole inside is the code.
        std::string_view inner = rest.substr(1, close - 1);
        auto sp = inner.find(' ');
        r.code = toUpperAscii(inner.substr(0, sp));
        if (sp != std::string_view::npos) r.codeArguments = std::string(inner.substr(sp + 1));
        cur.advance(close + 1);
        if (cur.peek() == ' ') cur.advance();
    }
    r.text = std::string(cur.rest());
    return {};
}

} // namespace

Result<Response> parseResponse(std::string_view raw, const ParserLimits& limits)
{
    Response r;
    Cursor cur(raw, limits);
    if (cur.peek() == '+') {
        r.kind = ResponseKind::Continuation;
        cur.advance();
        if (cur.peek() == ' ') cur.advance();
        r.text = std::string(cur.rest());
        return r;
    }
    std::string_view first = cur.word();
    if (first.empty()) return fail("imap: empty response");
    if (!cur.skipSpace() && !cur.atEnd()) return fail("imap: malformed response");
    bool tagged = first != "*";
    if (tagged) {
        r.kind = ResponseKind::Tagged;
        r.tag = std::string(first);
    } else {
        r.kind = ResponseKind::Untagged;
    }

    // Remembered because the status check consumes a word. In "* 3 EXISTS" that word is "3", which
    // is data, so a second cursor starts again from here.
    std::size_t afterTag = cur.pos();
    std::string status = toUpperAscii(cur.word());
    if (isStatusWord(status, tagged)) {
        r.status = std::move(status);
        auto tail = parseStatusTail(cur, r);
        if (!tail) return std::unexpected(tail.error());
        return r;
    }
    if (tagged) return fail("imap: tagged response without a status");

    // Untagged data: the words and values after "* ".
    Cursor data(raw.substr(afterTag), limits);
    auto fields = data.values('\0', 0);
    if (!fields) return std::unexpected(fields.error());
    // A NUL byte equals the terminator and ends values() early; leftover bytes reject the response
    // instead of being dropped silently.
    if (!data.atEnd()) return fail("imap: unexpected ')' in response");
    if (fields->empty()) return fail("imap: empty untagged response");
    r.fields = std::move(*fields);
    return r;
}

std::vector<std::string> splitCapabilities(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        // Leading, trailing or repeated spaces give no empty names.
        if (end > pos) out.push_back(toUpperAscii(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

} // namespace yantu::imap

namespace yantu::imap {

namespace {

// Dovecot ends its answers with how long the command took, "(0.001 + 0.000
// secs)." or "(0.001 + 0.000 + 0.002 secs).": noise to a person, and it makes
// two alike refusals read differently. The sentence's own full stop stays.
std::string withoutTimingNote(const std::string& text)
{
    std::string_view t = text;
    const bool stop = t.ends_with('.');
    if (stop) t.remove_suffix(1);
    if (!t.ends_with(" secs)")) return text;
    const std::size_t open = t.rfind(" (");
    if (open == std::string_view::npos) return text;
    // The 6 is the length of " secs)" and the 2 that of " (". In "Done (0.001 + 0.000 secs)" open
    // is 4 and the size 25, which leaves the 13 characters of figures.
    const std::string_view figures = t.substr(open + 2, t.size() - 6 - open - 2);
    // Anything but figures means the parenthesis belongs to the sentence, so "(about 5 secs)" is
    // kept.
    if (figures.empty() || figures.find_first_not_of("0123456789.+ ") != std::string_view::npos) return text;
    std::string out(t.substr(0, open));
    // "Done. (0.001 secs)." becomes "Done." and not "Done..".
    if (stop && !out.ends_with('.')) out += '.';
    return out;
}

} // namespace

std::string serverText(const Response& r)
{
    if (r.code.empty()) return withoutTimingNote(r.text);
    std::string out = "[" + r.code;
    if (!r.codeArguments.empty()) out += " " + r.codeArguments;
    out += "]";
    if (!r.text.empty()) out += " " + withoutTimingNote(r.text);
    return out;
}

namespace {

// Microsoft 365 names the wait it wants in its text: "Request is throttled.
// Suggested Backoff Time: 1500 milliseconds".
std::optional<std::chrono::milliseconds> waitInText(std::string_view text)
{
    constexpr std::string_view marker = "Suggested Backoff Time: ";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = text.data() + at + marker.size();
    const char* last = text.data() + text.size();
    std::uint64_t ms = 0;
    auto parsed = std::from_chars(first, last, ms);
    // The unit is required, so a number in seconds is not misread as milliseconds. A number too
    // large for 64 bits gives no wait either.
    if (parsed.ec != std::errc() || !std::string_view(parsed.ptr, last).starts_with(" millisecond")) return std::nullopt;
    // The cap keeps the value positive when it is cast to a signed type.
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max() / 2;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

} // namespace

Error responseError(const Response& r)
{
    Error e(serverText(r));
    e.setCode(r.code);
    // BYE is settled first, whatever its code or text says, because the connection itself is
    // ending.
    if (r.status == "BYE") return std::move(e).setKind(ErrorKind::RetryNow).setScope(ErrorScope::Connection);
    const std::string& code = r.code;
    if (code == "UNAVAILABLE" || code == "INUSE" || code == "THROTTLED") {
        e.setKind(ErrorKind::RetryAfterWait).setScope(ErrorScope::Account);
    } else if (code == "OVERQUOTA" || code == "AUTHENTICATIONFAILED" || code == "AUTHORIZATIONFAILED" ||
               code == "EXPIRED" || code == "PRIVACYREQUIRED" || code == "CONTACTADMIN") {
        // Only the scope is set here; pump() may later turn an OVERQUOTA into RetryLater after
        // asking for the quota.
        e.setScope(ErrorScope::Account);
    } else if (code == "TRYCREATE" || code == "NONEXISTENT" || code == "NOPERM" || code == "ALREADYEXISTS" ||
               code == "CANNOT") {
        e.setScope(ErrorScope::Mailbox);
    } else {
        // Microsoft 365 under load and its throttling carry no standard code,
        // only these words; so does Gmail's limit on connections (15, shared
        // with the person's phone and mail programs), and Outlook's session
        // that signed in but lost its backend.
        for (std::string_view marker :
             {"Server Unavailable. 15", "Request is throttled", "Too many simultaneous connections"})
            if (r.text.find(marker) != std::string::npos) e.setKind(ErrorKind::RetryAfterWait).setScope(ErrorScope::Account);
        if (r.text.find("User is authenticated but not connected") != std::string::npos)
            e.setKind(ErrorKind::RetryAfterWait).setScope(ErrorScope::Connection);
    }
    // Gmail's daily upload allowance comes as [OVERQUOTA] (or [ALERT]) with these
    // words: not a full mailbox, and nothing a wait within the run would cure.
    if (r.text.find("Account exceeded command or bandwidth limits") != std::string::npos)
        e.setKind(ErrorKind::RetryLater).setScope(ErrorScope::Account);
    // Comes last because several branches above can set this kind, and the bandwidth words can
    // replace it with RetryLater, which gets no wait from the text.
    if (e.is(ErrorKind::RetryAfterWait)) e.setSuggestedWait(waitInText(r.text));
    return e;
}

} // namespace yantu::imap
