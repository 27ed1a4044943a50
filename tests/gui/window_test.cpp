// The main window: its widget tree, initial states, growth, and the archive chooser.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QScreen>
#include <QWindow>

#include "app/chooser.h"
#include "core/archive/parts.h"
#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

// The layout as text: widgets by object name, spacers as "~", nested boxes in
// brackets, a container's own box in braces.
QString describe(QLayout* layout);

// Calls describe() back and forth down the tree. A leaf is its bare object name and a widget with
// a layout adds that layout in braces, so a box holding a button and a label prints as
// "selector{[buttonSelect labelPath]}". A widget without a name adds an empty string, which shows
// up as a doubled space.
QString describeWidget(QWidget* w)
{
    QString s = w->objectName();
    // A scroll area's content hangs from widget(), not from a layout, so it is asked for first.
    // Without this branch all of the form would be missing from the text.
    if (auto* scroll = qobject_cast<QScrollArea*>(w)) return s + "(" + describeWidget(scroll->widget()) + ")";
    if (w->layout()) s += "{" + describe(w->layout()) + "}";
    return s;
}

// Items come in layout order, so the text fixes the order as well as the nesting. Visibility plays
// no part: a page that is hidden at the moment is listed like the one on show.
QString describe(QLayout* layout)
{
    QStringList parts;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget())
            parts << describeWidget(item->widget());
        else if (item->layout())
            parts << "[" + describe(item->layout()) + "]";
        else if (item->spacerItem())
            parts << "~";
    }
    // An empty layout gives an empty string, which the caller prints as "name{}" or "[]".
    return parts.join(' ');
}

// Read from the top: the archive, the account type, the fields under their
// labels; the status, what is missing and the buttons stay below the part
// that scrolls.
TEST_F(GuiTest, WidgetTreeInOrder)
{
    auto& m = build({}, false);
    EXPECT_EQ(m.window->windowTitle(), "yantu-import");
    // Compared as std::string so that a failure prints both trees as readable text. The literals
    // are joined by the language: the space that ends a piece is the separator between two names.
    EXPECT_EQ(describe(m.window->layout()).toStdString(),
              "pages{formScroll(formContent{logo ~ "
              "selector{[buttonSelect labelPath]} "
              "authButtons{separatorAuth labelAccount [buttonPlain buttonGmail buttonOutlook ~]} "
              "form{separatorForm [labelServer labelPort inputServerAddress inputServerPort] labelUsername "
              "inputUsername labelPassword [inputPassword buttonReveal] labelImapVirtroot inputImapVirtroot "
              "labelImapVirtrootHelp checkKeepDates checkIncludeDeleted checkCopyPerLabel} ~}) "
              "resultsPage{labelOutcome labelNextStep labelOutcomeDetails treeResults}} "
              "progress{separatorProgress barProgress labelFigures labelProgress labelLog} "
              "labelFormHint "
              "buttons{buttonImport buttonCancel ~ buttonRefused buttonSaveReport buttonNewImport} "
              "version");
    // Each field's label names it for the keyboard and screen readers.
    struct Field {
        // The label is looked up by object name, its text compared as UTF-8. The field is the one
        // expected as its buddy; for the account type that is the first of the three buttons.
        const char* label;
        const char* text;
        QWidget* field;
    } fields[] = {
        {"labelAccount", "Type de compte", m.buttonPlain},
        {"labelServer", "Serveur IMAP", m.inputServerAddress},
        {"labelPort", "Port", m.inputServerPort},
        {"labelUsername", "Nom d'utilisateur", m.inputUsername},
        {"labelPassword", "Mot de passe", m.inputPassword},
        {"labelImapVirtroot", "Dossier d'importation", m.inputImapVirtroot},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.label);
        auto* l = m.window->findChild<QLabel*>(f.label);
        // Fatal, because the next lines go through the pointer.
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->text(), QString::fromUtf8(f.text));
        EXPECT_EQ(l->buddy(), f.field);
    }
    auto* help = m.window->findChild<QLabel*>("labelImapVirtrootHelp");
    EXPECT_TRUE(help->text().startsWith(QString::fromUtf8("Les dossiers de l'archive sont créés dans ce dossier")));
    EXPECT_TRUE(help->wordWrap());
}

