// Server bytes, cut at a fuzzer-chosen point into two feeds, framed and parsed.
// Checks that framing does not depend on how the bytes arrive, besides not crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/imap/parser.h"

namespace {

using yantu::imap::ParserLimits;
using yantu::imap::ResponseFramer;

struct Outcome {
    std::vector<std::string> frames;
    bool failed = false;
};

Outcome frameAll(ResponseFramer& framer, Outcome& out)
{
    while (!out.failed) {
        auto next = framer.next();
        if (!next) {
            out.failed = true;
            break;
        }
        if (!*next) break;
        out.frames.push_back(**next);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    ParserLimits limits;
    limits.maxLine = 4096;
    limits.maxLiteral = 1 << 16;
    limits.maxResponse = 1 << 17;
    limits.maxDepth = 16;
    std::size_t cut = data[0] % size;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    cut = cut > bytes.size() ? bytes.size() : cut;

    ResponseFramer whole(limits);
    Outcome a;
    whole.feed(bytes);
    frameAll(whole, a);

    ResponseFramer split(limits);
    Outcome b;
    split.feed(bytes.substr(0, cut));
    frameAll(split, b);
    split.feed(bytes.substr(cut));
    frameAll(split, b);

    // Without an error on either side, the same responses come out however the bytes arrived.
    if (!a.failed && !b.failed && a.frames != b.frames) std::abort();

    for (const auto& frame : a.frames) {
        auto r = yantu::imap::parseResponse(frame, limits);
        if (r && r->isStatus()) (void)yantu::imap::splitCapabilities(r->codeArguments);
    }
    return 0;
}
