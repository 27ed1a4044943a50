/*
 * Reads and writes what the program keeps between starts, through a QSettings that userSettings
 * opens afresh for each load or save. useSettingsFile changes where the next one opens, so it has
 * to be called before the load or save it is meant for; a QSettings already open stays on its own
 * store. Absent keys load as defaults, and a failed save is logged without being reported to the
 * caller.
 */
#include "app/remembered.h"

#include <QDir>
#include <QSettings>

#include <mutex>

#include "app/window.h"
#include "core/log.h"

namespace yantu::app {

namespace {

std::mutex fileMu;
// Built on first use; callers hold fileMu for as long as they use the reference.
QString& overrideFile()
{
    static QString path;
    return path;
}

QString readText(const QSettings& s, const char* key) { return s.value(QString::fromLatin1(key)).toString(); }

bool readFlag(const QSettings& s, const char* key, bool otherwise)
{
    return s.value(QString::fromLatin1(key), otherwise).toBool();
}

} // namespace

void useSettingsFile(const QString& iniPath)
{
    std::lock_guard lock(fileMu);
    overrideFile() = iniPath;
}

std::unique_ptr<QSettings> userSettings()
{
    QString file;
    {
        std::lock_guard lock(fileMu);
        // Copied under the lock, which is released before QSettings opens anything.
        file = overrideFile();
    }
    if (!file.isEmpty()) return std::make_unique<QSettings>(file, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("yantu-import"),
                                       QStringLiteral("yantu-import"));
}

QString settingsLocation()
{
    QString where = userSettings()->fileName();
    // Qt names a registry key "\HKEY_CURRENT_USER\...": shown as regedit shows it.
    if (where.startsWith(QLatin1String("\\HKEY_"))) return where.mid(1);
    return QDir::toNativeSeparators(where);
}

RememberedForm loadRememberedForm()
{
    auto s = userSettings();
    // A stored empty folder is a choice and is kept; the default stands in only when the key is
    // absent.
    return RememberedForm{
        .server = readText(*s, "server"),
        .port = readText(*s, "port"),
        .username = readText(*s, "username"),
        .folder = s->contains("folder") ? readText(*s, "folder") : QString::fromUtf8(kDefaultImportFolder),
        .archiveFolder = readText(*s, "archiveFolder"),
        .keepDates = readFlag(*s, "keepDates", true),
        .includeDeleted = readFlag(*s, "includeDeleted", false),
        .copyPerLabel = readFlag(*s, "copyPerLabel", false),
    };
}

void saveRememberedForm(const RememberedForm& form)
{
    auto s = userSettings();
    s->setValue("server", form.server);
    s->setValue("port", form.port);
    s->setValue("username", form.username);
    s->setValue("folder", form.folder);
    s->setValue("archiveFolder", form.archiveFolder);
    s->setValue("keepDates", form.keepDates);
    s->setValue("includeDeleted", form.includeDeleted);
    s->setValue("copyPerLabel", form.copyPerLabel);
    // setValue may only queue the change; sync writes it now, so that status() can tell of a
    // failure.
    s->sync();
    // Not worth stopping a run for: the next start just shows blank entries.
    if (s->status() != QSettings::NoError)
        logError("Cannot save the settings to " + settingsLocation().toStdString());
}

oauth::OAuthClients loadOAuthClients()
{
    auto s = userSettings();
    // The keys below become "oauth/gmailClientID" and so on; spaces around a pasted value are
    // trimmed.
    s->beginGroup("oauth");
    return oauth::OAuthClients{
        .gmailClientID = readText(*s, "gmailClientID").trimmed().toStdString(),
        .gmailClientSecret = readText(*s, "gmailClientSecret").trimmed().toStdString(),
        .outlookClientID = readText(*s, "outlookClientID").trimmed().toStdString(),
    };
}

} // namespace yantu::app
