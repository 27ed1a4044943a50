// The window end to end: the archive picked in the chooser, the entries typed,
// start pressed, and the real run importing into the private Dovecot.
// Before Qt: the mbox splitter has a member Qt would read as its "emit" keyword.
#include "core/mbox/reader.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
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

// Runs the real window against the test server. Each test gets empty import settings and a folder
// of its own; it then builds an archive, opens the window, picks the file and starts the run. The
// result is checked twice: in the window's texts and by reading the mailboxes back from the
// server.
class WindowDovecot : public yantu::test::DovecotTest {
protected:
    void SetUp() override
    {
        DovecotTest::SetUp();
        // A skip in the base class returns from that function alone, so it must be asked for here.
        // Otherwise the set-up would go on without a server.
        if (IsSkipped()) return;
        // These settings are shared by the process. Text left by an earlier test would matter,
        // because fillAndStart() types the address and port at the end of what the fields hold.
        auto& s = importSettings();
        for (SharedText* t : {&s.path, &s.serverAddress, &s.serverPort, &s.username, &s.password, &s.imapVirtroot})
            t->set("");
        s.authMode = AuthModePlain;
        m_dir = fs::temp_directory_path() /
                ("yantu-gui-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run of the same test may have left; the folder is
        // named after the test.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // The run's thread reports to the window: it must be over before the window goes.
        EXPECT_TRUE(waitUntil([] { return importRunsAlive() == 0; }, 120000));
        m_window.reset();
        drainEvents();
        // The path is still empty when SetUp() stopped at a skip, and TearDown() runs in that case
        // too.
        if (!m_dir.empty()) fs::remove_all(m_dir);
        DovecotTest::TearDown();
    }

    // The reference stays valid until TearDown() or another call, which would replace the window.
    // The call returns once the window is on screen, so that the key presses and clicks that
    // follow reach it.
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
            // Looks for a visible top-level widget by its title and asks again until it turns up,
            // since the chooser need not be there when click() returns.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == QString::fromUtf8(kChooserTitle)) chooser = w;
            return chooser != nullptr;
        }));
        // EXPECT_TRUE records a failure but does not stop the function, so this return keeps the
        // lines below from using a null pointer.
        if (!chooser) return;
        // A QPointer becomes null when its object is deleted. That is how the end of the chooser
        // is seen after the click, when the plain pointer may no longer be used.
        QPointer<QWidget> gone = chooser;
        auto* dialog = chooser->findChild<QFileDialog*>();
        dialog->selectFile(file);
        // Presses the dialog's own button. This needs the dialog that Qt draws itself, since a
        // native one has no button box to find.
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
        EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }));
    }

    // Address and port are typed key by key and are added to any text already there, so both
    // fields must be empty before the call. The other entries replace what was there. The test's
    // prefix becomes the root folder on the server, and the checks look for the mailboxes below
    // it.
    void fillAndStart(MainWindow& m, const std::string& user, const std::string& password)
    {
        QTest::keyClicks(m.inputServerAddress, QString::fromStdString(dovecot().host));
        QTest::keyClicks(m.inputServerPort, QString::fromStdString(dovecot().port));
        m.inputUsername->setText(QString::fromStdString(user));
        m.inputPassword->setText(QString::fromStdString(password));
        m.inputImapVirtroot->setText(QString::fromStdString(prefix()));
        QTest::mouseClick(m.buttonImport, Qt::LeftButton);
        // The run must be marked as started when the click returns. The tests wait for this flag
        // to become false, and that wait would pass at once if it were set later.
        EXPECT_TRUE(m.import->importationRunning);
        EXPECT_TRUE(barRunning(m.barProgress));
    }

    // The file name is fixed, so a second call in the same test would write over the first
    // archive.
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
    // 3 + 2 = 5 messages. "Inbox.sbd/Travail" is the way Thunderbird stores a folder below Inbox,
    // and it arrives on the server as "/Inbox/Travail".
    const QString file = archive({{"Inbox", mboxOf(3, "in")}, {"Inbox.sbd/", ""}, {"Inbox.sbd/Travail", mboxOf(2, "w")}});
    auto& m = window();
    chooseArchive(m, file);
    ASSERT_EQ(m.labelPath->text(), QDir::toNativeSeparators(file));
    // What the bar shows as it fills: the count before connecting agrees with the import.
    QStringList shown;
    QObject::connect(m.barProgress, &QProgressBar::valueChanged, m.barProgress, [&] {
        // Records the text at each change of value, but only while the bar shows one, so values
        // set without visible text are left out.
        if (m.barProgress->isTextVisible()) shown << m.barProgress->text();
    });
    fillAndStart(m, dovecot().user, dovecot().password);

    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }, 120000)) << m.labelProgress->text().toStdString();
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "Finished importing: 5 imported, 0 refused");
    EXPECT_FALSE(barRunning(m.barProgress));
    ASSERT_FALSE(shown.isEmpty());
    // The total of 5 must be right from the first text on, not just at the end.
    for (const QString& text : shown) EXPECT_TRUE(text.contains(QStringLiteral(" / 5 messages ("))) << text.toStdString();
    EXPECT_EQ(shown.last(), QString::fromUtf8("5 / 5 messages (100\u202f%)"));
    EXPECT_TRUE(openErrorDialogs(m.window).empty());

    auto inbox = dovecot().fetchMessages(dovecot().user, prefix() + "/Inbox");
    ASSERT_TRUE(inbox) << inbox.error().message();
    EXPECT_EQ(inbox->size(), 3u);
    auto work = dovecot().fetchMessages(dovecot().user, prefix() + "/Inbox/Travail");
    ASSERT_TRUE(work) << work.error().message();
    EXPECT_EQ(work->size(), 2u);
}

