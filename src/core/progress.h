#pragma once
#include <functional>
#include <string>

namespace yantu {

// The report channel of an import run. Every run sends exactly one report with
// `finished` set, and it is the last one.
using ProgressCallback = std::function<void(const std::string& text, const std::string& longtext,
                                            bool error, bool finished)>;

} // namespace yantu
