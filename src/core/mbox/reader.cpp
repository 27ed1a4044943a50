#include "core/mbox/reader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/mbox/walk.h"
#include "core/paths.h"

namespace yantu {

namespace {
constexpr std::string_view kSeparator = "From ";
constexpr std::string_view kQuoted = ">From ";
constexpr std::size_t kReadSize = 256 * 1024;
// A separator line is a sender and a date: anything longer is not kept.
constexpr std::size_t kEnvelopeMax = 1024;

enum class Verdict { Undecided, Empty, Separator, Quoted, Content };

// Classifies the line starting at p (n bytes available). `eol` is the length of
// an empty line's line end.
Verdict classify(const char* p, std::size_t n, bool atEnd, std::size_t& eol)
{
    const char c = p[0];
    if (c == '\n') {
        eol = 1;
        return Verdict::Empty;
    }
    if (c == '\r') {
        if (n < 2)
            return atEnd ? Verdict::Content : Verdict::Undecided;
        if (p[1] == '\n') {
            eol = 2;
            return Verdict::Empty;
        }
        return Verdict::Content;
    }
    if (c != 'F' && c != '>')
        return Verdict::Content;
    const std::string_view want = c == 'F' ? kSeparator : kQuoted;
    const std::size_t have = std::min(n, want.size());
    if (std::memcmp(p, want.data(), have) != 0 || std::memchr(p, '\n', have) != nullptr)
        return Verdict::Content;
    if (have < want.size())
        return atEnd ? Verdict::Content : Verdict::Undecided;
    return c == 'F' ? Verdict::Separator : Verdict::Quoted;
}
} // namespace

Result<void> MboxSplitter::invalid()
{
    m_place = Place::Invalid;
    return fail("invalid mbox format");
}

namespace {
// The beginning of a spooled message kept in memory: its header, for the
// fingerprint, the flags and the date.
constexpr std::size_t kHeadKept = 256 * 1024;
} // namespace

MboxSplitter::~MboxSplitter() { closeSpool(); }

void MboxSplitter::closeSpool()
{
    if (!m_spoolFile) return;
    std::fclose(m_spoolFile);
    m_spoolFile = nullptr;
    std::error_code ec;
    std::filesystem::remove(pathFromUtf8(m_spoolPath), ec);
}

void MboxSplitter::spill(std::size_t n)
{
    if (n == 0 || m_spoolFailed) return;
    if (!m_spilling) {
        if (!m_spoolOptions.discard) {
            static std::atomic<unsigned> spools{0};
            m_spoolPath = joinPath(m_spoolOptions.folder, "message-" + std::to_string(++spools) + ".spool",
                                   nativePathStyle());
            m_spoolFile = openFile(m_spoolPath, "wb");
            if (!m_spoolFile) {
                m_spoolFailed = true;
                logError(fileErrorFromErrno("create", m_spoolPath).message() + ": the message is held in memory");
                return;
            }
        }
        m_spilling = true;
        m_head.clear();
        m_spooled = 0;
    }
    if (m_head.size() < kHeadKept) m_head.append(m_message.data(), std::min(n, kHeadKept - m_head.size()));
    if (m_spoolFile && std::fwrite(m_message.data(), 1, n, m_spoolFile) != n)
        return unspool(fileErrorFromErrno("write", m_spoolPath));
    m_spooled += n;
    std::memmove(m_message.data(), m_message.data() + n, m_used - n);
    m_used -= n;
}

void MboxSplitter::unspool(const Error& why)
{
    logError(why.message() + ": the message is held in memory");
    m_spoolFailed = true;
    m_spilling = false;
    std::fflush(m_spoolFile);
    std::string back;
    SpooledBytes written(m_spoolPath, m_spooled); // removes the file once read back
    std::fclose(m_spoolFile);
    m_spoolFile = nullptr;
    auto read = written.forEachPiece([&back](std::string_view piece) -> Result<void> {
        back.append(piece);
        return {};
    });
    if (!read) {
        m_lostBytes = read.error();
        return;
    }
    back.append(m_message.data(), m_used);
    m_used = back.size();
    m_message = std::move(back);
    m_message.resize_and_overwrite(std::max(m_message.capacity(), m_used), [](char*, std::size_t k) { return k; });
}

char* MboxSplitter::room(std::size_t extra)
{
    // A large message goes to its file as it grows; the last byte stays, for
    // endLine to look back at.
    if (m_spoolOptions.above > 0 && (m_spoolOptions.discard || !m_spoolOptions.folder.empty()) &&
        m_used + extra > m_spoolOptions.above && m_used > 1)
        spill(m_used - 1);
    if (m_used + extra > m_message.size()) {
        const std::size_t want = std::max({m_message.size() * 2, m_used + extra, std::size_t{4096}});
        // The new bytes are written before they are read: no need to clear them.
        m_message.resize_and_overwrite(want, [](char*, std::size_t k) { return k; });
    }
    return m_message.data() + m_used;
}

void MboxSplitter::put(const char* p, std::size_t n)
{
    std::memcpy(room(n), p, n);
    m_used += n;
}

void MboxSplitter::putLineEnd()
{
    char* out = room(2);
    out[0] = '\r';
    out[1] = '\n';
    m_used += 2;
}

void MboxSplitter::handOn()
{
    if (m_spilling) {
        spill(m_used);
        if (m_spoolFile && std::fflush(m_spoolFile) != 0) unspool(fileErrorFromErrno("write", m_spoolPath));
        if (m_spilling) {
            if (m_spoolFile) std::fclose(std::exchange(m_spoolFile, nullptr));
            MessageReader reader(std::exchange(m_head, std::string()),
                                 std::make_shared<const SpooledBytes>(m_spoolOptions.discard ? "" : m_spoolPath,
                                                                      m_spooled));
            if (!m_envelope.empty() && m_envelope.back() == '\r') m_envelope.pop_back();
            reader.setEnvelope(std::move(m_envelope));
            m_envelope.clear();
            m_spilling = false;
            m_spooled = 0;
            m_used = 0;
            m_cb(reader);
            return;
        }
    }
    m_spoolFailed = false;
    m_head.clear();
    m_spooled = 0;
    if (m_lostBytes) {
        // Not handed on: the file's read fails with this error instead.
        m_used = 0;
        m_envelope.clear();
        return;
    }
    m_message.resize(m_used); // keeps the capacity
    MessageReader reader(std::move(m_message));
    if (!m_envelope.empty() && m_envelope.back() == '\r') m_envelope.pop_back();
    reader.setEnvelope(std::move(m_envelope));
    m_envelope.clear();
    m_used = 0;
    m_cb(reader);
    // The same memory serves the next message: no fresh pages to fault in.
    m_message = reader.release();
    m_message.resize_and_overwrite(m_message.capacity(), [](char*, std::size_t k) { return k; });
}

void MboxSplitter::endLine(bool lineFeed)
{
    if (m_line == Line::Content) {
        if (lineFeed && m_lineHasBytes && m_message[m_used - 1] == '\r')
            --m_used; // the CR of a CR LF belongs to the line end
        putLineEnd();
    }
    m_line = Line::None;
}

void MboxSplitter::beginContentLine()
{
    if (m_pendingEmpty) {
        putLineEnd();
        m_pendingEmpty = false;
    }
    m_line = Line::Content;
    m_lineHasBytes = false;
}

std::size_t MboxSplitter::process(const char* p, std::size_t n, bool atEnd)
{
    std::size_t i = 0;
    while (i < n) {
        // The common case first: a whole ordinary line inside a message.
        if (m_line == Line::None && m_place == Place::InMessage && !m_pendingEmpty) {
            const char c = p[i];
            if (c != 'F' && c != '>' && c != '\r' && c != '\n') {
                const char* nl = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
                if (nl) {
                    std::size_t len = static_cast<std::size_t>(nl - (p + i));
                    if (p[i + len - 1] == '\r')
                        --len;
                    char* out = room(len + 2);
                    std::memcpy(out, p + i, len);
                    out[len] = '\r';
                    out[len + 1] = '\n';
                    m_used += len + 2;
                    i = static_cast<std::size_t>(nl - p) + 1;
                    continue;
                }
            }
        }
        if (m_line != Line::None) {
            const char* nl = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
            const std::size_t end = nl ? static_cast<std::size_t>(nl - p) : n;
            if (m_line == Line::Content && end > i) {
                put(p + i, end - i);
                m_lineHasBytes = true;
            } else if (m_line == Line::Separator && m_envelope.size() < kEnvelopeMax) {
                m_envelope.append(p + i, std::min(end - i, kEnvelopeMax - m_envelope.size()));
            }
            if (!nl)
                return n;
            endLine(true);
            i = end + 1;
            continue;
        }

        std::size_t eol = 0;
        const Verdict v = classify(p + i, n - i, atEnd, eol);
        switch (v) {
        case Verdict::Undecided:
            return i;
        case Verdict::Empty:
            if (m_place == Place::InMessage) {
                if (m_pendingEmpty)
                    putLineEnd();
                m_pendingEmpty = true;
            }
            i += eol;
            continue;
        case Verdict::Separator:
            if (m_whole && m_place == Place::InMessage) {
                beginContentLine();
                continue;
            }
            if (m_place == Place::InMessage) {
                m_pendingEmpty = false;
                handOn();
            }
            m_place = Place::InMessage;
            m_line = Line::Separator;
            m_envelope.clear();
            i += kSeparator.size();
            continue;
        case Verdict::Quoted:
        case Verdict::Content:
            if (m_place != Place::InMessage) {
                if (!m_whole) {
                    m_place = Place::Invalid;
                    return i;
                }
                m_place = Place::InMessage; // a message file without an envelope
            }
            beginContentLine();
            i += v == Verdict::Quoted && !m_whole ? 1 : 0;
            continue;
        }
    }
    return n;
}

Result<void> MboxSplitter::feed(std::string_view bytes)
{
    if (m_ends == Ends::Lf || bytes.empty())
        return feedLines(bytes);
    std::string joined;
    if (m_heldCr) {
        joined.reserve(bytes.size() + 1);
        joined.push_back('\r');
        joined.append(bytes);
        bytes = joined;
        m_heldCr = false;
    }
    if (m_ends == Ends::Unknown) {
        const std::size_t end = bytes.find_first_of("\r\n");
        if (end == std::string_view::npos)
            return feedLines(bytes);
        if (bytes[end] == '\r' && end + 1 == bytes.size()) {
            // CR LF or CR alone: the next piece tells.
            m_heldCr = true;
            return feedLines(bytes.substr(0, end));
        }
        m_ends = bytes[end] == '\r' && bytes[end + 1] != '\n' ? Ends::CrOnly : Ends::Lf;
        if (m_ends == Ends::Lf)
            return feedLines(bytes);
    }
    // Each CR is a line end: read as LF, the splitter's own line end.
    std::string lines(bytes);
    std::replace(lines.begin(), lines.end(), '\r', '\n');
    return feedLines(lines);
}

Result<void> MboxSplitter::feedLines(std::string_view bytes)
{
    if (m_place == Place::Invalid)
        return invalid();
    // An undecided line start first gets just enough bytes to be classified.
    while (!m_carry.empty() && !bytes.empty()) {
        const std::size_t take = std::min<std::size_t>(bytes.size(), 8);
        std::string head = std::move(m_carry);
        head.append(bytes.data(), take);
        bytes.remove_prefix(take);
        m_carry.clear();
        const std::size_t used = process(head.data(), head.size(), false);
        if (m_place == Place::Invalid)
            return invalid();
        m_carry.assign(head, used);
    }
    const std::size_t used = process(bytes.data(), bytes.size(), false);
    if (m_place == Place::Invalid)
        return invalid();
    if (m_lostBytes)
        return lostBytes();
    m_carry.append(bytes.substr(used));
    return {};
}

Result<void> MboxSplitter::lostBytes()
{
    m_place = Place::Invalid;
    return fail(Error::wrap("a large message could not be kept whole: ", *m_lostBytes));
}

Result<void> MboxSplitter::finish()
{
    if (m_heldCr) {
        // The input's one line end, at its very end.
        m_heldCr = false;
        if (auto r = feedLines("\n"); !r)
            return r;
    }
    if (m_place == Place::Invalid)
        return invalid();
    std::string rest = std::move(m_carry);
    m_carry.clear();
    process(rest.data(), rest.size(), true);
    if (m_place == Place::Invalid)
        return invalid();
    if (m_line != Line::None)
        endLine(false); // a last line without line end still gets CR LF
    if (m_place == Place::InMessage) {
        if (m_whole && m_pendingEmpty)
            putLineEnd(); // a file's own last empty line belongs to its message
        m_pendingEmpty = false; // the empty line before the end of the file
        handOn();
        m_place = Place::BeforeFirst;
    }
    if (m_lostBytes)
        return lostBytes();
    return {};
}

namespace {
// An import reads its mbox files one after another on one thread: the memory of
// one file's largest message and the read buffer serve the next file, instead of
// being given back and faulted in again. Kept only up to a sane size.
struct SpareBuffers {
    std::string message;
    std::vector<char> read;
};
thread_local SpareBuffers t_spare;
constexpr std::size_t kKeepAtMost = 64 * 1024 * 1024;

struct BorrowedBuffers {
    explicit BorrowedBuffers(const MessageCallback& cb) : splitter(cb, std::move(t_spare.message)), read(std::move(t_spare.read))
    {
        read.resize(kReadSize);
    }
    ~BorrowedBuffers()
    {
        std::string message = splitter.takeBuffer();
        if (message.capacity() <= kKeepAtMost)
            t_spare.message = std::move(message);
        t_spare.read = std::move(read);
    }
    BorrowedBuffers(const BorrowedBuffers&) = delete;
    BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;

