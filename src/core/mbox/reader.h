#pragma once
// Splitting an mbox file (RFC 4155) into messages: each "From " line starts a
// message and is dropped; every line is handed on with CR LF; ">From " loses one
// ">"; the one empty line before a separator or the end of the file is dropped.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/message.h"

namespace yantu {

using MessageCallback = std::function<void(MessageReader&)>;

// Where messages too large to hold in memory go: each one larger than `above`
// bytes is written to a file of its own in `folder` (see SpooledBytes) as it is
// split. Empty folder or 0: every message stays in memory. With `discard`, a
// reader that only counts: past `above` only the size is kept, not the bytes.
struct SpoolOptions {
    std::string folder;
    std::size_t above = 0;
    bool discard = false;
};

// Reads the file at `path` and hands each message to `cb`, whole and at its first
// byte, in file order; the next one is read only after `cb` returns. A file whose
// first non-empty line is not a separator is "invalid mbox format". A failure to
// close the file is logged and does not change the result. A directory at `path`
// is a maildir folder's "cur" (see readMessageFiles).
Result<void> readMboxFile(const std::string& path, const MessageCallback& cb, const SpoolOptions& spool = {});

// The messages of a maildir folder's "cur" directory (Thunderbird's maildir
// store, and the folders made from a Gmail export): each regular file is one
// message, read whole in name order; a first "From " line is its envelope.
// Names beginning with "." and the files systems leave in a folder are no messages.
Result<void> readMessageFiles(const std::string& dir, const MessageCallback& cb, const SpoolOptions& spool = {});

// Whether the file at `path` holds mail whatever it is called: its first line a
// separator and a header field after it. Reads no further than that.
Result<bool> holdsMail(const std::string& path);

// Whether the file at `path` reads as an mbox file by the rules below: empty,
// only empty lines, or its first non-empty line a separator. Reads no further
// than that line.
Result<bool> beginsAsMbox(const std::string& path);

// The splitting rules over a byte stream given in pieces of any size, so files,
// tests and the fuzzer drive the same code. Holds one message at a time.
class MboxSplitter {
public:
    // `buffer` may bring memory from an earlier use (see takeBuffer).
    explicit MboxSplitter(MessageCallback cb, std::string buffer = {})
        : m_cb(std::move(cb)), m_message(std::move(buffer))
    {
        m_message.resize_and_overwrite(m_message.capacity(), [](char*, std::size_t k) { return k; });
    }

    ~MboxSplitter();
    MboxSplitter(const MboxSplitter&) = delete;
    MboxSplitter& operator=(const MboxSplitter&) = delete;

    // The message buffer, for the next splitter to start with.
    std::string takeBuffer() { return std::exchange(m_message, std::string()); }
    void spoolTo(SpoolOptions options) { m_spoolOptions = std::move(options); }

    // May hand on messages; fails once the input is known not to be an mbox.
    Result<void> feed(std::string_view bytes);
    // The end of the input: hands on the last message, if any.
    Result<void> finish();
    // The first separator line has been seen: the input is an mbox.
    bool begun() const { return m_place == Place::InMessage; }
    // The input is one message as a file holds it (a maildir file): a first
    // "From " line is its envelope; nothing after it separates or is unquoted,
    // and its last empty line is kept.
    void wholeMessage() { m_whole = true; }

private:
    enum class Place { BeforeFirst, InMessage, Invalid };
    enum class Line { None, Content, Separator };

    // Consumes what can be decided; returns how many bytes that was. Only the
    // start of a line too short to classify is left over.
    std::size_t process(const char* p, std::size_t n, bool atEnd);
    Result<void> invalid();
    Result<void> feedLines(std::string_view bytes);
    Result<void> lostBytes();
    void endLine(bool lineFeed);
    void beginContentLine();
    void handOn();
    char* room(std::size_t extra);
    void put(const char* p, std::size_t n);
    void putLineEnd();
    // Moves the first n bytes of the buffer to the message's spool file.
    void spill(std::size_t n);
    // A spool file that cannot be written: the message goes back to memory.
    void unspool(const Error& why);
    void closeSpool();

    MessageCallback m_cb;
    bool m_whole = false;
    // Old Mac files end their lines in CR alone: decided at the first line end.
    enum class Ends { Unknown, Lf, CrOnly };
    Ends m_ends = Ends::Unknown;
    bool m_heldCr = false; // a CR that ended a piece: what follows it decides
    Place m_place = Place::BeforeFirst;
    Line m_line = Line::None; // the line being streamed, if any
    bool m_lineHasBytes = false;
    bool m_pendingEmpty = false; // an empty line that is dropped if a separator follows
    // The message so far: m_message's first m_used bytes. Written through a raw
    // pointer so a line costs one memchr and one memcpy; kept from one message
    // to the next, so it grows to the largest message once.
    std::string m_message;
    std::size_t m_used = 0;
    std::string m_carry; // an undecided line start (under 6 bytes, no LF yet)
    std::string m_envelope; // the current message's separator line after "From "
    // A large message being spooled: its file, its first bytes and how many went there.
    SpoolOptions m_spoolOptions;
    std::FILE* m_spoolFile = nullptr;
    std::string m_spoolPath;
    std::string m_head;
    std::size_t m_spooled = 0;
    bool m_spilling = false;           // the message has bytes in its file (or dropped)
    bool m_spoolFailed = false;        // this message stays in memory
    std::optional<Error> m_lostBytes;  // a spooled part could not be read back: the file fails
};

} // namespace yantu
