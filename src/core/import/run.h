#pragma once
#include "core/cancel.h"
#include "core/progress.h"

namespace yantu {

// The whole import on the calling thread: unpack, connect, walk, append. Reads
// importSettings(); everything it has to say goes through cb, the last report
// with finished set.
void importMbox2Imap(CancellationTokenPtr ctx, ProgressCallback cb);

} // namespace yantu
