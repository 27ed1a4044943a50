#include "app/startup.h"

#include <QApplication>
#include <QByteArray>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/importcontrol.h"
#include "app/remembered.h"
#include "app/window.h"
#include "core/archive/workdir.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/oauth/clients.h"

namespace yantu::app {

std::optional<int> applyCommandLine(const std::vector<std::string>& args, std::ostream& err)
{
    bool debug = false;
    FlagSet flags("yantu-import");
    flags.boolFlag("debug", &debug, "Enable debug logging");
    auto outcome = flags.parse(args);
    switch (outcome.status) {
    case FlagSet::Status::Help:
        err << flags.usage();
        return 0;
    case FlagSet::Status::Error:
        err << outcome.error << "\n" << flags.usage();
        return 2;
    case FlagSet::Status::Ok: break;
    }
    if (debug) {
        setLogLevel(LogLevel::Debug);
        logDebug("Debug mode enabled");
    } else {
        setLogLevel(LogLevel::Info);
    }
    return std::nullopt;
}

QByteArray lightPlatformSpec(const QByteArray& current)
{
    const QByteArray plugin = "windows";
    if (current.isEmpty()) return plugin + ":darkmode=0";
    const qsizetype colon = current.indexOf(':');
    if (current.left(colon < 0 ? current.size() : colon) != plugin) return current;
    if (colon < 0) return current + ":darkmode=0";
    QList<QByteArray> options = current.mid(colon + 1).split(',');
    options.removeIf([](const QByteArray& o) { return o.startsWith("darkmode="); });
    options.removeIf([](const QByteArray& o) { return o.isEmpty(); });
    options.append("darkmode=0");
    return plugin + ":" + options.join(',');
}

yantu::Result<void> forceLightThemeEnvironment()
{
#ifdef _WIN32
    const QByteArray value = lightPlatformSpec(qgetenv("QT_QPA_PLATFORM"));
    if (!qputenv("QT_QPA_PLATFORM", value))
        return fail("cannot set QT_QPA_PLATFORM to " + value.toStdString());
#endif
    return {};
}

void forceLightThemeStyle(QApplication& app)
{
    // Fusion is compiled into Qt, so it is always there.
    QStyle* style = QStyleFactory::create("Fusion");
    if (!style) return;
    QApplication::setStyle(style);
    app.setPalette(style->standardPalette());
}

QTranslator* installQtTranslations(QCoreApplication& app, const QLocale& locale)
{
    // The window's own texts are French already; only Qt's would speak English.
    if (locale.language() != QLocale::French) return nullptr;
    auto* translator = new QTranslator(&app);
    for (const QString& dir : {QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                               QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), dir)) {
            QCoreApplication::installTranslator(translator);
            return translator;
        }
    }
    delete translator;
    return nullptr;
}

int runApp(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (auto status = applyCommandLine(args, std::cerr)) return *status;
    if (auto r = forceLightThemeEnvironment(); !r) logFatal(r.error().message());
    // What a killed run left behind (its unpacked archive) goes before anything else.
    removeLeftoverWorkDirs();

    QApplication app(argc, argv);
    forceLightThemeStyle(app);
    if (QLocale::system().language() == QLocale::French && !installQtTranslations(app, QLocale::system()))
        logDebug("Qt's French translations (qtbase_fr.qm) were not found; its dialogs stay in English");
    // An organisation's own OAuth clients, for a build that carries none.
    oauth::setConfiguredClients(loadOAuthClients());
    auto window = buildMainWindow(&app, AppHooks{});
    window->window->show();
    // Never larger than the screen's free area, at any scaling.
    fitToScreen(window->window);
    app.exec(); // returns once the last window is closed

    // Closing the window during a run cancelled it and waited for its end. Only a
    // run stuck past that wait (an APPEND whose answer never comes) is left: the
    // process cannot tear down under its thread, so it ends here.
    if (!waitForImportRuns(std::chrono::seconds(1))) {
        logError("The import run did not end in time; leaving it");
        // Its working folder goes now: the run cannot remove it once the process has ended.
        removeActiveWorkDirs();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

} // namespace yantu::app