TEST_F(GuiTest, TextsPlaceholdersAndIcons)
{
    auto& m = build({}, false);
    struct Button {
        QPushButton* button;
        const char* text;
    } buttons[] = {
        {m.buttonSelect, "Choisir l'archive restaurée"}, {m.buttonPlain, "Compte IMAP traditionnel"},
        {m.buttonGmail, "Compte Gmail"},                 {m.buttonOutlook, "Compte Outlook"},
        {m.buttonImport, "Lancer l'importation"},        {m.buttonCancel, "Annuler"},
    };
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(b.button->text(), QString::fromUtf8(b.text));
        // An icon that failed to load would leave the button usable but bare, which the text check
        // alone would not notice.
        EXPECT_FALSE(b.button->icon().isNull());
    }
    struct Entry {
        QLineEdit* entry;
        const char* placeholder;
        QLineEdit::EchoMode echo;
    } entries[] = {
        {m.inputServerAddress, "imap.exemple.fr", QLineEdit::Normal},
        {m.inputServerPort, "993", QLineEdit::Normal},
        {m.inputUsername, "prenom.nom@exemple.fr", QLineEdit::Normal},
        {m.inputPassword, "", QLineEdit::Password},
        {m.inputImapVirtroot, "aucun : parmi les dossiers du compte", QLineEdit::Normal},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.placeholder);
        EXPECT_EQ(e.entry->placeholderText(), QString::fromUtf8(e.placeholder));
        // Of the five entries only the password starts masked. Its placeholder is empty too, so it
        // would otherwise look like any other blank entry.
        EXPECT_EQ(e.entry->echoMode(), e.echo);
        // The import folder alone has a value of its own from the start.
        EXPECT_EQ(e.entry->text(), e.entry == m.inputImapVirtroot ? QString::fromUtf8(kDefaultImportFolder) : QString());
    }
    EXPECT_EQ(m.logo->pixmap().size(), QSize(200, 94));
    // An alpha channel lets the window's own background show around the logo, whatever the colour
    // scheme.
    EXPECT_TRUE(m.logo->pixmap().hasAlphaChannel());
}

// The options reach the run's settings at once, and a run's choices are what
// the next start shows.
TEST_F(GuiTest, OptionsReachTheSettingsAndAreRemembered)
{
    // A run before may have left the process-wide settings the other way.
    importSettings().keepDates = false;
    // All three are set to the opposite of what a fresh window is expected to show, so the checks
    // after build() can only pass if the build writes the settings itself.
    importSettings().includeDeleted = true;
    importSettings().copyPerLabel = true;
    AppHooks hooks;
    hooks.launchImport = m_runs.launcher();
    auto& m = build(hooks, false);
    EXPECT_EQ(m.checkKeepDates->text(), QString::fromUtf8("Garder la date d'origine de chaque message"));
    EXPECT_EQ(m.checkIncludeDeleted->text(),
              QString::fromUtf8("Importer aussi les messages supprimés dans la messagerie"));
    EXPECT_EQ(m.checkCopyPerLabel->text(), QString::fromUtf8("Gmail : une copie dans le dossier de chaque libellé"));
    EXPECT_TRUE(m.checkKeepDates->isChecked());
    EXPECT_FALSE(m.checkIncludeDeleted->isChecked());
    EXPECT_FALSE(m.checkCopyPerLabel->isChecked());
    EXPECT_TRUE(importSettings().keepDates);
    EXPECT_FALSE(importSettings().includeDeleted);
    EXPECT_FALSE(importSettings().copyPerLabel);
    // Each click flips its box and the setting must follow before any import is started: dates go
    // from true to false, the other two from false to true.
    m.checkKeepDates->click();
    m.checkIncludeDeleted->click();
    m.checkCopyPerLabel->click();
    EXPECT_FALSE(importSettings().keepDates);
    EXPECT_TRUE(importSettings().includeDeleted);
    EXPECT_TRUE(importSettings().copyPerLabel);

    fillForm(m);
    m.buttonImport->click();
    // Fatal, since back() on an empty list of runs is undefined.
    ASSERT_EQ(m_runs.runs->size(), 1u);
    // The test plays the import's part here and reports the end of the run through its callback.
    // Events are then drained so that whatever the report set going is handled before the window
    // is destroyed.
    m_runs.runs->back().cb(Report{ReportKind::Finished, "Finished importing: 0 imported, 0 refused"});
    drainEvents();
    // The first window goes before the second is built, as at a restart. From here on only the new
    // one may be used.
    m_window.reset();
    auto& again = build({}, false);
    // The first half showed that the boxes do not take over what importSettings() held before the
    // build, so these states must come from what was remembered.
    EXPECT_FALSE(again.checkKeepDates->isChecked());
    EXPECT_TRUE(again.checkIncludeDeleted->isChecked());
    EXPECT_TRUE(again.checkCopyPerLabel->isChecked());
    EXPECT_TRUE(importSettings().copyPerLabel);
}

