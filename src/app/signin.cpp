#include "app/signin.h"

namespace yantu::app {

// Placeholders until the OAuth flows land: they fail visibly, never silently.
void gmailButtonAction(QApplication*, QLineEdit*, QLineEdit*, QLineEdit*, QLineEdit*, std::function<void()>,
                       ErrorCallback errcb)
{
    errcb(yantu::Error("Gmail sign-in is not available in this build yet"));
}

void outlookButtonAction(QApplication*, QLineEdit*, QLineEdit*, QLineEdit*, std::function<void()>,
                         ErrorCallback errcb)
{
    errcb(yantu::Error("Outlook sign-in is not available in this build yet"));
}

} // namespace yantu::app
