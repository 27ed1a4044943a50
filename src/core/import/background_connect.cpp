/*
 * Words the status line of a session that waits before trying again, from the wait's flags, cause
 * and length.
 */
#include "core/import/background_connect.h"

#include "core/imap/error.h"
#include "core/imap/wire.h"

namespace yantu {

std::string waitText(const imap::RetryWait& w)
{
    if (w.settling)
        return "Waiting for the server to finish storing what the lost connection sent: counting again once it has been still for " +
               imap::formatWait(w.wait);
    std::string text = w.reconnecting ? "Connection to the server lost (" + w.why.message() + "): next try in "
                                      : "The server is busy (" + w.why.message() + "): next try in ";
    text += imap::formatWait(w.wait);
    // A wait the server asked for is shown beside the one used, since the cap can make them
    // differ.
    if (w.asked)
        text += " (it asked for " + imap::formatWait(*w.asked) + "; no single wait is longer than " +
                imap::formatWait(imap::kMaxSuggestedWait) + ")";
    return text;
}

} // namespace yantu
