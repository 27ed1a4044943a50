#pragma once
// Error dialogs: the window's own modal dialogs (app/overlay.h) telling what
// failed. The refused messages have their dialog in app/refuseddialog.h.
#include <vector>

#include "app/overlay.h"
#include "app/signin.h"

class QWidget;

namespace yantu::app {

// Returns an error callback; each call shows a new dialog for its error on w
// and returns at once. Without objs the dialog shows the error's message and
// "Fermer"; with objs it shows those widgets (in order) and a row "Détails"
// "Fermer", "Détails" opening a plain dialog with the message over it.
// The callback may be called from any thread: dialogs are built on w's thread,
// in the order of the calls. The detail widgets go to the first dialog shown
// (a caller wanting another dialog with details makes new widgets), and w must
// outlive every call.
ErrorCallback errorModalCallback(QWidget* w, std::vector<QWidget*> objs);

} // namespace yantu::app
