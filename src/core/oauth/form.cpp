/*
 * Turns key and value pairs into form-encoded text and back, byte by byte, with no regard to
 * character encoding. Encoding runs from formEncode through formEscape. Decoding runs through
 * parseQuery, which splits first and unescapes afterwards, so an escaped "&" or "=" stays inside
 * its key or value. Nothing is kept between calls.
 */
#include "core/oauth/form.h"

#include <algorithm>
#include <optional>

namespace yantu::oauth {

namespace {

bool keptAsIs(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; unescape refuses the text on
// a negative value.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// nullopt when an escape is cut short or not hexadecimal.
std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: in "a%4" i is 1 and the size 3, so 1 + 2 >= 3
            // refuses it, while "%41" passes with 2 < 3.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string formEscape(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: as a negative char, byte 0xC3 would index outside the table. Here
    // it gives hex[12] and hex[3], hence "%C3".
    for (unsigned char c : text) {
        if (keptAsIs(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string formEncode(FormPairs pairs)
{
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out += '&';
        }
        out += formEscape(key);
        out += '=';
        out += formEscape(value);
    }
    return out;
}

FormPairs parseQuery(std::string_view query)
{
    FormPairs pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Moves on before the checks, so that each continue below still makes progress.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) {
            continue;
        }
        auto eq = pair.find('=');
        std::string_view rawKey = pair.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = unescape(rawKey);
        auto value = unescape(rawValue);
        if (!key || !value) {
            continue;
        }
        pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return pairs;
}

std::string firstValue(const FormPairs& pairs, std::string_view key)
{
    for (const auto& [k, v] : pairs) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

} // namespace yantu::oauth
