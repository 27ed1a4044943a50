// Error dialogs: both forms, stacking, input reaching only the newest one,
// calls from other threads.
// Before Qt: the mbox splitter has a member Qt would read as its "emit" keyword.
#include "core/mbox/reader.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QVBoxLayout>

#include <filesystem>
#include <thread>

#include "core/archive/extract.h"
#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

namespace fs = std::filesystem;

// A small window with a button and an entry beneath the dialogs.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(500, 400);
        auto* box = new QVBoxLayout(m_window.get());
        m_button = new QPushButton("beneath");
        m_entry = new QLineEdit;
        box->addWidget(m_button);
        box->addWidget(m_entry);
        QObject::connect(m_button, &QPushButton::clicked, [this] { ++m_clicks; });
        m_window->show();
        // The tests read positions, visibility and focus, which mean little until the window is
        // really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void TearDown() override
    {
        // The window goes first, so that events left over from its end are handled here and not
        // during the next test.
        m_window.reset();
        drainEvents();
    }

    QWidget* w() { return m_window.get(); }
    size_t count() { return openErrorDialogs(w()).size(); }

    // The label has no parent yet; the dialog it is passed to becomes its parent.
    static QLabel* markdown(const QString& text)
    {
        auto* l = new QLabel;
        l->setTextFormat(Qt::MarkdownText);
        l->setText(text);
        return l;
    }

    // Owns the button and the entry through its layout, so both pointers below dangle once it is
    // reset.
    std::unique_ptr<QWidget> m_window;
    QPushButton* m_button = nullptr;
    QLineEdit* m_entry = nullptr;
    // Clicks that got through to the button beneath; it must stay 0 while a dialog is open.
    int m_clicks = 0;
};

// Making the callback builds nothing; a dialog appears only when the callback is called with an
// error.
TEST_F(DialogTest, FactoryAloneShowsNothing)
{
    auto cb = errorModalCallback(w(), {});
    drainEvents();
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(w()->findChildren<QLabel*>().empty());
}

TEST_F(DialogTest, PlainFormShowsTheMessageAndCloses)
{
    struct Case {
        const char* message;
    } cases[] = {
        {"Error encountered while connecting: dial tcp: connection refused"},
        // Several lines stay several lines; markup-looking text stays text.
        {"first line\nsecond line <b>not bold</b> <user@example.org>"},
        // A line far wider than the window wraps inside it instead of running off the right.
        {"Error encountered while processing mails: Failed to execute operation: imap: cannot send literal: the "
         "server answered NO [OVERQUOTA] Quota exceeded (mailbox is full, delete some messages and try again later, "
         "or ask your provider for more room)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        errorModalCallback(w(), {})(yantu::Error(c.message));
        // Checked without processing events: on the window's own thread the dialog opens within
        // the call.
        ASSERT_EQ(count(), 1u);
        QWidget* d = topDialog(w());
        auto labels = d->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0]->text(), QString::fromUtf8(c.message));
        // Left to detect the format itself, a QLabel could take the second case's <b> for markup
        // and hide it.
        EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
        EXPECT_TRUE(labels[0]->wordWrap());
        EXPECT_EQ(buttonTexts(d), std::vector<QString>{"Fermer"});
        EXPECT_TRUE(d->isVisible());
        // Centred over the window, inside it.
        const QRect r(d->mapTo(w(), QPoint(0, 0)), d->size());
        EXPECT_TRUE(w()->rect().contains(r));
        // Centres are whole pixels, so halving an odd size can be off by one: a width of 500 gives
        // 249. Two pixels of slack absorb that.
        EXPECT_NEAR(r.center().x(), w()->rect().center().x(), 2);
        EXPECT_NEAR(r.center().y(), w()->rect().center().y(), 2);

        QTest::mouseClick(findByText(d, "Fermer"), Qt::LeftButton);
        drainEvents();
        EXPECT_EQ(count(), 0u);
        EXPECT_TRUE(w()->findChildren<QLabel*>().empty());
    }
    // Nothing beneath was touched, and it takes input again.
    EXPECT_EQ(m_clicks, 0);
    QTest::mouseClick(m_button, Qt::LeftButton);
    EXPECT_EQ(m_clicks, 1);
}

