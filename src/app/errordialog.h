#pragma once
// Error dialogs: modal pop-ups drawn over the window itself. Each one shades the
// window, sits centred at its minimum size (never wider than the window: long
// texts wrap), and closes through its "Fermer" button, Escape or Enter. They
// stack: the newest is on top and alone takes input.
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "core/progress.h"

#include "app/signin.h"

class QFileDialog;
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

// A save dialog of the window's own (not the system's, so it behaves alike
// everywhere and a link chosen stays the link): the file name proposed, its
// kind's filter and suffix. Opened by the caller, deleted once closed.
QFileDialog* saveFileDialog(QWidget* parent, const QString& title, const char* objectName, const QString& filter,
                            const QString& suffix, const QString& name);

// The messages the server refused, in one dialog on w: the first opens it, the
// next ones are added to its list (the newest in view, the count in its title
// line) as long as it is open. "Enregistrer…" writes those the server refused
// to a .tar.gz that imported again puts each back in its own mailbox
// (writeRefusedArchive). Callable from any thread, like the callback above.
void refusedMessageDialog(QWidget* w, std::shared_ptr<const RefusedMessage> message);

// A problem of the archive (an mbox file that cannot be read) in the same
// dialog as the refused messages, listed apart from them.
void archiveProblemDialog(QWidget* w, const std::string& text);

// How a refused message is listed: sender decoded, the reason in French with
// the server's own words under it.
QString refusedEntryText(const RefusedMessage& m);
// A message that failed for a reason of the archive's own (empty, unreadable).
bool isArchiveSide(const RefusedMessage& m);

// The dialogs open on w, oldest first: each is the panel holding its content.
std::vector<QWidget*> openErrorDialogs(QWidget* w);

} // namespace yantu::app
