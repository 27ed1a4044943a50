#include "core/mail/header.h"

#include "core/ascii.h"

namespace yantu::mail {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Long lines are quoted shortened in error texts: the message may be anything.
std::string quoteLine(std::string_view line)
{
    constexpr std::size_t limit = 80;
    std::string out(line.substr(0, limit));
    if (line.size() > limit) out += "...";
    return "\"" + out + "\"";
}

} // namespace

const std::string* Header::find(std::string_view name) const
{
    for (const auto& [key, value] : fields)
        if (equalsIgnoreCase(key, name)) return &value;
    return nullptr;
}

Result<Header> readHeader(std::string_view message)
{
    Header header;
    std::size_t pos = 0;
    bool first = true;
    // The field being unfolded: continuation lines are appended before it is stored.
    std::string name, value;
    bool open = false;

    auto store = [&] {
        if (open) header.fields.emplace_back(std::move(name), std::move(value));
        name.clear();
        value.clear();
        open = false;
    };

    while (pos < message.size()) {
        std::size_t eol = message.find('\n', pos);
        std::size_t next = eol == std::string_view::npos ? message.size() : eol + 1;
        std::string_view line = message.substr(pos, (eol == std::string_view::npos ? message.size() : eol) - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = next;

        if (line.empty()) {
            // End of the header; a message may also have no field at all.
            first = false;
            break;
        }
        if (isBlank(line.front())) {
            if (first) return fail("mail: malformed header initial line: " + quoteLine(line));
            // Unfolding: one blank joins the continuation to what came before.
            std::string_view more = trim(line);
            if (!more.empty()) {
                if (!value.empty()) value += ' ';
                value += more;
            }
            continue;
        }
        first = false;
        std::size_t colon = line.find(':');
        std::string_view key = colon == std::string_view::npos ? std::string_view() : trim(line.substr(0, colon));
        if (key.empty()) return fail("mail: malformed header line: " + quoteLine(line));
        store();
        name = std::string(key);
        value = std::string(trim(line.substr(colon + 1)));
        open = true;
    }
    if (first) return fail("mail: message ends before any header line");
    store();
    return header;
}

} // namespace yantu::mail
