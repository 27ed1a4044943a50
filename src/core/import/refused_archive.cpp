#include "core/import/refused_archive.h"

#include <map>
#include <set>
#include <vector>

#include "core/archive/pack.h"
#include "core/mbox/writer.h"

namespace yantu {

namespace {

// A message with no mailbox of its own (never one of a run) still goes somewhere.
constexpr std::string_view kNoMailbox = "Refused";

// The levels of a mailbox name, "/" between them.
std::vector<std::string> levelsOf(std::string_view mailbox)
{
    std::vector<std::string> levels;
    std::size_t start = 0;
    while (start <= mailbox.size()) {
        std::size_t cut = mailbox.find('/', start);
        if (cut == std::string_view::npos) cut = mailbox.size();
        if (cut > start) levels.emplace_back(mailbox.substr(start, cut - start));
        start = cut + 1;
    }
    if (levels.empty()) levels.emplace_back(kNoMailbox);
    return levels;
}

} // namespace

Result<void> checkRefusedArchive(const std::string& path, bool replace) { return checkNewFile(path, replace); }

Result<void> writeRefusedArchive(const std::string& path, std::span<const std::shared_ptr<const RefusedMessage>> messages,
                                 bool replace)
{
    if (messages.empty()) return {};
    // Each mailbox's file, and the ".sbd" directories of its parents, in name order.
    std::map<std::string, std::vector<const RefusedMessage*>> files;
    std::set<std::string> directories;
    for (const auto& m : messages) {
        const std::vector<std::string> levels = levelsOf(m->mailbox);
        std::string name;
        for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
            name += levels[i] + ".sbd";
            directories.insert(name + "/");
            name += "/";
        }
        files[name + levels.back()].push_back(m.get());
    }
    auto directory = directories.begin();
    auto file = files.begin();
    // Directories first; each mailbox's mbox text is made only when its turn comes.
    return writeTarGz(path, replace, [&]() -> std::optional<PackedEntry> {
        if (directory != directories.end()) return PackedEntry{*directory++, {}, true};
        if (file == files.end()) return std::nullopt;
        PackedEntry entry{file->first, {}, false};
        for (const RefusedMessage* m : file->second) appendMboxMessage(entry.bytes, m->envelope, m->bytes);
        ++file;
        return entry;
    });
}

} // namespace yantu
