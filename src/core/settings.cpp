/*
 * Holds the process's single settings object, built on the first call; C++ makes that
 * initialisation thread-safe.
 */
#include "core/settings.h"

namespace yantu {

ImportSettings& importSettings()
{
    static ImportSettings settings;
    return settings;
}

} // namespace yantu
