/*
 * Reads a spooled message back from its file in bounded pieces, and removes that file when its
 * owner is destroyed; joining a message into one string runs on the same piecewise read.
 */
#include "core/message.h"

#include <cstdio>
#include <memory>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"

namespace yantu {

SpooledBytes::~SpooledBytes()
{
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(pathFromUtf8(m_path), ec);
    // A destructor has no result to return, so a failed removal is only logged.
    if (ec) logError(fileError("remove", m_path, ec).message());
}

Result<void> SpooledBytes::forEachPiece(const std::function<Result<void>(std::string_view)>& piece) const
{
    if (m_path.empty()) return fail("the message's bytes were only counted, not kept");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(openFile(m_path, "rb"), std::fclose);
    if (!file) return std::unexpected(fileErrorFromErrno("open", m_path));
    std::setvbuf(file.get(), nullptr, _IONBF, 0); // read in big pieces already
    constexpr std::size_t kPiece = 1u << 20;
    auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    // The recorded size sets the end, not the file: 2.5 MiB normally comes as 1, 1 and 0.5 MiB,
    // and a shorter file is an error.
    std::size_t left = m_size;
    while (left > 0) {
        const std::size_t n = std::fread(buffer.get(), 1, std::min(kPiece, left), file.get());
        if (n == 0) {
            if (std::ferror(file.get())) return std::unexpected(fileErrorFromErrno("read", m_path));
            return fail("the spooled message " + m_path + " ends before its " + std::to_string(m_size) + " bytes");
        }
        // The view points into the buffer the next read overwrites, so the callback must copy what
        // it keeps.
        if (auto handed = piece(std::string_view(buffer.get(), n)); !handed) return handed;
        left -= n;
    }
    return {};
}

Result<std::string> MessageReader::whole() const
{
    // With a spool, m_bytes is only the beginning, which the file holds too, so it is not added
    // below.
    if (!m_spool) return m_bytes;
    std::string all;
    all.reserve(m_spool->size());
    auto read = m_spool->forEachPiece([&all](std::string_view piece) -> Result<void> {
        all.append(piece);
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return all;
}

} // namespace yantu
