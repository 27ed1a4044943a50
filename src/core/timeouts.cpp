#include "core/timeouts.h"

#include <mutex>

namespace yantu {

namespace {
std::mutex mu;
Timeouts values;
} // namespace

Timeouts currentTimeouts()
{
    std::lock_guard lock(mu);
    return values;
}

void setTimeouts(const Timeouts& t)
{
    std::lock_guard lock(mu);
    values = t;
}

} // namespace yantu