TEST_F(WindowDovecot, RefusedMessagesShareOneDialogThatSavesThem_Dovecot)
{
    const std::size_t limit = dovecot().quotaLimit;
    // With a limit of 0 the bodies below would be a mere 1024 bytes long and the test would not
    // show what it is meant to.
    ASSERT_GT(limit, 0u);
    const std::string body(limit + 1024, 'x');
    const TestMessage big1{"=?UTF-8?B?w6ljaGVj?= big 1", body + "\n"}, big2{"big 2", body + "\n"}, big3{"big 3", body + "\n"};
    // The large messages stand between two small ones, so the run has to carry on after a refusal
    // to reach "two". That gives 2 imported and 3 refused, from two mailboxes.
    const QString file = archive({{"Inbox", mbox({{"one"}, big1, big2, {"two"}})},
                                  {"Inbox.sbd/", ""},
                                  {"Inbox.sbd/Travail", mbox({big3})}});
    auto& m = window();
    chooseArchive(m, file);
    fillAndStart(m, dovecot().quotaUser, dovecot().quotaPassword);

    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }, 120000)) << m.labelProgress->text().toStdString();
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "Finished importing: 2 imported, 3 refused");
    auto dialogs = openErrorDialogs(m.window);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]->findChild<QLabel*>("refusedTitle")->text(), "3 messages refusés par le serveur");
    auto* list = dialogs[0]->findChild<QListWidget*>("refusedList");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3);
    // The subject was written as an encoded word in the archive; the list must show it decoded.
    EXPECT_TRUE(list->item(0)->text().contains("Sujet : échec big 1")) << list->item(0)->text().toStdString();
    for (int i = 0; i < 3; ++i) // the server's own reason, with its code
        EXPECT_TRUE(list->item(i)->text().contains("[LIMIT] Mail size is larger than the maximum size allowed"))
            << list->item(i)->text().toStdString();
    EXPECT_TRUE(list->item(0)->text().contains("Raison : Trop grand pour le serveur")) << list->item(0)->text().toStdString();

    const fs::path saved = m_dir / "refuses.tar.gz";
    QTest::mouseClick(findByText(dialogs[0], "Enregistrer…"), Qt::LeftButton);
    auto* save = dialogs[0]->findChild<QFileDialog*>("refusedSaveDialog");
    ASSERT_NE(save, nullptr);
    save->selectFile(QString::fromStdString(saved.string()));
    save->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    drainEvents();
    ASSERT_TRUE(fs::exists(saved));
    auto stored = dovecot().fetchMessages(dovecot().quotaUser, prefix() + "/Inbox");
    ASSERT_TRUE(stored) << stored.error().message();
    // "one" and "two", the small messages on either side of the refused ones.
    EXPECT_EQ(stored->size(), 2u);

    // The saved file imported with the window into an account that takes them:
    // each message back in its own mailbox, byte for byte.
    QTest::mouseClick(findByText(dialogs[0], "Fermer"), Qt::LeftButton);
    drainEvents();
    ASSERT_TRUE(openErrorDialogs(m.window).empty());
    // fillAndStart() types into these two fields without clearing them, so the values of the first
    // run have to go. The user name and password are replaced anyway.
    m.inputServerAddress->clear();
    m.inputServerPort->clear();
    chooseArchive(m, QString::fromStdString(saved.string()));
    // The other account this time, so the mailboxes hold nothing from the first run even though
    // the prefix is the same.
    fillAndStart(m, dovecot().user, dovecot().password);
    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }, 120000)) << m.labelProgress->text().toStdString();
    drainEvents();
    EXPECT_EQ(m.labelProgress->text(), "Finished importing: 3 imported, 0 refused");
    // What the saved archive must bring back: the refused messages alone, each under the mailbox
    // it came from. The small ones were accepted in the first run and must not appear.
    const std::pair<std::string, std::vector<std::string>> back[] = {
        {"/Inbox", {yantu::testing::sentBytes(big1), yantu::testing::sentBytes(big2)}},
        {"/Inbox/Travail", {yantu::testing::sentBytes(big3)}},
    };
    for (const auto& [box, messages] : back) {
        SCOPED_TRACE(box);
        auto again = dovecot().fetchMessages(dovecot().user, prefix() + box);
        ASSERT_TRUE(again) << again.error().message();
        // Compares the whole lists, so a missing, extra, changed or reordered message fails.
        EXPECT_EQ(*again, messages);
    }
}

