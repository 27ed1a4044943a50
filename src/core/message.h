#pragma once
// One message of an mbox file, held whole in memory with CR LF line ends. The
// same buffer is measured for the log, appended, and parsed for a refusal report.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yantu {

class MessageReader {
public:
    MessageReader() = default;
    explicit MessageReader(std::string bytes) : m_bytes(std::move(bytes)) {}

    // Bytes not yet read: the whole size right after a rewind.
    std::size_t remaining() const { return m_bytes.size() - m_pos; }
    std::size_t size() const { return m_bytes.size(); }
    void rewind() { m_pos = 0; }

    std::size_t read(char* out, std::size_t n)
    {
        n = std::min(n, remaining());
        std::copy_n(m_bytes.data() + m_pos, n, out);
        m_pos += n;
        return n;
    }
    // The unread part, without consuming it.
    std::string_view unread() const { return std::string_view(m_bytes).substr(m_pos); }
    void skip(std::size_t n) { m_pos += std::min(n, remaining()); }
    // Every byte, whatever the position.
    const std::string& bytes() const { return m_bytes; }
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
        return std::exchange(m_bytes, std::string());
    }

private:
    std::string m_bytes;
    std::size_t m_pos = 0;
    std::string m_envelope;
    std::vector<std::string> m_flags;
};

} // namespace yantu
