// Renders the window and an error dialog to PNG files in the build tree: the
// pictures of the README come from here.
#include <QDir>

#include <algorithm>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>

#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

// Creates the folder before it hands out a path, because QImage and QPixmap do not create missing
// folders when they save. mkpath() also succeeds when the folder is already there, so each caller
// can ask for its path without any set-up.
QString shotPath(const char* name)
{
    QDir().mkpath(QStringLiteral(YANTU_SCREENSHOT_DIR));
    return QStringLiteral(YANTU_SCREENSHOT_DIR) + "/" + name;
}

// Not blank: a picture of one colour would mean nothing was drawn.
int distinctColours(const QImage& image)
{
    // Samples one pixel in nine, every third column of every third row, and keeps the set of
    // colours met. That is enough to tell a drawn window from a blank one. An image that failed to
    // load has no height, gives 0 and so fails the callers' check for more than 20 colours.
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

// One window is taken through its states in order: filled in, running, showing refusals, finished.
// The steps depend on each other, since later reports go to the run that the click started. Three
// states are saved as pictures, and the last one is checked by its text alone.
TEST_F(GuiTest, ScreenshotsOfTheWindowItsProgressDialogsAndSummary)
{
    AppHooks hooks;
    ScriptedRuns runs;
    // The window gets the scripted launcher in place of a real import. The test then plays the
    // run's part and sends reports through the callback kept in runs.
    hooks.launchImport = runs.launcher();
    auto& m = build(hooks);
    m.setArchive(QDir::toNativeSeparators("C:/Users/zoe/Documents/Sauvegardes/messagerie/sauvegarde-2024.tar.gz"));
    m.inputServerAddress->setText("imap.example.org");
    m.inputServerPort->setText("993");
    m.inputUsername->setText("zoe@example.org");
    m.inputPassword->setText("secret");
    m.window->resize(m.window->minimumSizeHint().width() + 60, m.window->sizeHint().height());
    // Pending layout and paint events are handled before the grab, so the picture has the new size
    // and the entries typed above.
    drainEvents();

    const QString windowShot = shotPath("window.png");
    ASSERT_TRUE(m.window->grab().save(windowShot));
    // The picture is read back from disk, so the colour check covers the saved file as well as the
    // widget's drawing.
    QImage window(windowShot);
    EXPECT_EQ(window.size() / window.devicePixelRatio(), m.window->size());
    EXPECT_GT(distinctColours(window), 20);

    m.buttonImport->click();
    Report created(ReportKind::Progress, "Created \"Archives/Inbox\" mailbox");
    created.total = 5039;
    created.mailbox = "Archives/Inbox";
    runs.runs->at(0).cb(created);
    Report stored(ReportKind::MessageStored, "Processed total of 1234 mails");
    // Partway through the run: 1234 imported and 56 skipped make 1290 of 5039, about a quarter.
    stored.imported = 1234;
    stored.skipped = 56;
    stored.total = 5039;
    stored.mailbox = "Archives/Inbox";
    runs.runs->at(0).cb(stored);
    drainEvents();
    ASSERT_TRUE(m.window->grab().save(shotPath("progress.png")));
    // Three refused messages, as the run reports them: one dialog lists them all.
    const char* subjects[] = {"Réunion de lundi", "Photos des vacances (album complet)", "Devis signé"};
    for (int i = 0; i < 3; ++i) {
        // A new object for each turn: the report shares it by pointer, so reusing one would
        // rewrite messages that were already reported.
        auto message = std::make_shared<RefusedMessage>();
        // The first sender is written as a MIME encoded word, the form mail headers use for
        // accented letters; the other two are plain ASCII.
        message->from = i == 0 ? "=?utf-8?q?=C3=89lodie_Martin?= <elodie@example.org>" : "Alice <alice@example.org>";
        message->to = "zoe@example.org";
        message->subject = subjects[i];
        // Gives 03, 04 and 05 June. The fixed "0" suits single-digit days, so more than seven
        // turns would need another way to write the day.
        message->date = "0" + std::to_string(3 + i) + " Jun 2024 09:12";
        message->reason = "Failed to execute operation: imap: cannot send literal: the server answered NO [LIMIT] "
                          "Mail size is larger than the maximum size allowed by server configuration";
        message->bytes = "Subject: x\r\n\r\n";
        Report refused(ReportKind::MessageRefused, "Error encountered while processing mails: " + message->reason);
        refused.message = message;
        // The counts are running totals, not steps: imported goes 1234, 1235, 1236 while refused
        // goes 1, 2, 3, as in a run that carries on after a refusal.
        refused.imported = 1234 + i;
        refused.skipped = 56;
        refused.refused = i + 1;
        runs.runs->at(0).cb(refused);
    }
    // And one message the archive itself holds empty.
    auto empty = std::make_shared<RefusedMessage>();
    empty->from = "Bob <bob@example.org>";
    empty->subject = "(sans objet)";
    empty->date = "12 Jun 2024 18:40";
    empty->reason = "Failed to execute operation: NO Can't save a zero byte message";
    Report archiveSide(ReportKind::MessageRefused, "Error encountered while processing mails: " + empty->reason);
    archiveSide.message = empty;
    archiveSide.imported = 1240;
    archiveSide.skipped = 56;
    // The fourth refusal, counted on from the three of the loop above.
    archiveSide.refused = 4;
    runs.runs->at(0).cb(archiveSide);
    // Four refusals have been reported by now, yet exactly one dialog may be open. The check waits
    // because the window need not have handled the reports when the callback returns.
    ASSERT_TRUE(waitUntil([&] { return openErrorDialogs(m.window).size() == 1; }));
    // Grows the window to at least 660 by 760 and keeps any side that is already larger. The
    // picture is taken of the window, so it needs room for the dialog's list.
    m.window->resize(std::max(m.window->width(), 660), std::max(m.window->height(), 760));
    drainEvents();
    const QString dialogShot = shotPath("dialog.png");
    ASSERT_TRUE(m.window->grab().save(dialogShot));
    QImage dialog(dialogShot);
    EXPECT_GT(distinctColours(dialog), 20);
    EXPECT_NE(dialog, window);

    // The end of the run: its summary in French and where its log is.
    QTest::keyClick(findByText(topDialog(m.window), "Fermer"), Qt::Key_Return);
    Report last(ReportKind::Finished, "Finished importing: 4980 imported, 3 refused");
    last.imported = 4980;
    last.skipped = 56;
    last.refused = 3;
    last.deleted = 12;
    auto account = std::make_shared<RunSummary>();
    // The rows must add up to the run's own figures: 3120 + 1204 + 602 + 54 = 4980 imported, 40 +
    // 16 = 56 skipped, 2 + 1 = 3 refused and 12 deleted. Change a row and its total together.
    account->mailboxes = {{{3120, 40, 2, 12, 0, 0}, "Archives/Inbox"},
                          {{1204, 16, 1, 0, 0, 0}, "Archives/Inbox/Travail"},
                          {{602, 0, 0, 0, 0, 0}, "Archives/Envoyés"},
                          {{54, 0, 0, 0, 0, 0}, "Archives/Brouillons"}};
    account->notMbox = {"Divers.sbd/notes.pdf"};
    last.summary = account;
    runs.runs->at(0).cb(last);
    // Waits for both: the run marked as over, and the refusal dialog closed by the key press
    // above.
    ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning && openErrorDialogs(m.window).empty(); }));
    EXPECT_TRUE(m.labelOutcome->text().startsWith(QString::fromUtf8("Importation terminée")));
}

