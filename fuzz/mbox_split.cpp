// Differential fuzzing of the mbox splitter: the streamed splitter, fed in pieces
// whose size the input chooses, must hand on exactly what a plain line-by-line
// reading of the rules gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/mbox/reader.h"

namespace {

// The rules, one whole line at a time: nothing clever, nothing streamed.
std::optional<std::vector<std::string>> reference(std::string_view input)
{
    // A first line end that is a CR alone makes every CR a line end (old Mac files).
    std::string data(input);
    const std::size_t first = data.find_first_of("\r\n");
    if (first != std::string::npos && data[first] == '\r' && (first + 1 == data.size() || data[first + 1] != '\n'))
        std::replace(data.begin(), data.end(), '\r', '\n');
    std::vector<std::string> out;
    std::optional<std::string> current;
    bool pendingEmpty = false;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        std::string_view line = std::string_view(data).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string_view::npos ? data.size() : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.starts_with("From ")) {
            if (current)
                out.push_back(*current);
            current = std::string();
            pendingEmpty = false;
            continue;
        }
        if (!current) {
            if (line.empty())
                continue;
            return std::nullopt;
        }
        if (line.empty()) {
            if (pendingEmpty)
                *current += "\r\n";
            pendingEmpty = true;
            continue;
        }
        if (pendingEmpty) {
            *current += "\r\n";
            pendingEmpty = false;
        }
        if (line.starts_with(">From "))
            line.remove_prefix(1);
        current->append(line);
        *current += "\r\n";
    }
    if (current)
        out.push_back(*current);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = bytes[0] == 0 ? size : bytes[0];
    std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    std::vector<std::string> got;
    yantu::MboxSplitter splitter([&](yantu::MessageReader& m) { got.push_back(m.bytes()); });
    bool ok = true;
    for (std::size_t i = 0; ok && i < data.size(); i += piece)
        ok = splitter.feed(data.substr(i, piece)).has_value();
    if (ok)
        ok = splitter.finish().has_value();

    const auto want = reference(data);
    if (ok != want.has_value())
        std::abort();
    if (ok && got != *want)
        std::abort();
    if (!ok && !got.empty()) // nothing is handed on from a file that is not an mbox
        std::abort();

    // The same split with every message over 64 bytes written to a file as it
    // goes, and read back: the same bytes.
    struct SpoolDir {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("yantu-fuzz-spool-" + std::to_string(::getpid()));
        SpoolDir() { std::filesystem::create_directories(path); }
        ~SpoolDir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const SpoolDir dir;
    static const std::string spool = dir.path.string();
    std::vector<std::string> spooled;
    yantu::MboxSplitter spooling([&](yantu::MessageReader& m) {
        auto whole = m.whole();
        if (!whole)
            std::abort();
        spooled.push_back(std::move(*whole));
    });
    spooling.spoolTo(yantu::SpoolOptions{spool, 64});
    bool spooledOk = true;
    for (std::size_t i = 0; spooledOk && i < data.size(); i += piece)
        spooledOk = spooling.feed(data.substr(i, piece)).has_value();
    if (spooledOk)
        spooledOk = spooling.finish().has_value();
    if (spooledOk != ok || spooled != got)
        std::abort();
    return 0;
}
