#include "core/mail/fingerprint.h"

#include "core/ascii.h"
#include "core/mail/header.h"

namespace yantu::mail {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isFingerprintField(std::string_view name)
{
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    return equalsIgnoreCase(name, "Message-ID") || equalsIgnoreCase(name, "Date") || equalsIgnoreCase(name, "From") ||
           equalsIgnoreCase(name, "Subject");
}

// Stands for every byte a server may rewrite in a header: NUL (Dovecot: 0x80),
// 8-bit bytes (Cyrus: "X") and "X" itself. SUB, the character meant for it.
constexpr char kPlaceholder = '\x1a';

std::string canonical(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0 || b >= 0x80 || c == 'X') c = kPlaceholder;
    }
    return out;
}

// The lines of the four fields (with their continuation lines) up to the end of
// the header, every CR dropped: a bare CR may be gone from the server's copy,
// and a bare LF there may have become CR LF. Both sides of a comparison go
// through here, so a header that the parser would refuse elsewhere (a stray
// line without a colon) still gives the same fields as the server's copy of
// just those fields.
std::string fingerprintLines(std::string_view message)
{
    std::string out;
    bool keep = false;
    std::size_t pos = 0;
    std::string bare;
    while (pos < message.size()) {
        std::size_t eol = message.find('\n', pos);
        std::size_t next = eol == std::string_view::npos ? message.size() : eol + 1;
        std::string_view line = message.substr(pos, next - pos);
        pos = next;
        bare.clear();
        for (char c : line)
            if (c != '\r' && c != '\n') bare.push_back(c);
        if (bare.empty()) break;
        if (isBlank(bare.front())) {
            if (keep) out.append(bare).append("\r\n");
            continue;
        }
        std::size_t colon = bare.find(':');
        keep = colon != std::string::npos && isFingerprintField(bare.substr(0, colon));
        if (keep) out.append(bare).append("\r\n");
    }
    return out;
}

} // namespace

std::optional<std::string> parseMessageId(std::string_view value)
{
    // Comments may nest and hold quoted pairs; white space inside an id is folding.
    std::string clean;
    int depth = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (depth > 0 && c == '\\') {
            ++i;
            continue;
        }
        if (c == '(') {
            ++depth;
            continue;
        }
        if (c == ')' && depth > 0) {
            --depth;
            continue;
        }
        if (depth > 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        clean.push_back(c);
    }
    if (auto open = clean.find('<'); open != std::string::npos) {
        if (auto close = clean.find('>', open + 1); close != std::string::npos)
            clean = clean.substr(open + 1, close - open - 1);
    }
    if (clean.empty()) return std::nullopt;
    return clean;
}

std::string fingerprint(std::string_view header)
{
    Header fields;
    if (auto read = readHeader(fingerprintLines(header))) fields = std::move(*read);
    if (const std::string* id = fields.find("Message-ID")) {
        if (auto parsed = parseMessageId(*id)) return "id " + canonical(*parsed);
    }
    // A control character that header fields do not carry keeps the values apart.
    return "fields " + canonical(fields.get("Date")) + '\x1f' + canonical(fields.get("From")) + '\x1f' +
           canonical(fields.get("Subject"));
}

void BodyDigest::add(char c)
{
    const auto b = static_cast<unsigned char>(c);
    if (b == 0 || b >= 0x80 || c == 'X') c = kPlaceholder;
    m_hash = (m_hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
}

void BodyDigest::feed(std::string_view piece)
{
    for (char c : piece) {
        if (c == '\r') continue;
        if (m_inHeader) {
            // The header ends at its first empty line.
            if (c == '\n') {
                if (m_lastWasLf) m_inHeader = false;
                m_lastWasLf = true;
            } else {
                m_lastWasLf = false;
            }
            continue;
        }
        // Line ends are held back until more follows: trailing ones count for nothing.
        if (c == '\n') {
            ++m_pendingLf;
            continue;
        }
        for (; m_pendingLf > 0; --m_pendingLf) add('\n');
        add(c);
    }
}

std::string fingerprintWithBody(std::string_view header, std::uint64_t bodyDigest)
{
    Header fields;
    if (auto read = readHeader(fingerprintLines(header))) fields = std::move(*read);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digest(16, '0');
    for (int i = 15; i >= 0; --i, bodyDigest >>= 4) digest[static_cast<std::size_t>(i)] = kHex[bodyDigest & 0xf];
    return fingerprint(header) + '\x1e' + canonical(fields.get("Date")) + '\x1f' + canonical(fields.get("From")) +
           '\x1f' + canonical(fields.get("Subject")) + '\x1e' + digest;
}

} // namespace yantu::mail
