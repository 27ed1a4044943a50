#pragma once
// One message of an mbox file with CR LF line ends: held whole in memory, or,
// when too large for that, spooled to a file of the run's private working
// folder with only its beginning (the header) in memory. The same reader is
// measured for the log, appended, and parsed for a refusal report.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace yantu {

// The bytes of one message in a file of their own, removed once no reader
// refers to them any more; with no path, bytes that were only counted.
class SpooledBytes {
public:
    SpooledBytes(std::string path, std::size_t size) : m_path(std::move(path)), m_size(size) {}
    ~SpooledBytes();
    SpooledBytes(const SpooledBytes&) = delete;
    SpooledBytes& operator=(const SpooledBytes&) = delete;

    const std::string& path() const { return m_path; }
    std::size_t size() const { return m_size; }
    // Reads the file from its start, handing on a piece at a time.
    Result<void> forEachPiece(const std::function<Result<void>(std::string_view)>& piece) const;

private:
    std::string m_path;
    std::size_t m_size;
};

class MessageReader {
public:
    MessageReader() = default;
    explicit MessageReader(std::string bytes) : m_bytes(std::move(bytes)) {}
    // A spooled message: `head` is its beginning, the whole is in `spool`.
    MessageReader(std::string head, std::shared_ptr<const SpooledBytes> spool)
        : m_bytes(std::move(head)), m_spool(std::move(spool))
    {
    }

    // Bytes not yet read: the whole size right after a rewind.
    std::size_t remaining() const { return size() - m_pos; }
    std::size_t size() const { return m_spool ? m_spool->size() : m_bytes.size(); }
    void rewind() { m_pos = 0; }
    void skip(std::size_t n) { m_pos += std::min(n, remaining()); }

    // The bytes held in memory: every byte, whatever the position; of a
    // spooled message its beginning only, which holds the header.
    const std::string& bytes() const { return m_bytes; }
    bool spooled() const { return m_spool != nullptr; }
    // Every byte, a piece at a time, whatever the position.
    Result<void> forEachPiece(const std::function<Result<void>(std::string_view)>& piece) const
    {
        return m_spool ? m_spool->forEachPiece(piece) : piece(m_bytes);
    }
    // Every byte in one string (of a spooled message, read back from its file).
    Result<std::string> whole() const;

    // The text after "From " on the message's mbox separator line (sender and
    // date), without its line end; empty for a message from elsewhere.
    const std::string& envelope() const { return m_envelope; }
    void setEnvelope(std::string line) { m_envelope = std::move(line); }
    // The IMAP flags the message is to be stored with ("\Seen", "$Forwarded"):
    // the state the mail program left in the archive; none for a message from elsewhere.
    const std::vector<std::string>& flags() const { return m_flags; }
    void setFlags(std::vector<std::string> flags) { m_flags = std::move(flags); }

    // Hands the buffer back (empty reader afterwards), so the mbox splitter can
    // reuse its memory for the next message instead of faulting in fresh pages.
    std::string release()
    {
        m_pos = 0;
        m_spool.reset();
        return std::exchange(m_bytes, std::string());
    }

private:
    std::string m_bytes;
    std::shared_ptr<const SpooledBytes> m_spool;
    std::size_t m_pos = 0;
    std::string m_envelope;
    std::vector<std::string> m_flags;
};

} // namespace yantu