TEST_F(GuiTest, PasswordToggleRevealsAndMasksAgain)
{
    auto& m = build({}, false);
    // The button shows this action as its default one, so triggering the action does what a click
    // on the eye does.
    auto* reveal = m.window->findChild<QAction*>("revealPassword");
    ASSERT_NE(reveal, nullptr);
    EXPECT_EQ(m.buttonReveal->defaultAction(), reveal);
    // The eye shows the state: another picture and another tip once revealed.
    const QImage masked = reveal->icon().pixmap(32).toImage();
    // A null image would also differ from the revealed picture, and the comparison below would
    // then pass without proving anything.
    ASSERT_FALSE(masked.isNull());
    EXPECT_EQ(reveal->toolTip(), "Afficher le mot de passe");
    reveal->trigger();
    EXPECT_EQ(m.inputPassword->echoMode(), QLineEdit::Normal);
    // Icons have no comparison of their own, so both states are drawn at the same size and
    // compared as pixels.
    const QImage shown = reveal->icon().pixmap(32).toImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_NE(shown, masked);
    EXPECT_EQ(reveal->toolTip(), "Masquer le mot de passe");
    reveal->trigger();
    EXPECT_EQ(m.inputPassword->echoMode(), QLineEdit::Password);
    // Toggling twice must lead back to the very same picture and tip, not just to some masked
    // state.
    EXPECT_EQ(reveal->icon().pixmap(32).toImage(), masked);
    EXPECT_EQ(reveal->toolTip(), "Afficher le mot de passe");
}

