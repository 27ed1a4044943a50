#include <ostream>

#include "cli/cli.h"

namespace yantu::cli {

// Placeholder until the import run lands.
int runImport(const CliOptions&, CliIo& io)
{
    io.err << "import: not available in this build yet\n";
    return 1;
}

} // namespace yantu::cli
