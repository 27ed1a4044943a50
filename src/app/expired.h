#pragma once
// The end of a run whose sign-in expired: a dialog that signs in again with the
// same account and starts the import again, which skips what is stored already.
#include <QString>

class QWidget;

namespace yantu::app {

// Opens the dialog on the main window; report is the run's last report (English).
void signInExpiredDialog(QWidget* window, const QString& report);

// The dialog's button: the account button of the mode in force is pressed again,
// and the import starts once that sign-in has written its new token.
void signInAgainAndResume(QWidget* window);

} // namespace yantu::app