TEST_F(GuiTest, InitialStates)
{
    auto& m = build({}, false);
    EXPECT_TRUE(m.buttonPlain->isChecked());
    EXPECT_FALSE(m.buttonGmail->isChecked());
    EXPECT_FALSE(m.buttonOutlook->isChecked());
    for (auto* b : {m.buttonSelect, m.buttonPlain, m.buttonGmail, m.buttonOutlook})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_FALSE(m.buttonCancel->isEnabled()) << "nothing to cancel";
    // Nothing chosen yet: start waits for the archive, and says so.
    EXPECT_FALSE(m.buttonImport->isEnabled());
    EXPECT_EQ(m.labelFormHint->text(), QString::fromUtf8("Choisissez l'archive restaurée."));
    for (auto* e : {m.inputServerAddress, m.inputServerPort, m.inputUsername, m.inputPassword, m.inputImapVirtroot})
        EXPECT_TRUE(e->isEnabled());
    EXPECT_FALSE(barRunning(m.barProgress));
    EXPECT_FALSE(m.import->importationRunning);
    EXPECT_TRUE(m.labelPath->text().isEmpty());
    EXPECT_TRUE(m.labelProgress->text().isEmpty());
    EXPECT_TRUE(m.labelLog->text().isEmpty());
    // The token exists before the first run and has not fired, so code that looks at it while
    // nothing is running finds a valid one.
    ASSERT_NE(m.import->token, nullptr);
    EXPECT_FALSE(m.import->token->fired());

    EXPECT_EQ(m.version->text(), YANTU_VERSION_EXPECTED);
    EXPECT_TRUE(m.version->font().italic());
    // The mask drops the vertical bits of the alignment, so only the horizontal part is compared.
    EXPECT_EQ(m.version->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_FALSE(m.version->wordWrap());
    for (auto* l : {m.labelPath, m.labelProgress}) {
        EXPECT_FALSE(l->font().italic());
        // Plain text shows a path or a status as it is. With automatic detection, a folder named
        // like an HTML tag could be read as markup and vanish from the label.
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
    }
    EXPECT_TRUE(m.labelProgress->wordWrap());
}

// The position is taken in window coordinates, because geometry() is relative to the parent and
// would not change when the parent itself moves. The window must be an ancestor of the widget, as
// mapTo() requires.
QRect inWindow(QWidget* w, QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

// A taller window gives the room to the part that scrolls; the status and the
// buttons keep their size and stay at the bottom, above the version.
TEST_F(GuiTest, ExtraHeightGoesToTheFormPart)
{
    auto& m = build();
    const QSize start = m.window->size();
    // These three lie outside the scrolling part. Their rectangles are kept in the same order, so
    // that index i means the same widget before and after.
    std::vector<QWidget*> bottom{m.window->findChild<QWidget*>("progress"), m.window->findChild<QWidget*>("buttons"),
                                 m.version};
    std::vector<QRect> before;
    for (auto* b : bottom) before.push_back(inWindow(b, m.window));
    const QRect logoBefore = inWindow(m.logo, m.window);

    const int extra = 200;
    m.window->resize(start.width(), start.height() + extra);
    // A resize may take effect later, through the window system. The wait covers the new size, and
    // draining the events afterwards lets the nested layouts settle before anything is measured.
    ASSERT_TRUE(waitUntil([&] { return m.window->height() == start.height() + extra; }));
    drainEvents();

    // The logo stays at the top (wider only by the scroll bar that went away).
    EXPECT_EQ(inWindow(m.logo, m.window).topLeft(), logoBefore.topLeft());
    EXPECT_EQ(inWindow(m.logo, m.window).height(), logoBefore.height());
    for (size_t i = 0; i < bottom.size(); ++i) {
        SCOPED_TRACE(bottom[i]->objectName().toStdString());
        // Moving the whole rectangle checks position and size at once: a row found at y 500 must
        // now be at y 700, with the same x, width and height.
        EXPECT_EQ(inWindow(bottom[i], m.window), before[i].translated(0, extra));
    }
}

TEST_F(GuiTest, HorizontalGrowthWidensEntriesAndTheBarOnly)
{
    auto& m = build();
    const QSize start = m.window->size();
    // Entries, the separator, the bar and the path label must grow; buttons must not. The path
    // label and the select button share one box, so the label has to take all of that row's extra
    // width.
    struct Watched {
        QWidget* w;
        bool grows;
    } watched[] = {
        {m.window->findChild<QWidget*>("separatorForm"), true},
        {m.inputServerAddress, true},
        {m.inputServerPort, true},
        {m.inputUsername, true},
        {m.inputPassword, true},
        {m.inputImapVirtroot, true},
        {m.barProgress, true},
        {m.labelPath, true},
        {m.buttonSelect, false},
        {m.buttonPlain, false},
        {m.buttonGmail, false},
        {m.buttonOutlook, false},
        {m.buttonImport, false},
        {m.buttonCancel, false},
        {m.buttonReveal, false},
    };
    // Widths are taken in the order of the table, as the loop below pairs them by index.
    std::vector<int> before;
    for (const auto& w : watched) before.push_back(w.w->width());

    const int extra = 300;
    m.window->resize(start.width() + extra, start.height());
    ASSERT_TRUE(waitUntil([&] { return m.window->width() == start.width() + extra; }));
    drainEvents();

    // The growing ones need only be wider, since how much each gets depends on its neighbours. The
    // others must keep their width to the pixel.
    for (size_t i = 0; i < std::size(watched); ++i) {
        SCOPED_TRACE(watched[i].w->objectName().toStdString());
        if (watched[i].grows)
            EXPECT_GT(watched[i].w->width(), before[i]);
        else
            EXPECT_EQ(watched[i].w->width(), before[i]);
    }
    // The server takes three times the port's share of any extra width.
    EXPECT_GT(m.inputServerAddress->width(), 2 * m.inputServerPort->width());
    // The window's width must not scale the picture.
    EXPECT_EQ(m.logo->pixmap().size(), QSize(200, 94));
}

// The archive chooser, driven through its real (embedded) file dialog.
class ChooserTest : public GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        // A fatal failure in SetUp() keeps the test body from running, so no test works with a
        // folder that could not be made.
        ASSERT_TRUE(m_dir.isValid());
    }

    // Returns the absolute path. The single byte reaches the disk at the latest when the file
    // object is destroyed on return. EXPECT is used because gtest's ASSERT macros return without a
    // value and do not compile in a function that has one.
    QString makeFile(const QString& name)
    {
        QFile f(m_dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        return QFileInfo(f).absoluteFilePath();
    }

    // Finds choosers among the application's top-level windows by their title, because they have
    // no parent through which the main window could find them. One that is closed but not yet
    // deleted is hidden and so left out.
    static std::vector<QWidget*> chooserWindows()
    {
        std::vector<QWidget*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QString::fromUtf8(kChooserTitle)) out.push_back(w);
        return out;
    }

    static QFileDialog* dialogOf(QWidget* chooser) { return chooser->findChild<QFileDialog*>(); }

    // Clicks the select button and returns the window that was not there before, or null if none
    // came up in time. It waits for one more chooser than before, so it suits only a click that
    // opens a new one. Callers that close the chooser hold it in a QPointer, which turns null when
    // the window is deleted.
    QWidget* openChooser(MainWindow& m)
    {
        const auto before = chooserWindows();
        m.buttonSelect->click();
        EXPECT_TRUE(waitUntil([&] { return chooserWindows().size() == before.size() + 1; }));
        // The order of the top-level windows is not promised, so the new one is found by comparing
        // with the earlier list, not by taking the last.
        for (QWidget* w : chooserWindows())
            if (std::find(before.begin(), before.end(), w) == before.end()) return w;
        return nullptr;
    }

    void TearDown() override
    {
        // A failed test must not leave windows for the next one.
        for (QWidget* w : chooserWindows()) w->close();
        GuiTest::TearDown();
    }

    // As the user does: the name in the dialog, then its own buttons.
    static void choose(QWidget* chooser, const QString& file)
    {
        QFileDialog* d = dialogOf(chooser);
        // selectFile() takes a full path and needs no directory set first. The child buttons can
        // be reached only because this is Qt's own dialog; a system dialog would have no such
        // widgets. Closing may finish later, so callers wait for the chooser to be deleted.
        d->selectFile(file);
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
    }
    static void cancel(QWidget* chooser)
    {
        dialogOf(chooser)->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    }

    // The folder and its files are deleted with the fixture, after TearDown() has closed the
    // windows that may still show them.
    QTemporaryDir m_dir;
};