    MboxSplitter splitter;
    std::vector<char> read;
};
} // namespace

namespace {
// Closed on every way out; only its failure is worth a log entry.
struct FileCloser {
    const std::string* path;
    void operator()(std::FILE* f) const
    {
        if (std::fclose(f) != 0)
            logError(fileErrorFromErrno("close", *path).message());
    }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;
} // namespace

namespace {
Result<void> readFile(const std::string& path, const MessageCallback& cb, const SpoolOptions& spool, bool whole)
{
    std::FILE* file = openFile(path, "rb");
    if (!file)
        return std::unexpected(fileErrorFromErrno("open", path));
    OpenFile guard(file, FileCloser{&path});
    std::setvbuf(file, nullptr, _IONBF, 0); // we read big blocks ourselves

    BorrowedBuffers buffers(cb);
    buffers.splitter.spoolTo(spool);
    if (whole)
        buffers.splitter.wholeMessage();
    for (;;) {
        const std::size_t n = std::fread(buffers.read.data(), 1, buffers.read.size(), file);
        if (n == 0) {
            if (std::ferror(file))
                return std::unexpected(fileErrorFromErrno("read", path));
            break;
        }
        if (auto r = buffers.splitter.feed(std::string_view(buffers.read.data(), n)); !r)
            return r;
    }
    return buffers.splitter.finish();
}
} // namespace

Result<void> readMboxFile(const std::string& path, const MessageCallback& cb, const SpoolOptions& spool)
{
    std::error_code ec;
    if (std::filesystem::is_directory(pathFromUtf8(path), ec))
        return readMessageFiles(path, cb, spool);
    return readFile(path, cb, spool, false);
}

Result<void> readMessageFiles(const std::string& dir, const MessageCallback& cb, const SpoolOptions& spool)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> files; // name, path
    std::error_code ec;
    fs::directory_iterator it(pathFromUtf8(dir), ec);
    if (ec)
        return std::unexpected(fileError("open", dir, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = pathToUtf8(it->path().filename());
        std::error_code typeEc;
        if (name.starts_with(".") || isCompanionFile(name) || !fs::is_regular_file(it->symlink_status(typeEc)))
            continue;
        files.emplace_back(name, joinPath(dir, name, nativePathStyle()));
    }
    if (ec)
        return std::unexpected(fileError("readdirent", dir, ec));
    // Name order is the order the mail program wrote them in.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        bool handedOn = false;
        auto r = readFile(file.second, [&](MessageReader& m) {
            handedOn = true;
            cb(m);
        }, spool, true);
        if (!r)
            return r;
        // An empty file is still a message: it is counted and reported, not lost.
        if (!handedOn) {
            MessageReader empty;
            cb(empty);
        }
    }
    return {};
}

Result<bool> holdsMail(const std::string& path)
{
    std::FILE* file = openFile(path, "rb");
    if (!file)
        return std::unexpected(fileErrorFromErrno("open", path));
    OpenFile guard(file, FileCloser{&path});
    char chunk[4096];
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    if (n == 0 && std::ferror(file))
        return std::unexpected(fileErrorFromErrno("read", path));
    std::string_view head(chunk, n);
    if (!head.starts_with(kSeparator))
        return false;
    // The line after the separator, whatever its line end: a header field.
    const std::size_t end = head.find_first_of("\r\n");
    if (end == std::string_view::npos)
        return false;
    std::size_t next = end + 1;
    if (head[end] == '\r' && next < head.size() && head[next] == '\n')
        ++next;
    const std::string_view line = head.substr(next, head.find_first_of("\r\n", next) - next);
    const std::size_t colon = line.find(':');
    return colon != std::string_view::npos && colon > 0 &&
           line.substr(0, colon).find_first_of(" \t") == std::string_view::npos;
}

Result<bool> beginsAsMbox(const std::string& path)
{
    std::FILE* file = openFile(path, "rb");
    if (!file)
        return std::unexpected(fileErrorFromErrno("open", path));
    OpenFile guard(file, FileCloser{&path});
    // The splitter itself decides, so this never disagrees with the import.
    MboxSplitter splitter([](MessageReader&) {});
    char chunk[4096];
    while (!splitter.begun()) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (n == 0) {
            if (std::ferror(file))
                return std::unexpected(fileErrorFromErrno("read", path));
            return splitter.finish().has_value();
        }
        if (!splitter.feed(std::string_view(chunk, n)))
            return false;
    }
    return true;
}

} // namespace yantu
