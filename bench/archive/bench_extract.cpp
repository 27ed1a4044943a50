// bench_extract ARCHIVE DEST: one extractTarGz, for timing against tar and bsdtar.
#include <cstdio>

#include "core/archive/extract.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_extract ARCHIVE DEST\n");
        return 2;
    }
    if (auto r = yantu::extractTarGz(argv[1], argv[2]); !r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}
