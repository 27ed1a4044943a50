/*
 * Works out which archives to read from what the user chose. One text holding a path per line is
 * split back into paths, and exportParts widens such a list: partName picks out numbered parts,
 * and the folder of each is searched for the rest of its series. Gaps in the numbers are reported
 * apart from the files found. Nothing is kept between calls, so each call sees the folder as it is
 * then.
 */
#include "core/archive/parts.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "core/paths.h"

namespace yantu {

namespace fs = std::filesystem;

namespace {

constexpr char kChosenSeparator = '\n';

struct PartName {
    std::string series; // the name before the number, with its "-"
    int number = 0;
    std::string extension; // lower case
};

// "trip-007.ZIP" gives series "trip-", number 7 and extension ".zip". The series keeps its case;
// only the extension is folded.
std::optional<PartName> partName(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (std::string_view ext : {".tar.gz", ".tgz", ".zip"}) {
        if (!lower.ends_with(ext)) continue;
        const std::string_view stem = name.substr(0, name.size() - ext.size());
        // Needs a character before the "-" and exactly three digits after it: "-001.zip" and
        // "trip-1234.zip" are ordinary files.
        if (stem.size() < 5 || stem[stem.size() - 4] != '-') return std::nullopt;
        int number = 0;
        for (char c : stem.substr(stem.size() - 3)) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
        return PartName{std::string(stem.substr(0, stem.size() - 3)), number, std::string(ext)};
    }
    return std::nullopt;
}

} // namespace

std::string joinChosenPaths(const std::vector<std::string> &paths)
{
    std::string text;
    for (const auto &p : paths) {
        if (!text.empty()) text += kChosenSeparator;
        text += p;
    }
    return text;
}

std::vector<std::string> splitChosenPaths(std::string_view text)
{
    std::error_code ec;
    // Asked before splitting, so an existing path that holds a line break stays whole. An empty
    // text has no separator and gives one empty path, not an empty list.
    if (text.find(kChosenSeparator) == std::string_view::npos || fs::exists(pathFromUtf8(text), ec))
        return {std::string(text)};
    std::vector<std::string> paths;
    while (!text.empty()) {
        const std::size_t cut = text.find(kChosenSeparator);
        if (cut != 0) paths.emplace_back(text.substr(0, cut));
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    }
    return paths;
}

ExportParts exportParts(const std::vector<std::string> &chosen)
{
    ExportParts out;
    std::set<std::string> taken;
    auto add = [&](const std::string &path) {
        // Two chosen parts of one series each expand to all of it; the set drops the repeats,
        // comparing paths as text.
        if (taken.insert(path).second) out.inputs.push_back(path);
    };
    for (const auto &path : chosen) {
        const fs::path p = pathFromUtf8(path);
        const auto name = partName(pathToUtf8(p.filename()));
        std::error_code ec;
        if (!name || !fs::is_regular_file(p, ec)) {
            add(path);
            continue;
        }
        // The series, by number: the same name before the number, the same extension.
        std::map<int, std::string> series;
        // Entered before the folder is read, so the chosen path keeps its spelling and survives a
        // folder that cannot be listed.
        series[name->number] = path;
        const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto other = partName(pathToUtf8(it->path().filename()));
            std::error_code ec2;
            if (!other || other->series != name->series || other->extension != name->extension ||
                !it->is_regular_file(ec2))
                continue;
            // The first file seen for a number stays, as when ".zip" and ".ZIP" both exist. A bare
            // chosen name gets bare siblings, so that they match other chosen names in `taken`.
            if (!series.contains(other->number))
                series[other->number] = p.has_parent_path() ? pathToUtf8(it->path()) : pathToUtf8(it->path().filename());
        }
        for (const auto &[number, part] : series) add(part);
        // With 2 and 5 found, 1, 3 and 4 are missing; nothing can tell whether parts follow the
        // highest.
        for (int n = 1; n < series.rbegin()->first; ++n) {
            if (series.contains(n)) continue;
            char digits[8];
            std::snprintf(digits, sizeof digits, "%03d", n);
            // Skips the three digits and keeps the chosen file's own extension, case included.
            const std::string missing = name->series + digits + pathToUtf8(p.filename()).substr(name->series.size() + 3);
            const std::string full = p.has_parent_path() ? pathToUtf8(p.parent_path() / pathFromUtf8(missing)) : missing;
            if (std::find(out.missing.begin(), out.missing.end(), full) == out.missing.end())
                out.missing.push_back(full);
        }
    }
    return out;
}

} // namespace yantu
