// bench_split FILE...: splits every mbox file, prints messages, bytes handed on and the largest message.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/mbox/reader.h"

int main(int argc, char** argv)
{
    std::int64_t messages = 0, bytes = 0, largest = 0;
    // Without arguments the loop is skipped, and the run prints zeros and exits 0.
    for (int i = 1; i < argc; ++i) {
        auto r = yantu::readMboxFile(argv[i], [&](yantu::MessageReader& m) {
            ++messages;
            // The callback reads nothing from m, so this and the next line count the same bytes.
            bytes += static_cast<std::int64_t>(m.remaining());
            largest = std::max(largest, static_cast<std::int64_t>(m.remaining()));
        });
        // One unreadable file ends the run before the totals are printed.
        if (!r) {
            std::fprintf(stderr, "%s: %s\n", argv[i], r.error().message().c_str());
            return 1;
        }
    }
    std::printf("%lld messages, %lld bytes, largest %lld\n", static_cast<long long>(messages), static_cast<long long>(bytes),
                static_cast<long long>(largest));
    return 0;
}
