#pragma once
// The window's own modal dialogs: each is a panel drawn over a shade that covers
// the window, centred at its minimum size (never larger than the window: long
// texts wrap) and closed through its close button, Escape or Enter. They stack:
// the newest is on top and alone takes input.
#include <vector>

class QPushButton;
class QVBoxLayout;
class QWidget;

namespace yantu::app {

// A new shaded dialog on w, not shown yet: the overlay. Its panel (object name
// "errorDialog") holds the vertical box to fill.
QWidget* newOverlay(QWidget* w);
QWidget* overlayPanel(QWidget* overlay);
QVBoxLayout* overlayBox(QWidget* overlay);

// Shows the dialog built on an overlay of newOverlay, `close` closing it (as
// Escape does) and taking the focus.
void pushDialog(QWidget* w, QWidget* overlay, QPushButton* close);

// The dialogs open on w, oldest first: each is the panel holding its content.
std::vector<QWidget*> openErrorDialogs(QWidget* w);

} // namespace yantu::app
