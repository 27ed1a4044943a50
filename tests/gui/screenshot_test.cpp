// Renders the window and an error dialog to PNG files in the build tree: the
// pictures of the README come from here.
#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLocale>
#include <QTemporaryDir>
#include <QTranslator>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>

#include "app/startup.h"
#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

QString shotPath(const char* name)
{
    QDir().mkpath(QStringLiteral(YANTU_SCREENSHOT_DIR));
    return QStringLiteral(YANTU_SCREENSHOT_DIR) + "/" + name;
}

// Not blank: a picture of one colour would mean nothing was drawn.
int distinctColours(const QImage& image)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

TEST_F(GuiTest, ScreenshotsOfTheWindowAndADialog)
{
    AppHooks hooks;
    ScriptedRuns runs;
    hooks.launchImport = runs.launcher();
    auto& m = build(hooks);
    m.labelPath->setText(QDir::toNativeSeparators("C:/Users/zoe/Documents/sauvegarde-2024.tar.gz"));
    m.inputServerAddress->setText("imap.example.org");
    m.inputServerPort->setText("993");
    m.inputUsername->setText("zoe@example.org");
    m.inputPassword->setText("secret");
    m.inputImapVirtroot->setText("Archives");
    m.window->resize(m.window->minimumSizeHint().width() + 120, m.window->sizeHint().height());
    drainEvents();

    const QString windowShot = shotPath("window.png");
    ASSERT_TRUE(m.window->grab().save(windowShot));
    QImage window(windowShot);
    EXPECT_EQ(window.size() / window.devicePixelRatio(), m.window->size());
    EXPECT_GT(distinctColours(window), 20);

    m.buttonImport->click();
    runs.runs->at(0).report("Processed total of 41 mails", "", false, false);
    runs.runs->at(0).report("Error encountered while processing mails: Failed to execute operation: Quota exceeded",
                            "**Erreur d'importation**\n\n"
                            "Suite à une erreur, le mail suivant n'a pas pu être importé :\n"
                            "- *De :* Alice <alice@example.org>\n"
                            "- *À :* zoe@example.org\n"
                            "- *Sujet :* Réunion de lundi\n"
                            "- *Date :* 03 Jun 2024 09:12",
                            true, false);
    ASSERT_TRUE(waitUntil([&] { return openErrorDialogs(m.window).size() == 1; }));
    drainEvents();
    const QString dialogShot = shotPath("dialog.png");
    ASSERT_TRUE(m.window->grab().save(dialogShot));
    QImage dialog(dialogShot);
    EXPECT_GT(distinctColours(dialog), 20);
    EXPECT_NE(dialog, window);
}

// The chooser as a French-speaking user sees it: Qt's own texts in French,
// French sizes, mail archives first. docs/chooser-fr.png comes from here.
TEST_F(GuiTest, FrenchChooserWithTheArchiveFilter)
{
    EXPECT_EQ(installQtTranslations(*qApp, QLocale(QLocale::English, QLocale::UnitedStates)), nullptr);
    const QLocale french(QLocale::French, QLocale::France);
    QTranslator* translator = installQtTranslations(*qApp, french);
    ASSERT_NE(translator, nullptr) << "qtbase_fr.qm not found (Debian: qt6-translations-l10n)";
    const QLocale before;
    QLocale::setDefault(french);
    struct Restore {
        QTranslator* translator;
        QLocale locale;
        ~Restore()
        {
            QCoreApplication::removeTranslator(translator);
            delete translator;
            QLocale::setDefault(locale);
        }
    } restore{translator, before};

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (auto [name, size] : {std::pair{"sauvegarde-2024.tar.gz", 35115}, {"ancienne-boite.tgz", 2048},
                              {"notes.txt", 12}}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
    }
    saveRememberedForm(RememberedForm{.archiveFolder = dir.path()});
    auto& m = build();
    m.buttonSelect->click();
    QFileDialog* d = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && (d = w->findChild<QFileDialog*>())) return true;
        return false;
    }));
    QWidget* chooser = d->window();
    // Only the two archives are listed: the filter hides notes.txt.
    auto* list = d->findChild<QAbstractItemView*>("listView");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(waitUntil([&] { return list->model()->rowCount(list->rootIndex()) == 2; }));
    drainEvents();

    auto* buttons = d->findChild<QDialogButtonBox*>();
    EXPECT_EQ(buttons->button(QDialogButtonBox::Open)->text(), "&Ouvrir");
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), "&Annuler");
    auto* lookIn = d->findChild<QLabel*>("lookInLabel");
    ASSERT_NE(lookIn, nullptr);
    EXPECT_FALSE(lookIn->text().startsWith("Look in")) << lookIn->text().toStdString();
    auto* fileType = d->findChild<QLabel*>("fileTypeLabel");
    ASSERT_NE(fileType, nullptr);
    EXPECT_FALSE(fileType->text().startsWith("Files of type")) << fileType->text().toStdString();

    const QString shot = shotPath("chooser-fr.png");
    ASSERT_TRUE(chooser->grab().save(shot));
    EXPECT_GT(distinctColours(QImage(shot)), 20);
}

} // namespace
} // namespace yantu::app::test
