// What the window keeps from one start to the next, the default port, and Enter
// in the form.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>

#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

class RememberTest : public GuiTest {
protected:
    QString settingsText() const
    {
        QFile f(userSettings()->fileName());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    static QWidget* chooser()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->findChild<QFileDialog*>()) return w;
        return nullptr;
    }
    void TearDown() override
    {
        if (QWidget* c = chooser()) c->close();
        GuiTest::TearDown();
    }
};

// A run's start writes the form (never the password, nor a token in its place);
// the next window, as after a restart, shows it again and its chooser opens in
// the archive's folder.
TEST_F(RememberTest, SettingsComeBackAfterARestart)
{
    QTemporaryDir archives;
    ASSERT_TRUE(archives.isValid());
    const QString archive = archives.filePath("sauvegarde.tar.gz");
    {
        AppHooks hooks;
        hooks.launchImport = m_runs.launcher();
        auto& m = build(hooks);
        EXPECT_TRUE(m.inputServerAddress->text().isEmpty()); // nothing remembered yet
        m.setArchive(QDir::toNativeSeparators(archive));
        m.inputServerAddress->setText(" imap.example.org ");
        m.inputServerPort->setText("");
        m.inputUsername->setText("zoé@example.org");
        m.inputPassword->setText("hunter2-token");
        m.inputImapVirtroot->setText("Archives/2024");
        m.buttonImport->click();
        ASSERT_EQ(m_runs.runs->size(), 1u);
        EXPECT_EQ(importSettings().serverPort.get(), "993"); // an empty port is 993
        m_window.reset();
        drainEvents();
    }
    EXPECT_FALSE(settingsText().contains("hunter2")) << settingsText().toStdString();
    EXPECT_TRUE(settingsText().contains("imap.example.org")) << settingsText().toStdString();

    importSettings().password.set("");
    auto& m = build();
    EXPECT_EQ(m.inputServerAddress->text(), "imap.example.org");
    EXPECT_EQ(m.inputServerPort->text(), "993");
    EXPECT_EQ(m.inputUsername->text(), QString::fromUtf8("zoé@example.org"));
    EXPECT_EQ(m.inputImapVirtroot->text(), "Archives/2024");
    EXPECT_TRUE(m.inputPassword->text().isEmpty());

    m.buttonSelect->click();
    ASSERT_TRUE(waitUntil([] { return chooser() != nullptr; }));
    QFileDialog* d = chooser()->findChild<QFileDialog*>();
    EXPECT_EQ(QDir(d->directory()).canonicalPath(), QDir(archives.path()).canonicalPath());
}

// A start that does nothing (a run is active) writes nothing either.
TEST_F(RememberTest, OnlyALaunchedRunIsRemembered)
{
    auto& m = buildScripted();
    m.inputServerAddress->setText("first.example.org");
    m.buttonImport->click();
    m.inputServerAddress->setText("second.example.org");
    m.buttonImport->click(); // ignored: the first run is active
    ASSERT_EQ(m_runs.runs->size(), 1u);
    EXPECT_EQ(loadRememberedForm().server, "first.example.org");
}

// Enter in any entry of the form starts the import, unless the start button
// cannot be pressed (a run is active).
TEST_F(RememberTest, EnterInTheFormStartsTheImport)
{
    auto& m = buildScripted();
    int expected = 0;
    for (QLineEdit* e : {m.inputServerAddress, m.inputServerPort, m.inputUsername, m.inputPassword,
                         m.inputImapVirtroot}) {
        SCOPED_TRACE(e->objectName().toStdString());
        e->setFocus();
        QTest::keyClick(e, Qt::Key_Return);
        ASSERT_EQ(m_runs.runs->size(), static_cast<std::size_t>(++expected));
        EXPECT_FALSE(m.buttonImport->isEnabled());
        QTest::keyClick(e, Qt::Key_Enter); // the keypad's Enter, during the run: nothing
        EXPECT_EQ(m_runs.runs->size(), static_cast<std::size_t>(expected));
        m_runs.runs->back().report("Finished importing", false, true);
        ASSERT_TRUE(waitUntil([&] { return m.buttonImport->isEnabled(); }));
        // The results keep the form locked; back to it for the next entry.
        m.buttonNewImport->click();
    }
}

} // namespace
} // namespace yantu::app::test
