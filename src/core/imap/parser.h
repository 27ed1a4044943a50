#pragma once
// Server responses: framing (lines plus the literals they announce) and parsing
// into continuation requests, tagged and untagged status responses, and
// untagged data. Both steps cap what a server can make us hold in memory.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yantu::imap {

struct ParserLimits {
    std::size_t maxLine = 1u << 20;          // one line segment, without its literals
    std::size_t maxLiteral = 64u << 20;      // one literal announced by the server
    std::size_t maxResponse = 80u << 20;     // a whole response, lines and literals
    std::size_t maxDepth = 32;               // nesting of parenthesized lists
};

// A value of untagged data: an atom (numbers and NIL included), a string (quoted
// or literal) or a parenthesized list.
struct Value {
    enum class Type { Atom, String, List };
    Type type = Type::Atom;
    std::string text;
    std::vector<Value> items;
};

enum class ResponseKind { Continuation, Untagged, Tagged };

struct Response {
    ResponseKind kind = ResponseKind::Untagged;
    std::string tag;                // tagged responses only
    std::string status;             // "OK", "NO", "BAD", "PREAUTH", "BYE" (upper case); empty for data
    std::string code;               // response code name in upper case, e.g. "CAPABILITY"
    std::string codeArguments;      // the rest of the bracketed code, as sent
    std::string text;               // human-readable text, or a continuation request's text
    std::vector<Value> fields;      // untagged data, e.g. CAPABILITY IMAP4rev1 ..., 3 EXISTS

    bool isStatus() const { return !status.empty(); }
};

// Cuts the byte stream into whole responses. A response ends at the first line
// end that does not follow a literal announcement "{n}".
class ResponseFramer {
public:
    explicit ResponseFramer(ParserLimits limits = {}) : m_limits(limits) {}

    void feed(std::string_view bytes);
    // The next whole response without its final line end, nothing when more
    // input is needed, or an error when the stream cannot be framed any more
    // (then nothing further can be read from it).
    Result<std::optional<std::string>> next();
    // The same as next(), as a view into the framer's buffer that stays valid
    // until the next feed(): no copy per response.
    Result<std::optional<std::string_view>> nextView();

    // Bytes received but not yet returned.
    std::size_t buffered() const { return m_buf.size() - m_start; }

private:
    ParserLimits m_limits;
    std::string m_buf;
    std::size_t m_start = 0;        // first byte of the response being framed
    std::size_t m_scan = 0;         // how far framing has looked
    std::size_t m_segment = 0;      // first byte of the current line segment
    std::size_t m_literalLeft = 0;  // bytes of a literal still to skip
    bool m_failed = false;
};

// Parses one framed response.
Result<Response> parseResponse(std::string_view raw, const ParserLimits& limits = {});

// What the server said about a refused command: "[CODE args] text", as the
// standard codes ([OVERQUOTA], [UNAVAILABLE], [LIMIT]) tell why.
std::string serverText(const Response& r);

// A NO, BAD or BYE as an error: serverText as its text, the response code, and
// the kind, scope and suggested wait that the code (or, for servers that send
// none, the known words of Microsoft 365's busy and throttling answers) tells.
Error responseError(const Response& r);

// Splits a capability list ("IMAP4rev1 LITERAL+ AUTH=PLAIN") into upper-case names.
std::vector<std::string> splitCapabilities(std::string_view text);

} // namespace yantu::imap