// Both keys are sent to the close button of the top dialog, and each must close that dialog only.
TEST_F(DialogTest, EscapeAndEnterCloseTheNewestDialogAndOnlyTheOldestShades)
{
    errorModalCallback(w(), {})(yantu::Error("first"));
    errorModalCallback(w(), {})(yantu::Error("second"));
    ASSERT_EQ(count(), 2u);
    // Oldest first: index 0 is "first". Each dialog's parent is the shade laid over the window.
    auto dialogs = openErrorDialogs(w());
    // Stacked shades would add up to a black window.
    EXPECT_TRUE(dialogs[0]->parentWidget()->autoFillBackground());
    EXPECT_FALSE(dialogs[1]->parentWidget()->autoFillBackground());

    QTest::keyClick(findByText(topDialog(w()), "Fermer"), Qt::Key_Escape);
    drainEvents();
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(topDialog(w())->findChild<QLabel*>("errorMessage")->text(), "first");
    EXPECT_TRUE(topDialog(w())->parentWidget()->autoFillBackground());
    QTest::keyClick(findByText(topDialog(w()), "Fermer"), Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(count(), 0u);
    // Neither key went on to the button beneath.
    EXPECT_EQ(m_clicks, 0);
}

// Follows one list through its life: it grows while covered by another dialog, is saved to an
// archive that is read back, refuses a symbolic link as its target, and starts from nothing after
// being closed.
TEST_F(DialogTest, RefusedMessagesGrowOneListThatSavesThemWhereTheyBelong)
{
    // Messages differ only by i, so calling this again with the same number rebuilds the exact
    // bytes to compare against.
    auto refused = [](int i) {
        auto m = std::make_shared<RefusedMessage>();
        m->mailbox = "Inbox/Travail";
        m->envelope = "alice@example.org Thu Mar  5 09:07:33 2015";
        m->from = "Alice <alice@example.org>";
        m->subject = "message " + std::to_string(i);
        m->date = "Date : 5 mars 2015 à 09:07";
        m->reason = "Failed to execute operation: imap: cannot send literal: the server answered NO [LIMIT] Mail "
                    "size is larger than the maximum size allowed";
        // The body line starts with "From ", which could pass for the start of a new message in an
        // mbox file. Reading back 40 messages with equal bytes shows that it does not split or
        // change one.
        m->bytes = "From: alice@example.org\r\nSubject: message " + std::to_string(i) + "\r\n\r\nFrom me.\r\n";
        return std::shared_ptr<const RefusedMessage>(m);
    };
    refusedMessageDialog(w(), refused(1));
    // Another kind of error keeps a dialog of its own, on top.
    errorModalCallback(w(), {})(yantu::Error("Error encountered while creating mailbox: denied"));
    // These 39 refusals arrive while the other error covers the list. They join message 1 in it,
    // so the dialog count stays at two.
    for (int i = 2; i <= 40; ++i) refusedMessageDialog(w(), refused(i));
    drainEvents();
    ASSERT_EQ(count(), 2u);
    // Closes the other error, which is on top, and uncovers the list.
    QTest::keyClick(findByText(topDialog(w()), "Fermer"), Qt::Key_Escape);
    drainEvents();
    ASSERT_EQ(count(), 1u);

    QWidget* d = topDialog(w());
    EXPECT_EQ(d->findChild<QLabel*>("refusedTitle")->text(), "40 messages refusés par le serveur");
    auto* list = d->findChild<QListWidget*>("refusedList");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 40);
    // Row 39 is message 40. The row must show the sender, subject and date, and the server's own
    // words out of the longer reason.
    for (const QString piece : {"Alice <alice@example.org>", "message 40", "Date : 5 mars 2015 à 09:07",
                                "[LIMIT] Mail size is larger than the maximum size allowed"})
        EXPECT_TRUE(list->item(39)->text().contains(piece)) << piece.toStdString();
    // The newest is in view, and the dialog stays inside the window.
    EXPECT_TRUE(list->viewport()->rect().intersects(list->visualItemRect(list->item(39))));
    EXPECT_TRUE(w()->rect().contains(QRect(d->mapTo(w(), QPoint(0, 0)), d->size())));

    // The process id keeps test runs going on at the same time from sharing a file.
    const fs::path file = fs::temp_directory_path() / ("yantu-refused-" + std::to_string(QCoreApplication::applicationPid()) + ".tar.gz");
    // Works on a copy, as replace_extension changes its object. Each call takes one extension off:
    // "x.tar.gz" becomes "x.tar", then "x".
    const fs::path unpacked = fs::path(file).replace_extension().replace_extension();
    // Leftovers under the same name could bring up an overwrite question or mix old files into the
    // extraction.
    fs::remove(file);
    fs::remove_all(unpacked);
    QTest::mouseClick(findByText(d, "Enregistrer…"), Qt::LeftButton);
    // The click has already returned while the save dialog is open, so the test can go on to drive
    // it.
    auto* save = d->findChild<QFileDialog*>("refusedSaveDialog");
    ASSERT_NE(save, nullptr);
    save->selectFile(QString::fromStdString(file.string()));
    // The button can be reached this way only in Qt's own file dialog; a native one has no such
    // child widgets.
    save->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    drainEvents();
    // The archive the import reads: each message in its mailbox's file, with its own From line.
    auto extracted = extractTarGz(file.string(), unpacked.string());
    // Removed before the assertion, so a failed extraction does not leave the archive behind.
    fs::remove(file);
    ASSERT_TRUE(extracted) << extracted.error().message();
    std::vector<std::string> read;
    // The mailbox "Inbox/Travail" becomes the file "Travail" in the folder "Inbox.sbd": each
    // parent level is a folder with that suffix.
    auto ok = readMboxFile((unpacked / "Inbox.sbd" / "Travail").string(), [&](MessageReader& m) {
        EXPECT_EQ(m.envelope(), "alice@example.org Thu Mar  5 09:07:33 2015");
        read.push_back(m.bytes());
    });
    fs::remove_all(unpacked);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(read.size(), 40u);
    // Index 39 is the fortieth message, so the order of arrival was kept as well.
    EXPECT_EQ(read[39], refused(40)->bytes);
    EXPECT_TRUE(d->findChild<QLabel*>("refusedSaved")->text().startsWith("Enregistrés dans "));

#ifndef _WIN32
    // A link chosen in the dialog is refused, never followed: nothing is made where it points.
    const fs::path target = fs::path(file).replace_filename("yantu-refused-target.tar.gz");
    // The target is never created by the test, so the link points at nothing; if the target exists
    // afterwards, the save went through the link.
    const fs::path link = fs::path(file).replace_filename("yantu-refused-link.tar.gz");
    // Creating the link fails if an earlier run left one there.
    fs::remove(link);
    fs::create_symlink(target, link);
    QTest::mouseClick(findByText(d, "Enregistrer…"), Qt::LeftButton);
    QFileDialog* again = nullptr;
    // The first save dialog may still be a child of this one, so the name alone is not enough; the
    // visible one is the new one.
    for (auto* f : d->findChildren<QFileDialog*>("refusedSaveDialog"))
        if (f->isVisible()) again = f;
    ASSERT_NE(again, nullptr);
    again->selectFile(QString::fromStdString(link.string()));
    again->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    drainEvents();
    EXPECT_FALSE(fs::exists(target));
    // The link itself must not be replaced by an archive either.
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove(link);
    // The failure opens a dialog over the list, which stays open, so the user can still save
    // elsewhere.
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(topDialog(w())->findChild<QLabel*>("errorMessage")->text().toStdString(),
              "Les messages refusés n'ont pas pu être enregistrés : cannot write " + link.string() +
                  ": it is a symbolic link, which is never followed");
    QTest::keyClick(findByText(topDialog(w()), "Fermer"), Qt::Key_Return);
    drainEvents();
    ASSERT_EQ(count(), 1u);
#endif

    // Still the dialog found at the start: neither saving nor the failed save replaced it.
    QTest::keyClick(findByText(d, "Fermer"), Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(count(), 0u);
    // A refusal after the dialog was closed opens a new one.
    refusedMessageDialog(w(), refused(41));
    drainEvents();
    ASSERT_EQ(count(), 1u);
    // The count starts again at one, without the 40 of the closed dialog, and the title takes the
    // singular.
    EXPECT_EQ(topDialog(w())->findChild<QLabel*>("refusedTitle")->text(), "1 message refusé par le serveur");
}

// With a details widget the dialog shows that widget in place of the message, and "Détails" opens
// the message in a plain dialog on top.
TEST_F(DialogTest, DetailsFormAndItsDetailsButton)
{
    QLabel* details = markdown("**Subject**: hello\n\n- one\n- two");
    errorModalCallback(w(), {details})(yantu::Error("Failed to append message"));
    ASSERT_EQ(count(), 1u);
    QWidget* first = topDialog(w());
    // The dialog took the label over as its child, so the test does not delete it.
    EXPECT_EQ(details->parentWidget(), first);
    EXPECT_TRUE(details->isVisible());
    // The rendered Markdown, not the message.
    EXPECT_EQ(first->findChildren<QLabel*>().size(), 1);
    EXPECT_EQ(buttonTexts(first), (std::vector<QString>{"Détails", "Fermer"}));
    auto* detailsButton = findByText(first, "Détails");
    auto* close = findByText(first, "Fermer");
    EXPECT_EQ(detailsButton->y(), close->y()); // one row
    EXPECT_LT(detailsButton->x(), close->x());
    EXPECT_GT(detailsButton->y(), details->y()); // below the details

    QTest::mouseClick(detailsButton, Qt::LeftButton);
    ASSERT_EQ(count(), 2u);
    QWidget* second = topDialog(w());
    EXPECT_EQ(second->findChild<QLabel*>("errorMessage")->text(), "Failed to append message");
    EXPECT_EQ(buttonTexts(second), std::vector<QString>{"Fermer"});

    // The dialog beneath takes no input while the one over it is open.
    QTest::mouseClick(detailsButton, Qt::LeftButton);
    // The clicks are sent straight to the widgets, whatever covers them, so the covered dialog has
    // to be blocked from input and not merely hidden from the mouse.
    QTest::mouseClick(close, Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(count(), 2u);

    QTest::mouseClick(findByText(second, "Fermer"), Qt::LeftButton);
    drainEvents();
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(topDialog(w()), first);

    // Usable again: "Détails" opens another one.
    QTest::mouseClick(detailsButton, Qt::LeftButton);
    EXPECT_EQ(count(), 2u);
    QTest::mouseClick(findByText(topDialog(w()), "Fermer"), Qt::LeftButton);
    // No events are processed since the click before: the dialog beneath must take input as soon
    // as the one over it is closed.
    QTest::mouseClick(close, Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(count(), 0u);
}

// One callback can be called again and again, and each call adds a dialog above the earlier ones.
TEST_F(DialogTest, StackNewestOnTopClosedInAnyOrder)
{
    auto cb = errorModalCallback(w(), {});
    cb(yantu::Error("first"));
    cb(yantu::Error("second"));
    auto dialogs = openErrorDialogs(w());
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0]->findChild<QLabel*>()->text(), "first");
    EXPECT_EQ(dialogs[1]->findChild<QLabel*>()->text(), "second");
    // The newest is the one drawn at the centre of the window.
    QWidget* atCentre = w()->childAt(w()->rect().center());
    ASSERT_NE(atCentre, nullptr);
    // childAt gives the innermost widget, which may be a label or button inside the dialog, so an
    // ancestor counts too.
    EXPECT_TRUE(dialogs[1] == atCentre || dialogs[1]->isAncestorOf(atCentre));

    // The older one ignores its "Fermer" while covered...
    QTest::mouseClick(findByText(dialogs[0], "Fermer"), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(count(), 2u);
    // ...and works once the newer one is gone.
    QTest::mouseClick(findByText(dialogs[1], "Fermer"), Qt::LeftButton);
    drainEvents();
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(topDialog(w())->findChild<QLabel*>()->text(), "first");
    QTest::mouseClick(findByText(topDialog(w()), "Fermer"), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(count(), 0u);
}

TEST_F(DialogTest, InputOutsideTheDialogIsDropped)
{
    errorModalCallback(w(), {})(yantu::Error("blocked"));
    ASSERT_EQ(count(), 1u);
    QWidget* d = topDialog(w());

    // A click on the shade, on a button beneath, keys to an entry beneath.
    QWidget* shade = d->parentWidget();
    // The dialog is centred, so a point 3 pixels from the corner hits the shade alone.
    QTest::mouseClick(shade, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseClick(m_button, Qt::LeftButton);
    QTest::keyClicks(m_entry, "typed");
    drainEvents();
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(m_clicks, 0);
    EXPECT_TRUE(m_entry->text().isEmpty());

    // Focus wandering beneath (as Tab does) comes back to the dialog.
    EXPECT_TRUE(findByText(d, "Fermer")->hasFocus());
    m_entry->setFocus();
    // Focus may come back only after further events, so it is waited for.
    EXPECT_TRUE(waitUntil([&] { return findByText(d, "Fermer")->hasFocus(); }));
    // The keyboard works on the dialog itself.
    QTest::keyClick(findByText(d, "Fermer"), Qt::Key_Space);
    drainEvents();
    EXPECT_EQ(count(), 0u);
    // The same keys as before now arrive, so it was the open dialog that held them back.
    QTest::keyClicks(m_entry, "typed");
    EXPECT_EQ(m_entry->text(), "typed");
}

TEST_F(DialogTest, ShadeFollowsTheWindowSize)
{
    errorModalCallback(w(), {})(yantu::Error("resize"));
    QWidget* shade = topDialog(w())->parentWidget();
    EXPECT_EQ(shade->geometry(), w()->rect());
    w()->resize(700, 600);
    // The window system may apply the new size later; the shade is compared only once the window
    // has it.
    ASSERT_TRUE(waitUntil([&] { return w()->size() == QSize(700, 600); }));
    EXPECT_EQ(shade->geometry(), w()->rect());
}

// The callback may be called on any thread: the dialogs are built on the window's thread, in the
// order of the calls.
TEST_F(DialogTest, CallsFromAnotherThreadOpenInOrder)
{
    auto cb = errorModalCallback(w(), {});
    std::thread worker([cb] {
        for (int i = 1; i <= 5; ++i) cb(yantu::Error("report " + std::to_string(i)));
    });
    // The join holds up the window's thread, so a callback that waited for its dialog to open
    // would hang here. The reports have to be queued.
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return count() == 5; }));
    auto dialogs = openErrorDialogs(w());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(dialogs[static_cast<size_t>(i)]->findChild<QLabel*>()->text(), QString("report %1").arg(i + 1));
    // Built on the window's thread, as widgets must be.
    for (auto* d : dialogs) EXPECT_EQ(d->thread(), w()->thread());
}

TEST_F(DialogTest, DialogsGoWithTheirWindow)
{
    errorModalCallback(w(), {})(yantu::Error("one"));
    // A QPointer turns null when its object is destroyed, so it can be asked about a dialog that
    // no longer exists.
    QPointer<QWidget> d = topDialog(w());
    // No events are processed afterwards: the dialog must be destroyed together with the window,
    // not at some later turn of the event loop. The second reset in TearDown then finds nothing to
    // do.
    m_window.reset();
    EXPECT_TRUE(d.isNull());
}

} // namespace
} // namespace yantu::app::test
