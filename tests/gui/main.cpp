// The window's tests need one QApplication for the whole process.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/remembered.h"
#include "app/runlog.h"
#include "app/startup.h"

int main(int argc, char** argv)
{
    // Wine keeps the QT_ variables of the Unix side to itself: under other names
    // they reach the Windows process, which sets them for Qt here.
    for (const char* name : {"QT_PLUGIN_PATH", "QT_QPA_FONTDIR"}) {
        const QByteArray carried = qgetenv((QByteArray("YANTU_") + name).constData());
        if (!carried.isEmpty()) qputenv(name, carried);
    }
    // Listing the tests at build time runs this too, with no display around.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // No test reads or writes the user's own settings: a file of this run's, and
    // an empty configuration home for anything that would look there anyway.
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid()) return 1;
    qputenv("XDG_CONFIG_HOME", settingsDir.filePath("config").toLocal8Bit());
    yantu::app::useSettingsFile(settingsDir.filePath("yantu-import.ini"));
    // The run logs of the tests stay in this run's folder too.
    qputenv("XDG_DATA_HOME", settingsDir.filePath("data").toLocal8Bit());
    yantu::app::useRunLogFolder(settingsDir.filePath("logs"));
    QApplication app(argc, argv);
    yantu::app::forceLightThemeStyle(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
