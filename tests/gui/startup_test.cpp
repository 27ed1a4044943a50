// Start-up: the switches of the real program, the log level, the light theme.
#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStyle>
#include <QTranslator>

#include <gtest/gtest.h>

#include <sstream>

#include "app/startup.h"
#include "core/log.h"

namespace yantu::app {
namespace {

// The exit code stays -1 unless the program ended normally, a value that no case expects.
struct ProgramResult {
    int exitCode = -1;
    QString err;
    QString out;
};

// Starts the built program as a process of its own, because the switches under test make it exit.
// One that does not end within 30 seconds is killed, recorded as a failure and returned as an
// empty result, so the caller's own checks fail too instead of hanging.
ProgramResult runProgram(const QStringList& args)
{
    QProcess p;
    // Starts from the full environment and changes one variable, so the program still finds its
    // libraries.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen"); // never a real window, whatever happens
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(YANTU_APP_BINARY), args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        // kill() only asks for the end; this waits until the process is gone before the QProcess
        // object is destroyed.
        p.waitForFinished();
        ADD_FAILURE() << "yantu-import " << args.join(' ').toStdString() << " did not end";
        return {};
    }
    // Windows writes a console program's line ends as CR LF: the texts are compared by their lines.
    auto text = [](const QByteArray& bytes) { return QString::fromUtf8(bytes).replace("\r\n", "\n"); };
    // An exit code has a meaning only after a normal exit, so a crash is turned into -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, text(p.readAllStandardError()),
            text(p.readAllStandardOutput())};
}

TEST(Switches, HelpAndMalformedCommandLinesEndTheProgramWithTheUsage)
{
    struct Case {
        QStringList args;
        int exitCode;
        const char* errorLine; // nullptr: no error line before the usage
    } cases[] = {
        {{"-h"}, 0, nullptr},
        {{"-help"}, 0, nullptr},
        {{"--help"}, 0, nullptr},
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
        {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        auto r = runProgram(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // The usage goes to the error stream even when help was asked for and the exit code is 0,
        // so standard output must stay empty.
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains("Usage of yantu-import:\n  -debug\n    \tEnable debug logging\n"))
            << r.err.toStdString();
        // With an error, its line comes first and the usage follows; for help, the usage must be
        // the very first text.
        if (c.errorLine)
            EXPECT_TRUE(r.err.startsWith(QString::fromUtf8(c.errorLine) + "\n")) << r.err.toStdString();
        else
            EXPECT_TRUE(r.err.startsWith("Usage of yantu-import:")) << r.err.toStdString();
    }
}

class LogLevelTest : public ::testing::Test {
protected:
    // The level is shared by the whole process. It is put back after each test, so that a test
    // that ends at Debug does not affect the next one.
    void TearDown() override { setLogLevel(LogLevel::Info); }
};

TEST_F(LogLevelTest, DebugSwitchSetsTheLevelAndLogsOneEntry)
{
    setLogLevel(LogLevel::Info);
    LogCapture capture;
    std::ostringstream err;
    // nullopt means that the start goes on; a value is the code to exit with, as the 2 of the bad
    // switch below.
    EXPECT_EQ(applyCommandLine({"-debug"}, err), std::nullopt);
    EXPECT_EQ(logLevel(), LogLevel::Debug);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].level, LogLevel::Debug);
    EXPECT_EQ(capture.entries()[0].message, "Debug mode enabled");
    EXPECT_EQ(err.str(), "");
}

TEST_F(LogLevelTest, WithoutTheSwitchTheLevelIsInfoAndNothingIsLogged)
{
    // The last list shows where switches end: "stray" is not a switch, so the "-debug" after it is
    // not read as one and the level becomes Info.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-debug=false"},
                      std::vector<std::string>{"stray", "-debug"}}) {
        // Starting from Debug makes the check count: a call that left the level alone would fail
        // it.
        setLogLevel(LogLevel::Debug); // from an earlier start in this process
        LogCapture capture;
        std::ostringstream err;
        EXPECT_EQ(applyCommandLine(args, err), std::nullopt);
        EXPECT_EQ(logLevel(), LogLevel::Info);
        EXPECT_TRUE(capture.entries().empty());
    }
}

TEST_F(LogLevelTest, BadSwitchLeavesTheLevelAlone)
{
    setLogLevel(LogLevel::Info);
    std::ostringstream err;
    EXPECT_EQ(applyCommandLine({"-verbose"}, err), 2);
    EXPECT_EQ(logLevel(), LogLevel::Info);
    // rfind() with position 0 can match only at the start, so this tests how the text begins,
    // whatever the usage says further on.
    EXPECT_EQ(err.str().rfind("flag provided but not defined: -verbose\nUsage of yantu-import:", 0), 0u) << err.str();
}

TEST(LightTheme, WindowsPlatformGetsDarkModeOffAndOtherPlatformsAreLeftAlone)
{
    // A darkmode option that is already there is dropped and darkmode=0 goes at the end, after the
    // options that are kept: "windows:darkmode=1,fontengine=freetype" becomes
    // "windows:fontengine=freetype,darkmode=0". The platform name must match as a whole, so
    // "windowsx:foo" stays as it is.
    struct Case {
        const char* current;
        const char* expected;
    } cases[] = {
        {"", "windows:darkmode=0"},
        {"windows", "windows:darkmode=0"},
        {"windows:darkmode=2", "windows:darkmode=0"},
        {"windows:fontengine=freetype", "windows:fontengine=freetype,darkmode=0"},
        {"windows:darkmode=1,fontengine=freetype", "windows:fontengine=freetype,darkmode=0"},
        {"offscreen", "offscreen"},
        {"xcb", "xcb"},
        {"windowsx:foo", "windowsx:foo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        EXPECT_EQ(lightPlatformSpec(c.current).toStdString(), c.expected);
    }
}

TEST(LightTheme, StyleIsFusionWithItsLightPalette)
{
    // main() of these tests applies it as the program does.
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    const QPalette p = QApplication::palette();
    // Lightness runs from 0 to 255. Wide limits are used instead of exact colours: a light
    // background and dark text.
    EXPECT_GT(p.color(QPalette::Window).lightness(), 200);
    EXPECT_LT(p.color(QPalette::WindowText).lightness(), 60);
}

} // namespace
} // namespace yantu::app

// Qt's own texts follow a French locale, whatever its country; other locales
// keep Qt's English.
TEST(QtTranslations, LoadedForAnyFrenchLocaleOnly)
{
    EXPECT_EQ(yantu::app::installQtTranslations(*qApp, QLocale(QLocale::English, QLocale::UnitedStates)), nullptr);
    EXPECT_EQ(yantu::app::installQtTranslations(*qApp, QLocale(QLocale::German, QLocale::Germany)), nullptr);
    // Canada rather than France, to show that the language decides and not the country.
    QTranslator* t = yantu::app::installQtTranslations(*qApp, QLocale(QLocale::French, QLocale::Canada));
    ASSERT_NE(t, nullptr) << "qtbase_fr.qm not found (Debian: qt6-translations-l10n)";
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QString::fromUtf8("Voir dans :"));
    // The translator was installed on the application object that all tests of this program share.
    // The caller owns the returned object, so it is taken out and deleted here, and the last check
    // confirms that the English text is back.
    QCoreApplication::removeTranslator(t);
    delete t;
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "Look in:");
}
