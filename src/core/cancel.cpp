/*
 * Waits in slices of at most 20 ms towards a fixed deadline, so oversleeping one slice does not
 * lengthen the total.
 */
#include "core/cancel.h"

#include <algorithm>
#include <thread>

namespace yantu {

bool sleepUnlessCancelled(std::chrono::milliseconds wait, const CancellationToken* token)
{
    constexpr auto kSlice = std::chrono::milliseconds(20);
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Tested before the deadline, so a fired token wins even over a zero wait.
        if (token && token->fired()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kSlice));
    }
}

} // namespace yantu
