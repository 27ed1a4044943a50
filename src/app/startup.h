#pragma once
// Start-up of the window program: switches, log level, the forced light theme,
// then the window and the event loop.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

class QApplication;
class QByteArray;
class QCoreApplication;
class QLocale;
class QTranslator;

namespace yantu::app {

// Parses the arguments after the program name and sets the log level ("-debug":
// debug, and the entry "Debug mode enabled"; otherwise info). Returns the exit
// status when the program must stop at once: 0 after the usage asked for by
// "-h"/"-help", 2 after a malformed command line (error and usage go to err).
std::optional<int> applyCommandLine(const std::vector<std::string>& args, std::ostream& err);

// QT_QPA_PLATFORM with the Windows plugin's "darkmode=0" option added, so the
// title bar and palette stay light whatever the desktop prefers. Other platform
// plugins do not know the option: their value is returned unchanged.
QByteArray lightPlatformSpec(const QByteArray& current);

// Writes lightPlatformSpec into the program's own environment. Must run before
// the QApplication exists; does nothing on platforms other than Windows.
yantu::Result<void> forceLightThemeEnvironment();

// Fusion with its own light palette, whatever the desktop's colour scheme.
void forceLightThemeStyle(QApplication& app);

// Qt's own translations of its standard dialogs and buttons (the file chooser)
// when the locale is French: looked for in "translations" beside the program
// (what the Windows installer ships), then in Qt's translations folder. Returns
// the installed translator, owned by app, or nullptr when none was loaded.
QTranslator* installQtTranslations(QCoreApplication& app, const QLocale& locale);

// The whole program; returns its exit status.
int runApp(int argc, char** argv);

} // namespace yantu::app
