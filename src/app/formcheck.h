#pragma once
// What the form needs before a run can start: an archive, a server, a port the
// system can use, a user name, and a password (for a plain login) or a
// sign-in (Gmail, Outlook). The first thing missing is named in French.
#include <QString>

#include "core/mode.h"

namespace yantu::app {

struct FormValues {
    QString archive;
    QString server;
    QString port; // empty stands for 993, as the entry's placeholder shows
    QString username;
    QString password;
    AuthMode authMode = AuthModePlain;
};

// Empty when a run can start; else one French sentence naming the first field
// to fill in, in the order of the window.
QString firstMissing(const FormValues& form);

// The port as a number from 1 to 65535 (empty: 993); 0 when it is not one.
int portNumber(const QString& port);

} // namespace yantu::app
