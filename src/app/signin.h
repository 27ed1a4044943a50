#pragma once
// The Gmail and Outlook sign-in drivers of the window. Each returns at once on the
// event thread; on success it writes the entries (posted to the event thread) and
// then calls successcb; every failure goes to errcb, possibly from another thread.
#include <functional>

#include "core/error.h"
#include "core/oauth/gmail.h"
#include "core/oauth/outlook.h"

class QApplication;
class QLineEdit;

namespace yantu::app {

using ErrorCallback = std::function<void(const yantu::Error&)>;

void gmailButtonAction(QApplication* a, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                       QLineEdit* inputUsername, QLineEdit* inputPassword, std::function<void()> successcb,
                       ErrorCallback errcb);

void outlookButtonAction(QApplication* a, QLineEdit* inputServerAddress, QLineEdit* inputServerPort,
                         QLineEdit* inputPassword, std::function<void()> successcb, ErrorCallback errcb);

// The same drivers against another provider than the real one (a test's mock).
void gmailButtonActionWith(const oauth::GmailProvider& provider, QApplication* a, QLineEdit* inputServerAddress,
                           QLineEdit* inputServerPort, QLineEdit* inputUsername, QLineEdit* inputPassword,
                           std::function<void()> successcb, ErrorCallback errcb);

void outlookButtonActionWith(const oauth::OutlookProvider& provider, QApplication* a, QLineEdit* inputServerAddress,
                             QLineEdit* inputServerPort, QLineEdit* inputPassword, std::function<void()> successcb,
                             ErrorCallback errcb);

} // namespace yantu::app
