#pragma once
// The archive chooser: a window of its own holding a file-open dialog. The chosen
// file's path, with native separators, goes to importSettings().path and labelPath.
#include <functional>

#include "app/window.h"

class QApplication;
class QLabel;

namespace yantu::app {

inline constexpr const char* kChooserTitle = "Choisir l'archive restauré";

// The click handler of buttonSelect. Each click opens a new chooser window; the
// last one to complete wins. A cancel changes nothing. A chosen file that
// cannot be opened shows an error dialog on labelPath's window and changes nothing.
std::function<void()> selectButtonCallback(QApplication* a, QLabel* labelPath, ArchiveOpener open);

} // namespace yantu::app
