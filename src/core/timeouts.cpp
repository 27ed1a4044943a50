/*
 * Hands out the default time limits, a fresh copy for each caller.
 */
#include "core/timeouts.h"

namespace yantu {

Timeouts currentTimeouts()
{
    return Timeouts{};
}

} // namespace yantu
