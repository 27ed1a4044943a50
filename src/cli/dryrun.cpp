#include <ostream>

#include "cli/cli.h"

namespace yantu::cli {

// Placeholder until the archive and mbox readers land.
int runDryRun(const CliOptions&, CliIo& io)
{
    io.err << "dry run: not available in this build yet\n";
    return 1;
}

} // namespace yantu::cli
