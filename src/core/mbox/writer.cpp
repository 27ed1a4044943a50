/*
 * Rebuilds the mbox form of one message line by line, appending to whatever the caller's string
 * already holds.
 */
#include "core/mbox/writer.h"

namespace yantu {

void appendMboxMessage(std::string& out, std::string_view envelope, std::string_view message)
{
    // A line feed inside the envelope would start the message early.
    const std::size_t cut = envelope.find('\n');
    out.append("From ").append(envelope.substr(0, cut)).append("\r\n");
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find('\n', start);
        end = end == std::string_view::npos ? message.size() : end + 1;
        std::string_view line = message.substr(start, end - start);
        if (line.starts_with("From ")) out.push_back('>');
        out.append(line);
        start = end;
    }
    // Ends an unfinished last line first, so the next CR LF makes the empty line: "abc" becomes
    // "abc", CR LF, CR LF.
    if (!message.empty() && message.back() != '\n') out += "\r\n";
    out += "\r\n";
}

} // namespace yantu