TEST_F(WindowDovecot, WrongPasswordEndsTheRunWithAdviceInFrench_Dovecot)
{
    const QString file = archive({{"Inbox", mboxOf(1, "x")}});
    auto& m = window();
    chooseArchive(m, file);
    // Adding to the real password gives one that is wrong whatever the real one is.
    fillAndStart(m, dovecot().user, dovecot().password + "-wrong");

    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }, 120000));
    drainEvents();
    EXPECT_TRUE(m.labelProgress->text().startsWith("Error encountered while connecting: "))
        << m.labelProgress->text().toStdString();
    auto dialogs = openErrorDialogs(m.window);
    ASSERT_EQ(dialogs.size(), 1u);
    // Dovecot's own refusal, told for what it is; its text one click away.
    auto* advice = dialogs[0]->findChild<QLabel*>("errorAdvice");
    ASSERT_NE(advice, nullptr);
    EXPECT_TRUE(advice->text().contains(QString::fromUtf8("Le serveur a refusé le nom d'utilisateur ou le mot de passe.")))
        << advice->text().toStdString();
    QTest::mouseClick(findByText(dialogs[0], QString::fromUtf8("Détails")), Qt::LeftButton);
    // The details open as a second dialog on top of the first, which stays open. That is why the
    // text is then read from the topmost one, and it must equal the progress label word for word.
    ASSERT_EQ(openErrorDialogs(m.window).size(), 2u);
    EXPECT_EQ(topDialog(m.window)->findChild<QLabel*>("errorMessage")->text(), m.labelProgress->text());
    // The window is idle again: start launches a new run.
    EXPECT_FALSE(barRunning(m.barProgress));
}

} // namespace
} // namespace yantu::app::test
