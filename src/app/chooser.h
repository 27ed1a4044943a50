#pragma once
// The archive chooser: a window of its own holding a file-open dialog. The chosen
// file's path, with native separators, goes to importSettings().path and labelPath.
#include <functional>

#include <QString>

#include "app/window.h"

class QApplication;
class QLabel;

namespace yantu::app {

inline constexpr const char* kChooserTitle = "Choisir l'archive restaurée";
inline constexpr const char* kArchiveFilter = "Sauvegardes de courrier (*.tar.gz *.tgz *.zip *.mbox)";
inline constexpr const char* kChooseFolderText = "Importer le dossier affiché";
inline constexpr const char* kAllFilesFilter = "Tous les fichiers (*)";

// The click handler of buttonSelect. One chooser at a time: a click while one is
// open brings that one forward. It opens centred over labelPath's window,
// modal for the whole program and never larger than the screen, and stays above it, showing mail archives first, in startFolder at first and then
// in the folder of the last chosen file. A cancel changes nothing. A chosen file
// that cannot be opened shows an error dialog on labelPath's window and changes
// nothing. A chosen file is then handed to `chosen` (native separators).
std::function<void()> selectButtonCallback(QApplication* a, QLabel* labelPath, ArchiveOpener open,
                                           QString startFolder = {},
                                           std::function<void(const QString& path)> chosen = {});

} // namespace yantu::app