TEST_F(ChooserTest, ChooserIsItsOwnWindowWithTheDialogInside)
{
    auto& m = build();
    QWidget* chooser = openChooser(m);
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(chooser->isWindow());
    EXPECT_EQ(chooser->parentWidget(), nullptr);
    // 800 x 400 where the screen has room for it and its frame.
    EXPECT_LE(chooser->width(), 800);
    // The lower bound leaves the window frame up to 100 pixels on a screen that is only just 800
    // wide. The height has room to spare, so it is exact.
    EXPECT_GE(chooser->width(), 700);
    EXPECT_EQ(chooser->height(), 400);
    QFileDialog* d = dialogOf(chooser);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->isWindow()); // embedded, not a window of its own
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFiles); // the parts of one export together
    // Mail backups first; any file one choice away.
    EXPECT_EQ(d->nameFilters(),
              (QStringList{"Sauvegardes de courrier (*.tar.gz *.tgz *.zip *.mbox)", "Tous les fichiers (*)"}));
    EXPECT_EQ(d->selectedNameFilter(), "Sauvegardes de courrier (*.tar.gz *.tgz *.zip *.mbox)");
    // Over the main window, and kept above it while it is shown. (The chooser is
    // as wide as the offscreen screen: the main window must be in its middle.)
    QPointer<QWidget> gone = chooser;
    d->reject();
    // The first chooser must be gone before the second is opened, or the click would only bring it
    // forward.
    ASSERT_TRUE(waitUntil([&] { return gone.isNull(); }));
    const QRect screen = m.window->screen()->availableGeometry();
    // Puts the window's middle on the screen's. With a free area of 800 x 800 and a window of 400
    // x 300, the centres are (399, 399) and (199, 149), so the window moves to (200, 250).
    m.window->move(screen.center() - m.window->rect().center());
    chooser = openChooser(m);
    ASSERT_NE(chooser, nullptr);
    // The horizontal and vertical distances are added up, and 4 pixels in all allow for halves
    // being rounded when the frames are centred.
    EXPECT_LE((chooser->frameGeometry().center() - m.window->frameGeometry().center()).manhattanLength(), 4);
    ASSERT_NE(chooser->windowHandle(), nullptr);
    // The transient parent is what ties the chooser to the main window for stacking, as it has no
    // parent widget. Having none also means it is not deleted along with the main window.
    EXPECT_EQ(chooser->windowHandle()->transientParent(), m.window->windowHandle());
    gone = chooser;
    dialogOf(chooser)->reject();
    EXPECT_TRUE(waitUntil([&] { return gone.isNull(); }));
}

