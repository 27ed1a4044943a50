#include "core/mbox/writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/paths.h"

namespace yantu {

std::string mboxBytes(std::span<const std::string_view> messages)
{
    std::string out;
    for (std::string_view message : messages) {
        // The date of the separator is not read back; a fixed one keeps files comparable.
        out += "From yantu-import Thu Jan  1 00:00:00 1970\r\n";
        std::size_t start = 0;
        while (start < message.size()) {
            std::size_t end = message.find('\n', start);
            end = end == std::string_view::npos ? message.size() : end + 1;
            std::string_view line = message.substr(start, end - start);
            if (line.starts_with("From ")) out.push_back('>');
            out.append(line);
            start = end;
        }
        if (!message.empty() && message.back() != '\n') out += "\r\n";
        out += "\r\n";
    }
    return out;
}

Result<void> writeMboxFile(const std::string& path, std::span<const std::string_view> messages)
{
    const std::string bytes = mboxBytes(messages);
    std::FILE* file = openFile(path, "wb");
    if (file == nullptr) return fail("cannot write " + path + ": " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int writeErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) return fail("cannot write " + path + ": " + std::strerror(written ? errno : writeErrno));
    return {};
}

} // namespace yantu
