#pragma once
// The three account buttons: plain login at once, or a Gmail / Outlook sign-in
// whose success switches importSettings().authMode. The checked (pressed-in)
// button shows the mode in force.
#include <functional>

#include "app/window.h"

class QApplication;
class QLineEdit;
class QPushButton;
class QWidget;

namespace yantu::app {

// Checks the button of the current authMode and unchecks the two others.
void refreshAuthModeButtons(QPushButton* buttonPlain, QPushButton* buttonGmail, QPushButton* buttonOutlook);

std::function<void()> plainButtonCallback(QPushButton* buttonPlain, QPushButton* buttonGmail,
                                          QPushButton* buttonOutlook);

// A failed sign-in opens a plain error dialog on w and changes nothing; a
// successful one (reported from any thread) sets the mode, then refreshes the
// buttons, on the event thread.
std::function<void()> gmailButtonCallback(QApplication* a, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                                          QLineEdit* inputUsername, QLineEdit* inputPassword,
                                          QPushButton* buttonPlain, QPushButton* buttonGmail,
                                          QPushButton* buttonOutlook, QWidget* w, GmailDriver driver);

std::function<void()> outlookButtonCallback(QApplication* a, QLineEdit* inputServerAddress,
                                            QLineEdit* inputServerPort, QLineEdit* inputPassword,
                                            QPushButton* buttonPlain, QPushButton* buttonGmail,
                                            QPushButton* buttonOutlook, QWidget* w, OutlookDriver driver);

} // namespace yantu::app
