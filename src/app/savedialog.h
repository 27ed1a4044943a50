#pragma once
// The window's save dialog.
#include <QString>

class QFileDialog;
class QWidget;

namespace yantu::app {

// A save dialog of the window's own (not the system's, so it behaves alike
// everywhere and a link chosen stays the link): the file name proposed, its
// kind's filter and suffix. Opened by the caller, deleted once closed. It asks
// before it replaces a file.
QFileDialog* saveFileDialog(QWidget* parent, const QString& title, const char* objectName, const QString& filter,
                            const QString& suffix, const QString& name);

} // namespace yantu::app
