// The window end to end: the archive picked in the chooser, the entries typed,
// start pressed, and the real run importing into the private Dovecot.
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>

#include <filesystem>

#include "app/chooser.h"
#include "gui_test_util.h"
#include "support/dovecot.h"
// The shared archive helpers fill their messages by subject alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "unit/import/test_archive.h"
#pragma GCC diagnostic pop

namespace yantu::app::test {
namespace {

namespace fs = std::filesystem;
using yantu::testing::mbox;
using yantu::testing::mboxOf;
using yantu::testing::TarEntry;
using yantu::testing::TestMessage;

class WindowDovecot : public yantu::test::DovecotTest {
protected:
    void SetUp() override
    {
        DovecotTest::SetUp();
        if (IsSkipped()) return;
        auto& s = importSettings();
        for (SharedText* t : {&s.path, &s.serverAddress, &s.serverPort, &s.username, &s.password, &s.imapVirtroot})
            t->set("");
        s.authMode = AuthModePlain;
        m_dir = fs::temp_directory_path() /
                ("yantu-gui-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // The run's thread reports to the window: it must be over before the window goes.
        EXPECT_TRUE(waitUntil([] { return importRunsAlive() == 0; }, 120000));
        m_window.reset();
        drainEvents();
        if (!m_dir.empty()) fs::remove_all(m_dir);
        DovecotTest::TearDown();
    }

    MainWindow& window()
    {
        m_window = buildMainWindow(qApp, AppHooks{}); // the real run on its own thread
        m_window->window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window->window));
        return *m_window;
    }

    // Picks the file in the chooser's dialog as the user would.
    static void chooseArchive(MainWindow& m, const QString& file)
    {
        m.buttonSelect->click();
        QWidget* chooser = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == QString::fromUtf8(kChooserTitle)) chooser = w;
            return chooser != nullptr;
        }));
        if (!chooser) return;
        QPointer<QWidget> gone = chooser;
        auto* dialog = chooser->findChild<QFileDialog*>();
        dialog->selectFile(file);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
        EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }));
    }

    void fillAndStart(MainWindow& m, const std::string& user, const std::string& password)
    {
        QTest::keyClicks(m.inputServerAddress, QString::fromStdString(dovecot().host));
        QTest::keyClicks(m.inputServerPort, QString::fromStdString(dovecot().port));
        m.inputUsername->setText(QString::fromStdString(user));
        m.inputPassword->setText(QString::fromStdString(password));
        m.inputImapVirtroot->setText(QString::fromStdString(prefix()));
        QTest::mouseClick(m.buttonImport, Qt::LeftButton);
        EXPECT_TRUE(m.import->importationRunning);
        EXPECT_TRUE(barRunning(m.barProgress));
    }

    QString archive(const std::vector<TarEntry>& entries)
    {
        const fs::path file = m_dir / "sauvegarde.tar.gz";
        yantu::testing::writeTarGz(file, entries);
        return QString::fromStdString(file.string());
    }

    fs::path m_dir;
    std::unique_ptr<MainWindow> m_window;
};

TEST_F(WindowDovecot, ImportFromTheWindow_Dovecot)
{
    const QString file = archive({{"Inbox", mboxOf(3, "in")}, {"Inbox.sbd/", ""}, {"Inbox.sbd/Travail", mboxOf(2, "w")}});
    auto& m = window();
    chooseArchive(m, file);
    ASSERT_EQ(m.labelPath->text(), QDir::toNativeSeparators(file));
    fillAndStart(m, dovecot().user, dovecot().password);

    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }, 120000)) << m.labelProgress->text().toStdString();
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "Finished importing");
    EXPECT_FALSE(barRunning(m.barProgress));
    EXPECT_TRUE(openErrorDialogs(m.window).empty());

    auto inbox = dovecot().fetchMessages(dovecot().user, prefix() + "/Inbox");
    ASSERT_TRUE(inbox) << inbox.error().message();
    EXPECT_EQ(inbox->size(), 3u);
    auto work = dovecot().fetchMessages(dovecot().user, prefix() + "/Inbox/Travail");
    ASSERT_TRUE(work) << work.error().message();
    EXPECT_EQ(work->size(), 2u);
}

TEST_F(WindowDovecot, RefusedMessageOpensADialogWithItsDetails_Dovecot)
{
    const std::size_t limit = dovecot().quotaLimit;
    ASSERT_GT(limit, 0u);
    const TestMessage one{"one", "Hello.\n", ""};
    const TestMessage big{"=?UTF-8?B?w6ljaGVj?= big", std::string(limit + 1024, 'x') + "\n", ""};
    const TestMessage three{"three", "Hello.\n", ""};
    const QString file = archive({{"Inbox", mbox({one, big, three})}});
    auto& m = window();
    chooseArchive(m, file);
    fillAndStart(m, dovecot().quotaUser, dovecot().quotaPassword);

    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }, 120000)) << m.labelProgress->text().toStdString();
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "Finished importing");
    auto dialogs = openErrorDialogs(m.window);
    ASSERT_EQ(dialogs.size(), 1u);
    auto* details = dialogs[0]->findChild<QLabel*>("errorDetails");
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->textFormat(), Qt::MarkdownText);
    EXPECT_TRUE(details->text().contains("échec big")) << details->text().toStdString();

    QTest::mouseClick(findByText(dialogs[0], "Détails"), Qt::LeftButton);
    ASSERT_EQ(openErrorDialogs(m.window).size(), 2u);
    EXPECT_TRUE(topDialog(m.window)->findChild<QLabel*>("errorMessage")->text().startsWith(
        "Error encountered while processing mails: Failed to execute operation: "));

    auto stored = dovecot().fetchMessages(dovecot().quotaUser, prefix() + "/Inbox");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->size(), 2u);
}

TEST_F(WindowDovecot, WrongPasswordEndsTheRunWithAPlainDialog_Dovecot)
{
    const QString file = archive({{"Inbox", mboxOf(1, "x")}});
    auto& m = window();
    chooseArchive(m, file);
    fillAndStart(m, dovecot().user, dovecot().password + "-wrong");

    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }, 120000));
    drainEvents();
    EXPECT_TRUE(m.labelProgress->text().startsWith("Error encountered while connecting: "))
        << m.labelProgress->text().toStdString();
    auto dialogs = openErrorDialogs(m.window);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]->findChild<QLabel*>("errorMessage")->text(), m.labelProgress->text());
    // The window is idle again: start launches a new run.
    EXPECT_FALSE(barRunning(m.barProgress));
}

} // namespace
} // namespace yantu::app::test
