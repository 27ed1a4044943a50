#pragma once
// What the window remembers from one start to the next, in the user's settings
// (the registry on Windows, a configuration file elsewhere): the server, port,
// user name, import folder, the options and the folder of the last archive,
// written when a run starts. Never the password or an access token. The same settings may hold
// an organisation's own OAuth clients, read at start-up.
#include <memory>

#include <QSettings>
#include <QString>

#include "core/oauth/clients.h"

namespace yantu::app {

struct RememberedForm {
    QString server;
    QString port;
    QString username;
    QString folder; // kDefaultImportFolder until a run started with another (even none)
    QString archiveFolder; // native separators
    bool keepDates = true;
    bool includeDeleted = false;
    bool copyPerLabel = false;
};

// The user's settings of this program.
std::unique_ptr<QSettings> userSettings();

// Points the settings at an INI file of the caller's (tests): nothing then
// reads or writes the user's own settings. An empty path goes back to them.
void useSettingsFile(const QString& iniPath);

// Where the settings live, as a person would look for them: a file's path, or
// the registry key on Windows.
QString settingsLocation();

RememberedForm loadRememberedForm();
void saveRememberedForm(const RememberedForm& form);

// The OAuth clients of the group "oauth": gmailClientID, gmailClientSecret,
// outlookClientID.
oauth::OAuthClients loadOAuthClients();

} // namespace yantu::app
