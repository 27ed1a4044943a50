#pragma once
// What the user chose to import: one path, or several chosen together, and the
// parts of a split export found beside them ("takeout-…-001.zip", "-002.zip" …).
#include <string>
#include <string_view>
#include <vector>

namespace yantu {

// Several chosen paths in the one text the settings hold, a line each; a text
// that names one existing path whole is that path, even holding a line break.
std::string joinChosenPaths(const std::vector<std::string> &paths);
std::vector<std::string> splitChosenPaths(std::string_view text);

struct ExportParts {
    std::vector<std::string> inputs;  // every path to read, in order, each once
    std::vector<std::string> missing; // parts of a series absent between 1 and the highest found
};

// The chosen paths, each numbered part ("<name>-NNN.zip", ".tgz" or ".tar.gz",
// three digits as Google Takeout writes them) replaced by every part of its
// series in its folder, in number order.
ExportParts exportParts(const std::vector<std::string> &chosen);

} // namespace yantu
