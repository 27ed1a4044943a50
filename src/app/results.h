#pragma once
// The results page the window shows once a run has ended: the outcome in one
// French sentence, the next step that fits it, the time taken and the notes,
// every folder as a tree with its whole name and its figures, the refused
// messages' list again, and the report to save.
class QHBoxLayout;
class QTreeWidget;
class QWidget;

namespace yantu {
struct RunSummary;
}

namespace yantu::app {

struct MainWindow;

// Builds the page (its widgets go to m).
QWidget* buildResultsPage(MainWindow& m);

// The results' buttons, hidden until the results show, at the end of the
// window's row of buttons: the refused messages' list, the report, back to the form.
void addResultsButtons(MainWindow& m, QHBoxLayout* row);

// Fills the page from the run that ended (m.import); empties it without one.
void fillResults(MainWindow& m);

// Each folder under its parent, named by its last level (the whole path as its
// tooltip), with its counts; the levels that are no folder of the archive
// themselves carry none. Everything expanded; a count that no folder has is
// a hidden column.
void fillResultsTree(QTreeWidget* tree, const RunSummary& summary);

// Makes the window large enough to read the results: a sensible size, grown
// only, never larger than its screen's free area.
void growForResults(QWidget* window);

} // namespace yantu::app
