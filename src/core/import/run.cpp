#include "core/import/run.h"

namespace yantu {

// Placeholder until the import run lands: keeps the window and CLI linkable.
void importMbox2Imap(CancellationTokenPtr, ProgressCallback cb)
{
    cb("Error encountered while decompressing: import not available in this build yet", "", true, true);
}

} // namespace yantu