TEST_F(ChooserTest, ChooseCancelAndChooseAgain)
{
    auto& m = build();
    // Any name is taken as it is, whatever its extension.
    const QString first = makeFile("backup.tar.gz");
    const QString second = makeFile("notes.txt");

    QPointer<QWidget> chooser = openChooser(m);
    choose(chooser, first);
    ASSERT_TRUE(waitUntil([&] { return chooser.isNull(); }));
    // On Unix the conversion changes nothing; on Windows the label and the settings get
    // backslashes, where Qt's own paths have slashes.
    EXPECT_EQ(m.labelPath->text(), QDir::toNativeSeparators(first));
    EXPECT_EQ(importSettings().path.get(), QDir::toNativeSeparators(first).toStdString());

    chooser = openChooser(m);
    cancel(chooser);
    ASSERT_TRUE(waitUntil([&] { return chooser.isNull(); }));
    // Cancelling must keep the earlier choice in both places, the label and the settings, so that
    // what is shown stays what would be imported.
    EXPECT_EQ(m.labelPath->text(), QDir::toNativeSeparators(first));
    EXPECT_EQ(importSettings().path.get(), QDir::toNativeSeparators(first).toStdString());

    chooser = openChooser(m);
    choose(chooser, second);
    ASSERT_TRUE(waitUntil([&] { return chooser.isNull(); }));
    EXPECT_EQ(m.labelPath->text(), QDir::toNativeSeparators(second));
    EXPECT_EQ(importSettings().path.get(), QDir::toNativeSeparators(second).toStdString());
    EXPECT_TRUE(openErrorDialogs(m.window).empty());
}

