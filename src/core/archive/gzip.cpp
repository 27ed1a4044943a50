#include "core/archive/gzip.h"

#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

#include "core/paths.h"

namespace yantu {

namespace {
constexpr std::size_t kInputSize = 256 * 1024;
constexpr int kGzipWindow = 15 + 16; // gzip wrapper only, largest window

bool startsMember(const unsigned char* p, std::size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }
} // namespace

struct GzipReader::State {
    std::FILE* file = nullptr;
    std::string path;
    z_stream z{};
    bool zReady = false;
    bool fileEnded = false;
    bool streamEnded = false;
    std::optional<Error> failure; // met after bytes that were handed out; given at the next read
    std::vector<unsigned char> in = std::vector<unsigned char>(kInputSize);

    ~State()
    {
        if (zReady)
            inflateEnd(&z);
    }

    // Moves the unread input to the front and reads more behind it.
    Result<void> fill()
    {
        if (fileEnded)
            return {};
        std::size_t kept = z.avail_in;
        if (kept > 0 && z.next_in != in.data())
            std::memmove(in.data(), z.next_in, kept);
        std::size_t n = std::fread(in.data() + kept, 1, in.size() - kept, file);
        if (n == 0) {
            if (std::ferror(file))
                return std::unexpected(fileErrorFromErrno("read", path));
            fileEnded = true;
        }
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(kept + n);
        return {};
    }

    // At least `n` unread input bytes, unless the file ends first.
    Result<void> want(std::size_t n)
    {
        while (z.avail_in < n && !fileEnded)
            if (auto r = fill(); !r)
                return r;
        return {};
    }
};

GzipReader::GzipReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::open(std::FILE* file, std::string path)
{
    auto s = std::make_unique<State>();
    s->file = file;
    s->path = std::move(path);
    if (auto r = s->want(3); !r)
        return std::unexpected(r.error());
    if (!startsMember(s->z.next_in, s->z.avail_in) || s->z.next_in[2] != Z_DEFLATED)
        return fail("gzip: invalid header");
    if (inflateInit2(&s->z, kGzipWindow) != Z_OK)
        return fail("gzip: cannot start the decompressor");
    s->zReady = true;

    // Parse the whole header now (Z_BLOCK stops right after it), so a bad one is
    // reported before anything is written.
    gz_header head{};
    inflateGetHeader(&s->z, &head);
    unsigned char scratch[1];
    while (head.done == 0) {
        if (s->z.avail_in == 0) {
            if (auto r = s->fill(); !r)
                return std::unexpected(r.error());
            if (s->z.avail_in == 0)
                return fail("gzip: invalid header");
        }
        s->z.next_out = scratch;
        s->z.avail_out = sizeof scratch;
        int ret = inflate(&s->z, Z_BLOCK);
        if (ret != Z_OK && ret != Z_BUF_ERROR)
            return fail("gzip: invalid header");
    }
    return std::unique_ptr<GzipReader>(new GzipReader(std::move(s)));
}

Result<std::size_t> GzipReader::read(char* out, std::size_t capacity)
{
    State& s = *m_state;
    if (s.failure) return std::unexpected(*s.failure);
    while (!s.streamEnded) {
        if (s.z.avail_in == 0)
            if (auto r = s.fill(); !r)
                return std::unexpected(r.error());
        s.z.next_out = reinterpret_cast<unsigned char*>(out);
        s.z.avail_out = static_cast<uInt>(capacity);
        int ret = inflate(&s.z, Z_NO_FLUSH);
        std::size_t produced = capacity - s.z.avail_out;
        if (ret == Z_STREAM_END) {
            // The member's CRC-32 and length matched. Another member may follow.
            if (auto r = s.want(2); !r)
                return std::unexpected(r.error());
            if (startsMember(s.z.next_in, s.z.avail_in))
                inflateReset(&s.z);
            else
                s.streamEnded = true;
        } else if (ret == Z_BUF_ERROR) {
            if (s.fileEnded && s.z.avail_in == 0)
                return fail("gzip: unexpected end of file");
        } else if (ret != Z_OK) {
            Error failure(std::string("gzip: ") + (s.z.msg ? s.z.msg : "corrupt data"));
            // The bytes before the fault go out first: a damaged archive is
            // unpacked up to its damage. The fault comes with the next read.
            if (produced > 0) {
                s.failure = std::move(failure);
                return produced;
            }
            return std::unexpected(std::move(failure));
        }
        if (produced > 0)
            return produced;
    }
    return 0;
}

} // namespace yantu
