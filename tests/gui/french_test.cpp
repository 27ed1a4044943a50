// The window as a French-speaking user starts it: this program runs under a
// French locale (LANG=fr_FR.UTF-8, set by CTest), so Qt's own texts must be
// French too. docs/chooser-fr.png comes from here.
#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLocale>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QTranslator>

#include "app/startup.h"
#include "core/oauth/gmail.h"
#include "core/oauth/listener.h"
#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

// Drives the main window under a French locale and compares the words on screen: the file chooser,
// the Gmail button's explanation and the advice after a refused login. The fixture installs Qt's
// translation before a test builds its window, so the texts looked up while widgets are created
// already come out French. Each test then clicks its way to a dialog, waits on the event loop
// until it is there, checks its labels and saves a picture under YANTU_SCREENSHOT_DIR. The
// translator is shared by the whole application, so it is taken out again after each test.
class FrenchUser : public GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        ASSERT_EQ(QLocale::system().language(), QLocale::French) << "run with LANG=fr_FR.UTF-8";
        // As at start-up: from the system's locale.
        m_translator = installQtTranslations(*qApp, QLocale::system());
        ASSERT_NE(m_translator, nullptr) << "qtbase_fr.qm not found (Debian: qt6-translations-l10n)";
    }
    void TearDown() override
    {
        // The chooser test leaves its dialog open. findChild() searches descendants only, so what
        // gets closed here is the top-level widget that holds the QFileDialog.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->findChild<QFileDialog*>()) w->close();
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the pointer is still
        // null when the locale check stopped the set-up or no translation was found.
        if (m_translator) {
            QCoreApplication::removeTranslator(m_translator);
            delete m_translator;
        }
        // Last, because the base class destroys the window and then drains events, including those
        // the steps above may have posted.
        GuiTest::TearDown();
    }
    // Owned by the fixture: set in SetUp, deleted in TearDown.
    QTranslator* m_translator = nullptr;
};

TEST_F(FrenchUser, ChooserSpeaksFrenchAndShowsMailArchivesFirst)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (auto [name, size] : {std::pair{"sauvegarde-2024.tar.gz", 35115}, {"ancienne-boite.tgz", 2048},
                              {"notes.txt", 12}}) {
        // Goes out of scope with each turn of the loop, which flushes and closes the file, so the
        // full size is on disk before the chooser lists it.
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
    }
    RememberedForm remembered;
    remembered.archiveFolder = dir.path();
    // Saved before build(), so the chooser starts in the temporary folder however early the window
    // reads the remembered form. SetUp has already cleared what earlier tests saved.
    saveRememberedForm(remembered);
    auto& m = build();
    m.window->resize(m.window->sizeHint());
    m.buttonSelect->click();
    QFileDialog* d = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && (d = w->findChild<QFileDialog*>())) return true;
        return false;
    }));
    // The top-level widget around the dialog, so that the picture shows the whole chooser.
    QWidget* chooser = d->window();
    // Only the two archives are listed: the filter hides notes.txt.
    auto* list = d->findChild<QAbstractItemView*>("listView");
    // "listView" and the label names below belong to Qt's own widget dialog. A native platform
    // chooser has no such children, and the test would stop here.
    ASSERT_NE(list, nullptr);
    // Qt's file model reads folders in the background, so the rows arrive while events are handled
    // and cannot be counted at once.
    ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount(list->rootIndex()) == 2; }));
    drainEvents();

    struct Text {
        const char* objectName;
        const char* english;
    } labels[] = {{"lookInLabel", "Look in"}, {"fileNameLabel", "File name"}, {"fileTypeLabel", "Files of type"}};
    for (const auto& l : labels) {
        auto* label = d->findChild<QLabel*>(l.objectName);
        ASSERT_NE(label, nullptr) << l.objectName;
        EXPECT_FALSE(label->text().contains(l.english)) << label->text().toStdString();
    }
    // An empty label would pass the loop above, so one text is also compared in full.
    EXPECT_EQ(d->findChild<QLabel*>("lookInLabel")->text(), QString::fromUtf8("Voir dans :"));
    auto* buttons = d->findChild<QDialogButtonBox*>();
    EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(), "&Ouvrir");
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "Annuler");
    // Sizes as a French user writes them.
    const QModelIndex archive = list->model()->index(1, 1, list->rootIndex());
    // Column 1 of Qt's file model is the size. Both archives reach 1024 bytes (2048 is 2 Kio,
    // 35115 about 34.3 Kio), so the unit holds whichever of them is in row 1.
    EXPECT_TRUE(archive.data().toString().contains(QString::fromUtf8("Kio"))) << archive.data().toString().toStdString();

    const QString shot = QStringLiteral(YANTU_SCREENSHOT_DIR) + "/chooser-fr.png";
    // save() does not create folders and would fail without this one.
    QDir().mkpath(QStringLiteral(YANTU_SCREENSHOT_DIR));
    ASSERT_TRUE(chooser->grab().save(shot));
    EXPECT_FALSE(QImage(shot).isNull());
}