// The window drawn at a scale: 2 is what 200 % shows, its layout in points.
QImage rendered(QWidget* w, qreal scale)
{
    // The pixmap is sized in device pixels: a window of 683 x 314 points at scale 2 needs 1366 x
    // 628.
    QPixmap pm(w->size() * scale);
    // Has to be set before render(), so that painting is done in points. Without it the window
    // would be drawn at its plain size in the top left corner of a pixmap that is too large.
    pm.setDevicePixelRatio(scale);
    // A new pixmap has undefined contents, so it gets the window's background before anything is
    // drawn on it.
    pm.fill(w->palette().window().color());
    w->render(&pm);
    return pm.toImage();
}

// The results page after a complete import of an archive as Thunderbird leaves
// it, after a cancel, and after refusals: at 100 % on a 1366 x 768 screen (the
// size the window takes for its results) and at 200 % (683 x 384 points, less
// the task bar and title bar).
TEST_F(GuiTest, ScreenshotsOfTheResultsAt100And200Percent)
{
    // The text and the numbers of a case have to agree on a total of 2431: the cancelled run has
    // 1706 imported and 725 not tried, the refused one 2428 imported and 3 refused.
    struct Case {
        const char* name;
        ReportKind kind;
        const char* text;
        std::int64_t notTried, refused;
        int seconds; // as long as such a run takes at 30 ms
    } cases[] = {
        {"complete", ReportKind::Finished, "Finished importing: 2431 imported, 0 refused", 0, 0, 11},
        {"cancel", ReportKind::Cancelled, "Import cancelled: 1706 mails imported", 725, 0, 8},
        {"refused", ReportKind::Finished, "Finished importing: 2428 imported, 3 refused", 0, 3, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHooks hooks;
        ScriptedRuns runs;
        hooks.launchImport = runs.launcher();
        auto& m = build(hooks);
        m.setArchive(QDir::toNativeSeparators("C:/Users/zoe/Documents/Sauvegardes/thunderbird-2024.tar.gz"));
        m.inputServerAddress->setText("imap.example.org");
        m.inputServerPort->setText("993");
        m.inputUsername->setText("zoe@example.org");
        m.inputPassword->setText("secret");
        m.buttonImport->click();
        // The scripted run ends at once: its figures as if it had started a while ago.
        m.import->figures = std::make_shared<RunFigures>(RunFigures::Clock::now() - std::chrono::seconds(c.seconds));
        const ProgressCallback cb = runs.runs->at(0).cb;
        for (std::int64_t i = 0; i < c.refused; ++i) {
            auto message = std::make_shared<RefusedMessage>();
            message->from = "Alice <alice@example.org>";
            message->subject = "Photos des vacances";
            message->date = "0" + std::to_string(3 + i) + " Jun 2019 09:12";
            message->reason = "Failed to execute operation: NO [LIMIT] Mail size is larger than the maximum size "
                              "allowed by server configuration";
            message->bytes = "Subject: x\r\n\r\n";
            message->mailbox = "Inbox";
            Report refused(ReportKind::MessageRefused, "Error encountered while processing mails: " + message->reason);
            refused.message = message;
            cb(refused);
        }
        Report last(c.kind, c.text);
        last.total = 2431;
        last.refused = c.refused;
        last.notTried = c.notTried;
        // Derived, so that the parts always add up to the total: 2431 - 725 - 0 = 1706 for the
        // cancelled run, the number its text gives.
        last.imported = 2431 - c.notTried - c.refused;
        auto account = std::make_shared<RunSummary>();
        // The mails a cancelled run did not try are two whole mailboxes: 402 + 323 = 725, the
        // notTried of that case. In the other cases both are 0 and the mailboxes count as
        // imported.
        const std::int64_t sentLeft = c.notTried > 0 ? 402 : 0, archiveLeft = c.notTried > 0 ? 323 : 0;
        // The rows add up to 2431 in every case. Refused mails are taken from the first mailbox
        // (1204 - 3 = 1201 imported), and untried ones move from the first column to the last. One
        // mailbox is empty on purpose and shows a row of zeros.
        account->mailboxes = {
            {{1204 - c.refused, 0, c.refused, 0, 0, 0}, "Archives importées/Inbox"},
            {{87, 0, 0, 0, 0, 0}, "Archives importées/Inbox/Factures"},
            {{402 - sentLeft, 0, 0, 0, 0, sentLeft}, "Archives importées/Sent"},
            {{9, 0, 0, 0, 0, 0}, "Archives importées/Drafts"},
            {{0, 0, 0, 0, 0, 0}, "Archives importées/Archives"},
            {{323 - archiveLeft, 0, 0, 0, 0, archiveLeft}, "Archives importées/Archives/2019"},
            {{214, 0, 0, 0, 0, 0}, "Archives importées/Archives/2019/Association des parents d'élèves"},
            {{61, 0, 0, 0, 0, 0}, "Archives importées/Junk"},
            {{131, 0, 0, 0, 0, 0}, "Archives importées/Trash"},
        };
        last.summary = account;
        cb(last);
        ASSERT_TRUE(waitUntil([&] { return !m.import->importationRunning; }));
        // Closes the dialogs from the top down until none is left, so that none covers the
        // results. Events are drained after each Escape so that the closing takes effect before
        // the next look.
        while (QWidget* d = topDialog(m.window)) {
            QTest::keyClick(d, Qt::Key_Escape);
            drainEvents();
        }
        // The second size is 1366 x 768 halved to 683 x 384 points, less 40 and 30 for the two
        // bars, which leaves 314 in height.
        for (const auto& [scale, size] : {std::pair{1, QSize(900, 640)}, std::pair{2, QSize(683, 384 - 40 - 30)}}) {
            m.window->resize(size);
            drainEvents();
            // Qt does not let a window become smaller than its minimum size, so this fails as soon
            // as the contents need more room than the screen gives.
            EXPECT_EQ(m.window->size(), size) << "the results fit the screen";
            const QImage image = rendered(m.window, scale);
            // Two pictures for each case, named like results-cancel-200.png.
            ASSERT_TRUE(image.save(shotPath(("results-" + std::string(c.name) + "-" + std::to_string(scale * 100) + ".png").c_str())));
        }
        // The window goes before hooks and runs, which end with this turn of the loop. The
        // reference m must not be used after this.
        m_window.reset();
        drainEvents();
    }
}

} // namespace
} // namespace yantu::app::test