// The parts of one export chosen together are read together; the folder shown
// is a choice too (an unpacked backup).
TEST_F(ChooserTest, SeveralPartsAtOnceOrTheFolderShown)
{
    auto& m = build();
    const QString a = makeFile("takeout-001.zip");
    const QString b = makeFile("takeout-002.zip");
    QPointer<QWidget> chooser = openChooser(m);
    QFileDialog* d = dialogOf(chooser);
    // The names typed below carry no folder, so the dialog must already be in the right one to
    // find them.
    d->setDirectory(m_dir.path());
    // Qt's dialog reads several names from one entry when each is in double quotes. The entry's
    // object name is the one Qt gives it.
    d->findChild<QLineEdit*>("fileNameEdit")->setText("\"takeout-001.zip\" \"takeout-002.zip\"");
    d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
    ASSERT_TRUE(waitUntil([&] { return chooser.isNull(); }));
    // The settings keep all chosen parts in a single string, and splitChosenPaths() takes it apart
    // again. The parts come back in the order they were typed.
    EXPECT_EQ(splitChosenPaths(importSettings().path.get()),
              (std::vector<std::string>{QDir::toNativeSeparators(a).toStdString(),
                                        QDir::toNativeSeparators(b).toStdString()}));

    // No folder is set this time: the chooser opens where the last choice was made, and that is
    // the folder the button then takes.
    chooser = openChooser(m);
    auto* folder = chooser->findChild<QPushButton*>("buttonChooseFolder");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->text(), QString::fromUtf8("Importer le dossier affiché"));
    folder->click();
    ASSERT_TRUE(waitUntil([&] { return chooser.isNull(); }));
    // Canonical paths resolve links and drop a final separator, so the same folder compares equal
    // even where the temporary directory is reached through a link.
    EXPECT_EQ(QDir(QString::fromStdString(importSettings().path.get())).canonicalPath(),
              QDir(m_dir.path()).canonicalPath());
    EXPECT_TRUE(openErrorDialogs(m.window).empty());
}

TEST_F(ChooserTest, ClosingTheChooserWindowChangesNothing)
{
    auto& m = build();
    QPointer<QWidget> chooser = openChooser(m);
    // Closes the outer window, as its title bar would, instead of going through the dialog's
    // Cancel button.
    chooser->close();
    ASSERT_TRUE(waitUntil([&] { return chooser.isNull(); }));
    EXPECT_TRUE(m.labelPath->text().isEmpty());
    EXPECT_EQ(importSettings().path.get(), "");
}

// One chooser at a time: a second click brings the open one forward, and the
// next one opens where the last choice was made.
TEST_F(ChooserTest, OneChooserAtATimeASecondClickBringsItForward)
{
    auto& m = build();
    const QString a = makeFile("a.tar.gz");
    QPointer<QWidget> first = openChooser(m);
    ASSERT_NE(first, nullptr);
    // The main window is made active first. Otherwise the chooser would be active already and the
    // click would have nothing to show.
    m.window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == m.window; }));
    // Clicked directly and not through openChooser(), which would wait for a second window that
    // must not appear.
    m.buttonSelect->click();
    drainEvents();
    // The very same window must be the only one, not a new one in its place.
    EXPECT_EQ(chooserWindows(), std::vector<QWidget*>{first.data()});
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == first; }));

    // Brought forward, its name entry has the focus: the name is typed there.
    QFileDialog* d = dialogOf(first);
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    // Checked before typing, because QTest sends the keys straight to the widget, whether it has
    // the focus or not.
    EXPECT_TRUE(name->hasFocus());
    QTest::keyClicks(name, a);
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));
    EXPECT_EQ(m.labelPath->text(), QDir::toNativeSeparators(a));
    QPointer<QWidget> next = openChooser(m);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(QDir(dialogOf(next)->directory()).canonicalPath(), QDir(m_dir.path()).canonicalPath());
}