// A stock build with no OAuth client configured: the real Gmail button says,
// in French, what works today (a plain login with an app password), fills in
// Gmail's server and port, and keeps the registration steps under "Détails".
TEST_F(FrenchUser, SignInWithoutAClientSaysWhatWorksToday)
{
    if (oauth::checkGmailRegistration(oauth::gmailProvider())) GTEST_SKIP() << "built with a Google registration";
    auto& m = build();
    m.window->resize(m.window->sizeHint().width() + 200, m.window->sizeHint().height() + 120);
    m.buttonGmail->click();
    ASSERT_TRUE(waitUntil([&] { return openErrorDialogs(m.window).size() == 1; }));
    auto* said = topDialog(m.window)->findChild<QLabel*>("signInUnavailable");
    ASSERT_NE(said, nullptr);
    // The label holds rich text. Reduced to plain text, a phrase is found even where tags or
    // entities interrupt it.
    const QString text = QTextDocumentFragment::fromHtml(said->text()).toPlainText();
    EXPECT_TRUE(text.contains(QString::fromUtf8("mot de passe d'application"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromUtf8("imap.gmail.com"))) << text.toStdString();
    // The settings' location is for the details only: it must be absent here and present in the
    // second dialog below.
    EXPECT_FALSE(text.contains(settingsLocation())) << text.toStdString();
    EXPECT_EQ(m.inputServerAddress->text(), "imap.gmail.com");
    EXPECT_EQ(m.inputServerPort->text(), "993");
    // The click must leave no sign-in half begun: nothing listens for an answer, the mode stays
    // plain and the choice of buttons goes back to the plain login.
    EXPECT_FALSE(oauth::listenerActive());
    EXPECT_EQ(importSettings().authMode, AuthModePlain);
    EXPECT_TRUE(m.buttonPlain->isChecked());
    EXPECT_FALSE(m.buttonGmail->isChecked());
    drainEvents();
    const QString shot = QStringLiteral(YANTU_SCREENSHOT_DIR) + "/signin-unavailable-fr.png";
    QDir().mkpath(QStringLiteral(YANTU_SCREENSHOT_DIR));
    ASSERT_TRUE(m.window->grab().save(shot));

    // The registration, for whoever manages the computer, one click away.
    findByText(topDialog(m.window), QString::fromUtf8("Détails"))->click();
    drainEvents();
    // The details open on top of the first message, which stays, hence two dialogs and topDialog()
    // giving the newer one.
    ASSERT_EQ(openErrorDialogs(m.window).size(), 2u);
    const QString details = topDialog(m.window)->findChild<QLabel*>("errorMessage")->text();
    EXPECT_TRUE(details.contains(settingsLocation())) << details.toStdString();
    EXPECT_TRUE(details.contains("gmailClientID")) << details.toStdString();
}

// The error dialog a French-speaking person sees for a wrong password:
// docs/error-fr.png comes from here.
TEST_F(FrenchUser, WrongPasswordDialogInFrench)
{
    AppHooks hooks;
    ScriptedRuns runs;
    // The launcher holds its own shared pointer to the list, so it stays valid in the window,
    // which outlives this local until TearDown.
    hooks.launchImport = runs.launcher();
    auto& m = build(hooks);
    m.setArchive(QDir::toNativeSeparators("C:/Users/zoe/Documents/sauvegarde-2024.tar.gz"));
    m.inputServerAddress->setText("mail.exemple.fr");
    m.inputUsername->setText("zoe@exemple.fr");
    m.inputPassword->setText("secret");
    m.buttonImport->click();
    ASSERT_EQ(runs.runs->size(), 1u);
    // Played straight into the window's callback, without a server. The text is English, as a
    // server sends it, and the dialog must still give its advice in French.
    runs.runs->at(0).cb(Report{ReportKind::Failed,
                               "Error encountered while connecting: [AUTHENTICATIONFAILED] Authentication failed."});
    ASSERT_TRUE(waitUntil([&] { return openErrorDialogs(m.window).size() == 1; }));
    drainEvents();
    auto* advice = topDialog(m.window)->findChild<QLabel*>("errorAdvice");
    ASSERT_NE(advice, nullptr);
    EXPECT_TRUE(advice->text().contains(QString::fromUtf8("Le serveur a refusé le nom d'utilisateur ou le mot de passe.")));
    const QString shot = QStringLiteral(YANTU_SCREENSHOT_DIR) + "/error-fr.png";
    QDir().mkpath(QStringLiteral(YANTU_SCREENSHOT_DIR));
    ASSERT_TRUE(m.window->grab().save(shot));
}

} // namespace
} // namespace yantu::app::test
