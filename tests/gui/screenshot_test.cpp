// Renders the window and an error dialog to PNG files in the build tree: the
// pictures of the README come from here.
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>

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

} // namespace
} // namespace yantu::app::test
