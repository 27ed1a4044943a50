#pragma once
// A gzip (RFC 1952) decompressor over an open file. Concatenated members are one
// stream; the CRC-32 and length of each member are checked at its end, so a
// damaged archive is never taken for a good one.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "core/error.h"

namespace yantu {

class GzipReader {
public:
    // Reads and checks the first member's header. `file` stays owned by the caller.
    static Result<std::unique_ptr<GzipReader>> open(std::FILE* file, std::string path);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Up to `capacity` decompressed bytes into `out`; 0 at the end of the last
    // member. Bytes after a complete member that do not start another member
    // are ignored, as gzip(1) does.
    Result<std::size_t> read(char* out, std::size_t capacity);

private:
    struct State;
    explicit GzipReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace yantu