TEST_F(ChooserTest, UnreadableChoiceShowsAnErrorAndKeepsThePrevious)
{
    // The hook holds a reference to this flag, so one window can accept the first choice and
    // refuse the second.
    bool refuse = false;
    AppHooks hooks;
    hooks.launchImport = ScriptedRuns().launcher();
    // The return type is spelled out because the two returns differ in type: a failure in one, an
    // empty success in the other.
    hooks.openArchive = [&refuse](const QString& path) -> yantu::Result<void> {
        if (refuse) return fail("open " + path.toStdString() + ": permission denied");
        return {};
    };
    auto& m = build(hooks);
    const QString good = makeFile("good.tar.gz");
    const QString bad = makeFile("bad.tar.gz");

    QPointer<QWidget> chooser = openChooser(m);
    choose(chooser, good);
    ASSERT_TRUE(waitUntil([&] { return chooser.isNull(); }));

    refuse = true;
    chooser = openChooser(m);
    choose(chooser, bad);
    // The chooser closes even when the file is refused, and the error shows over the main window.
    // Both are waited for together, as either may come first.
    ASSERT_TRUE(waitUntil([&] { return chooser.isNull() && openErrorDialogs(m.window).size() == 1; }));
    auto* message = topDialog(m.window)->findChild<QLabel*>("errorMessage");
    ASSERT_NE(message, nullptr);
    // The opener's message is shown word for word, with the path as the chooser handed it over.
    EXPECT_EQ(message->text(), "open " + bad + ": permission denied");
    EXPECT_EQ(m.labelPath->text(), QDir::toNativeSeparators(good));
    EXPECT_EQ(importSettings().path.get(), QDir::toNativeSeparators(good).toStdString());
    EXPECT_TRUE(m.window->isVisible());
}

TEST_F(ChooserTest, RealOpenerTakesAnyFileAndNamesAMissingOne)
{
    // A single byte under an unknown extension is accepted: this step only asks whether the file
    // can be opened, not what it holds.
    EXPECT_TRUE(openChosenArchive(makeFile("anything.bin")).has_value());
    auto missing = openChosenArchive(m_dir.filePath("missing.tar.gz"));
    ASSERT_FALSE(missing.has_value());
    // Only the file name is looked for, since the reason that goes with it is worded by the
    // system.
    EXPECT_NE(missing.error().message().find("missing.tar.gz"), std::string::npos);
}

TEST_F(ChooserTest, ProgramEndsOnlyWhenTheLastWindowCloses)
{
    auto& m = build();
    ASSERT_TRUE(QApplication::quitOnLastWindowClosed());
    QPointer<QWidget> chooser = openChooser(m);
    ASSERT_NE(chooser, nullptr);

    bool runningAfterMainClosed = false;
    bool timedOut = false;
    // Runs once exec() has started. The main window closes first and the chooser 50 ms later. Had
    // the first close ended the loop, the inner timer would not have fired and
    // runningAfterMainClosed would still be false.
    QTimer::singleShot(0, [&] {
        m.window->close();
        QTimer::singleShot(50, [&] {
            runningAfterMainClosed = true; // the loop is still running: the chooser keeps it alive
            if (chooser) chooser->close();
        });
    });
    // If the last close does not end the loop, this ends it after 10 seconds, and the test fails
    // instead of hanging.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(0);
    });
    watchdog.start(10000);
    QApplication::exec();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(runningAfterMainClosed);
    // Closing hides the window at once, but its deletion may still be waiting for an event loop
    // that has ended, so either state will do.
    EXPECT_TRUE(chooser.isNull() || !chooser->isVisible());
}

} // namespace
} // namespace yantu::app::test
