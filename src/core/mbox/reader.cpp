#include "core/mbox/reader.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/paths.h"

namespace yantu {

namespace {
constexpr std::string_view kSeparator = "From ";
constexpr std::string_view kQuoted = ">From ";
constexpr std::size_t kReadSize = 256 * 1024;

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

void MboxSplitter::emit()
{
    m_lastSize = m_message.size();
    MessageReader reader(std::move(m_message));
    m_message = std::string();
    m_message.reserve(m_lastSize); // messages of one file tend to be alike
    m_cb(reader);
}

void MboxSplitter::endLine(bool lineFeed)
{
    if (m_line == Line::Content) {
        if (lineFeed && m_lineHasBytes && m_message.back() == '\r')
            m_message.pop_back(); // the CR of a CR LF belongs to the line end
        m_message.append("\r\n", 2);
    }
    m_line = Line::None;
}

std::size_t MboxSplitter::process(const char* p, std::size_t n, bool atEnd)
{
    std::size_t i = 0;
    while (i < n) {
        if (m_line != Line::None) {
            const char* nl = static_cast<const char*>(std::memchr(p + i, '\n', n - i));
            const std::size_t end = nl ? static_cast<std::size_t>(nl - p) : n;
            if (m_line == Line::Content && end > i) {
                m_message.append(p + i, end - i);
                m_lineHasBytes = true;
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
                    m_message.append("\r\n", 2);
                m_pendingEmpty = true;
            }
            i += eol;
            continue;
        case Verdict::Separator:
            if (m_place == Place::InMessage) {
                m_pendingEmpty = false;
                emit();
            }
            m_place = Place::InMessage;
            m_line = Line::Separator;
            i += kSeparator.size();
            continue;
        case Verdict::Quoted:
        case Verdict::Content:
            if (m_place != Place::InMessage) {
                m_place = Place::Invalid;
                return i;
            }
            if (m_pendingEmpty) {
                m_message.append("\r\n", 2);
                m_pendingEmpty = false;
            }
            m_line = Line::Content;
            m_lineHasBytes = false;
            i += v == Verdict::Quoted ? 1 : 0;
            continue;
        }
    }
    return n;
}

Result<void> MboxSplitter::feed(std::string_view bytes)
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
    m_carry.append(bytes.substr(used));
    return {};
}

Result<void> MboxSplitter::finish()
{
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
        m_pendingEmpty = false; // the empty line before the end of the file
        emit();
        m_place = Place::BeforeFirst;
    }
    return {};
}

Result<void> readMboxFile(const std::string& path, const MessageCallback& cb)
{
    std::FILE* file = openFile(path, "rb");
    if (!file)
        return std::unexpected(fileErrorFromErrno("open", path));
    // Closed on every way out; only its failure is worth a log entry.
    auto closer = [&path](std::FILE* f) {
        if (std::fclose(f) != 0)
            logError(fileErrorFromErrno("close", path).message());
    };
    std::unique_ptr<std::FILE, decltype(closer)> guard(file, closer);
    std::setvbuf(file, nullptr, _IONBF, 0); // we read big blocks ourselves

    MboxSplitter splitter(cb);
    std::vector<char> buffer(kReadSize);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n == 0) {
            if (std::ferror(file))
                return std::unexpected(fileErrorFromErrno("read", path));
            break;
        }
        if (auto r = splitter.feed(std::string_view(buffer.data(), n)); !r)
            return r;
    }
    return splitter.finish();
}

} // namespace yantu
