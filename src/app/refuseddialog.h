#pragma once
// The messages the server refused, in one dialog over the window, the archive's
// own problems (an empty message, an mbox file that cannot be read) listed apart.
#include <memory>
#include <string>
#include <vector>

#include "core/progress.h"

class QWidget;

namespace yantu::app {

// The first refusal opens the dialog on w, the next ones are added to its list
// (the newest in view, the count in its title line) as long as it is open.
// "Enregistrer…" writes those the server refused to a .tar.gz that imported
// again puts each back in its own mailbox (writeRefusedArchive). Callable from
// any thread: dialogs are built on w's thread, in the order of the calls.
void refusedMessageDialog(QWidget* w, std::shared_ptr<const RefusedMessage> message);

// A problem of the archive (the run's English text) in the same dialog.
void archiveProblemDialog(QWidget* w, const std::string& text);

// The dialog opened again, after it was closed, with every refusal and problem
// of a run.
void reopenRefusedDialog(QWidget* w, const std::vector<std::shared_ptr<const RefusedMessage>>& messages,
                         const std::vector<std::string>& archiveProblems);

} // namespace yantu::app
