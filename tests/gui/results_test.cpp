// The import folder's default and the question before the account's top level;
// the results page after each way a run ends, its tree of whole names at 100 %
// and 200 %; the refused messages at hand after their dialog closed and in the
// report; the modal chooser; the stop question that goes with the run.
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QListWidget>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTreeWidget>

#include <thread>

#include "app/chooser.h"
#include "app/outcome.h"
#include "app/summary.h"
#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

class ResultsTest : public GuiTest {
protected:
    ProgressCallback cb() { return m_runs.runs->back().cb; }

    // The tally of an archive as Thunderbird leaves it, the import folder in front.
    static std::shared_ptr<RunSummary> thunderbirdAccount(std::int64_t notTriedInSent)
    {
        auto account = std::make_shared<RunSummary>();
        account->mailboxes = {
            {{1000, 0, 0, 0, 0, 0}, "Archives importées/Inbox"},
            {{120, 0, 0, 0, 0, 0}, "Archives importées/Inbox/Factures"},
            {{400 - notTriedInSent, 0, 0, 0, 0, notTriedInSent}, "Archives importées/Sent"},
            {{300, 0, 0, 0, 0, 0}, "Archives importées/Archives/2019"},
            {{80, 0, 0, 0, 0, 0}, "Archives importées/Archives/2019/Projets de l'association du quartier"},
            {{100, 0, 0, 0, 0, 0}, "Archives importées/Junk"},
        };
        return account;
    }

    static void closeAllDialogs(MainWindow& m)
    {
        while (QWidget* d = topDialog(m.window)) {
            QTest::keyClick(d, Qt::Key_Escape);
            drainEvents();
        }
    }

    static void expectInside(const std::vector<const char*>& pieces, const QString& text)
    {
        for (const char* piece : pieces)
            EXPECT_TRUE(text.contains(QString::fromUtf8(piece))) << piece << "\n  in: " << text.toStdString();
    }
};

// Left alone, the import folder keeps the archive apart from the current mail;
// a changed one comes back at the next start. Emptied, the window asks before
// the archive's folders go among the account's own, and "choose a folder"
// starts nothing.
TEST_F(ResultsTest, DefaultFolderAndTheQuestionBeforeTheTopLevel)
{
    auto& m = buildScripted();
    EXPECT_EQ(m.inputImapVirtroot->text(), QString::fromUtf8("Archives importées"));
    EXPECT_TRUE(m.inputImapVirtroot->placeholderText().startsWith(QString::fromUtf8("aucun")));

    m.inputImapVirtroot->clear();
    QString asked;
    answerNextQuestion("topLevelQuestion", "topLevelNo", &asked);
    m.buttonImport->click();
    drainEvents();
    EXPECT_TRUE(asked.contains(QString::fromUtf8("parmi le courrier actuel"))) << asked.toStdString();
    EXPECT_TRUE(m_runs.runs->empty());
    EXPECT_FALSE(m.import->importationRunning);

    answerNextQuestion("topLevelQuestion", "topLevelYes");
    m.buttonImport->click();
    ASSERT_EQ(m_runs.runs->size(), 1u);
    EXPECT_EQ(importSettings().imapVirtroot.get(), "");
    cb()(Report{ReportKind::Finished, "Finished importing: 0 imported, 0 refused"});
    drainEvents();
    m_window.reset();

    // The top level, chosen once, is what the next start shows; a folder too.
    EXPECT_TRUE(build().inputImapVirtroot->text().isEmpty());
    auto& again = buildScripted();
    again.inputImapVirtroot->setText("Sauvegarde 2019");
    again.buttonImport->click();
    ASSERT_EQ(m_runs.runs->size(), 2u);
    cb()(Report{ReportKind::Finished, "Finished importing: 0 imported, 0 refused"});
    drainEvents();
    m_window.reset();
    EXPECT_EQ(build().inputImapVirtroot->text(), "Sauvegarde 2019");
}

// Each ending has its own sentence and next step; the tree lists every folder,
// the ones never reached too; the bar stays full after a complete run only; a
// failure before anything was stored never says to just run it again.
TEST_F(ResultsTest, ResultsPageAfterEachOutcome)
{
    struct Case {
        const char* name;
        ReportKind kind;
        const char* text;
        StopReason stop;
        std::int64_t notTried;
        Outcome outcome;
        std::vector<const char*> sentence, next;
        bool barFull;
    } cases[] = {
        {"complete", ReportKind::Finished, "Finished importing: 2000 imported, 0 refused", StopReason::None, 0,
         Outcome::Complete, {"Importation terminée : 2\u202f000 messages importés."}, {"vous pouvez fermer"}, true},
        {"with notes", ReportKind::Finished, "Finished importing: 2000 imported, 0 refused, 12 deleted left out",
         StopReason::None, 0, Outcome::CompleteWithNotes, {"Importation terminée, avec des remarques"},
         {"12 messages supprimés dans la messagerie laissés de côté", "2 fichiers de l'archive"}, true},
        {"daily limit", ReportKind::Failed,
         "Import stopped: the server's daily upload limit was reached (NO [OVERQUOTA] Account exceeded command or "
         "bandwidth limits. (Failure)): 1700 imported, 0 refused, 300 not tried",
         StopReason::AllowanceSpent, 300, Outcome::Limit,
         {"limite quotidienne d'envoi", "300 non essayés"}, {"demain", "elle continue là où elle s'est arrêtée"}, false},
        {"server gone", ReportKind::Failed, "Import stopped: the server is unavailable (timed out): 1700 imported",
         StopReason::ServerUnavailable, 300, Outcome::Limit, {"le serveur ne répond plus"}, {"plus tard"}, false},
        {"mailbox full", ReportKind::Failed, "Import stopped: the mailbox is full (NO [OVERQUOTA] Quota exceeded)",
         StopReason::MailboxFull, 300, Outcome::Failed, {"Importation arrêtée sur une erreur", "300 non essayés"},
         {"Libérez de la place sur le serveur", "Relancez ensuite"}, false},
        {"cancel", ReportKind::Cancelled, "Import cancelled: 1700 mails imported", StopReason::Cancelled, 300,
         Outcome::Cancelled, {"Importation annulée : 1\u202f700 messages importés", "300 non essayés"},
         {"elle continue là où elle s'est arrêtée"}, false},
        {"wrong password", ReportKind::Failed,
         "Error encountered while connecting: [AUTHENTICATIONFAILED] Authentication failed.", StopReason::None, 0,
         Outcome::FailedBeforeStoring, {"Rien n'a été importé.", "mot de passe"}, {"Vérifiez le nom d'utilisateur"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = buildScripted();
        m.buttonImport->click();
        EXPECT_EQ(m.pages->currentWidget(), m.formPage);
        Report last(c.kind, c.text);
        last.stop = c.stop;
        last.total = 2000;
        if (c.outcome != Outcome::FailedBeforeStoring) {
            last.imported = 2000 - c.notTried;
            last.notTried = c.notTried;
            last.summary = thunderbirdAccount(c.notTried);
        }
        if (c.outcome == Outcome::CompleteWithNotes) {
            last.deleted = 12;
            auto notes = std::make_shared<RunSummary>(*last.summary);
            notes->passedOver = {"Local Folders/msgFilterRules.txt", "Local Folders/notes.txt"};
            last.summary = notes;
        }
        EXPECT_EQ(outcomeOf(last), c.outcome);
        Report stored(ReportKind::MessageStored, "Processed total of 1000 mails");
        stored.total = 2000;
        stored.imported = 1000;
        cb()(stored);
        cb()(last);
        drainEvents();

        EXPECT_EQ(m.pages->currentWidget(), m.resultsPage);
        expectInside(c.sentence, m.labelOutcome->text());
        expectInside(c.next, m.labelNextStep->text());
        EXPECT_TRUE(m.labelOutcomeDetails->text().startsWith(QString::fromUtf8("Durée : moins d'une seconde")))
            << m.labelOutcomeDetails->text().toStdString();
        if (c.outcome == Outcome::FailedBeforeStoring) {
            EXPECT_FALSE(m.labelNextStep->text().contains(QString::fromUtf8("elancez"))) << "nothing to continue";
            EXPECT_EQ(m.treeResults->topLevelItemCount(), 0);
        } else {
            // One tree: the import folder, its folders below it, the one the run never reached included.
            ASSERT_EQ(m.treeResults->topLevelItemCount(), 1);
            QTreeWidgetItem* top = m.treeResults->topLevelItem(0);
            EXPECT_EQ(top->text(0), QString::fromUtf8("Archives importées"));
            ASSERT_EQ(top->childCount(), 4);
            QTreeWidgetItem* sent = top->child(1);
            EXPECT_EQ(sent->text(0), "Sent");
            EXPECT_EQ(sent->toolTip(0), QString::fromUtf8("Archives importées/Sent"));
            EXPECT_EQ(sent->text(5), QString::number(c.notTried)) << "not tried";
            EXPECT_EQ(top->child(2)->child(0)->child(0)->text(0), "Projets de l'association du quartier");
        }
        EXPECT_EQ(m.barProgress->value() == m.barProgress->maximum() && m.barProgress->maximum() > 1, c.barFull)
            << m.barProgress->value() << " of " << m.barProgress->maximum();
        // The form stays locked until the person leaves the results.
        EXPECT_FALSE(m.inputServerAddress->isEnabled());
        EXPECT_FALSE(m.buttonSelect->isEnabled());
        EXPECT_TRUE(m.buttonImport->isEnabled()) << "running it again continues";
        closeAllDialogs(m);
        m.buttonNewImport->click();
        EXPECT_EQ(m.pages->currentWidget(), m.formPage);
        EXPECT_TRUE(m.inputServerAddress->isEnabled());
        m_window.reset();
        drainEvents();
    }
}

// The tree's first column shows each folder's whole name, at 100 % on a
// 1366 x 768 screen and at 200 % (683 x 384 points, less the task bar and
// title bar), and the window stays on the screen.
TEST_F(ResultsTest, TreeShowsWholeNamesAt100And200Percent)
{
    for (const QSize screen : {QSize(1366, 768 - 40 - 30), QSize(683, 384 - 40 - 30)}) {
        SCOPED_TRACE(screen.width());
        auto& m = buildScripted();
        m.window->setMaximumSize(screen);
        m.buttonImport->click();
        Report last(ReportKind::Finished, "Finished importing: 2000 imported, 0 refused");
        last.imported = 2000;
        last.total = 2000;
        last.summary = thunderbirdAccount(0);
        cb()(last);
        drainEvents();
        EXPECT_LE(m.window->width(), screen.width());
        EXPECT_LE(m.window->height(), screen.height());
        // Large enough to read: 900 x 640 points, where the screen has the room (the
        // test's screen may be smaller than a laptop's).
        const QSize room = m.window->screen()->availableGeometry().size().boundedTo(screen);
        EXPECT_GE(m.window->width(), std::min(900, room.width()) - 16);
        EXPECT_GE(m.window->height(), std::min(640, room.height()) - 40);
        QTreeWidget* tree = m.treeResults;
        EXPECT_TRUE(tree->isVisible());
        const int nameColumn = tree->header()->sectionSize(0);
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            int depth = 0;
            for (auto* p = (*it)->parent(); p; p = p->parent()) ++depth;
            const int needed = tree->indentation() * (depth + 1) + tree->fontMetrics().horizontalAdvance((*it)->text(0));
            EXPECT_GE(nameColumn, needed) << (*it)->text(0).toStdString();
        }
        for (QWidget* w : std::initializer_list<QWidget*>{m.buttonNewImport, m.buttonSaveReport, tree}) {
            const QRect in(w->mapTo(m.window, QPoint(0, 0)), w->size());
            EXPECT_TRUE(m.window->rect().contains(in)) << w->objectName().toStdString();
        }
        m_window.reset();
        drainEvents();
    }
}

std::shared_ptr<const RefusedMessage> refusedMessage(const char* subject, const char* reason, const char* mailbox)
{
    auto message = std::make_shared<RefusedMessage>();
    message->from = "=?utf-8?q?=C3=89lodie_Martin?= <elodie@example.org>";
    message->to = "zoe@example.org";
    message->subject = subject;
    message->date = "05 Mar 2019 14:03";
    message->reason = reason;
    message->bytes = "Subject: x\r\n\r\nbody\r\n";
    message->mailbox = mailbox;
    return message;
}

// Once their dialog is closed the refused messages are one click away on the
// results page, and the saved report names each: mailbox, sender, subject,
// date in French, the reason in French beside the server's words.
TEST_F(ResultsTest, RefusedMessagesReopenedAndListedInTheReport)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    const char* tooLarge = "Failed to execute operation: [LIMIT] Mail size is larger than the maximum size allowed";
    const char* full = "Failed to execute operation: NO [OVERQUOTA] Quota exceeded (mailbox for user is full)";
    for (const auto& message : {refusedMessage("Photos de l'été", tooLarge, "Inbox"),
                                refusedMessage("Devis signé", full, "Sent")}) {
        Report r(ReportKind::MessageRefused, std::string("Error encountered while processing mails: ") + message->reason);
        r.message = message;
        cb()(r);
    }
    drainEvents();
    ASSERT_EQ(openErrorDialogs(m.window).size(), 1u);
    QTest::keyClick(findByText(topDialog(m.window), "Fermer"), Qt::Key_Return);
    Report last(ReportKind::Finished, "Finished importing: 1998 imported, 2 refused");
    last.imported = 1998;
    last.refused = 2;
    last.summary = thunderbirdAccount(0);
    cb()(last);
    drainEvents();
    EXPECT_TRUE(openErrorDialogs(m.window).empty());
    expectInside({"2 messages refusés par le serveur"}, m.labelNextStep->text());

    ASSERT_TRUE(m.buttonRefused->isVisible());
    m.buttonRefused->click();
    drainEvents();
    ASSERT_EQ(openErrorDialogs(m.window).size(), 1u);
    auto* list = topDialog(m.window)->findChild<QListWidget*>("refusedList");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2);
    expectInside({"Date : 5 mars 2019 à 14:03", "Raison : Trop grand pour le serveur", "[LIMIT] Mail size"},
                 list->item(0)->text());
    expectInside({"Raison : Boîte aux lettres pleine"}, list->item(1)->text());
    QTest::keyClick(findByText(topDialog(m.window), "Fermer"), Qt::Key_Return);
    drainEvents();

    const QString file = QDir::temp().filePath(QStringLiteral("yantu-results-%1.txt").arg(QCoreApplication::applicationPid()));
    QFile::remove(file);
    m.buttonSaveReport->click();
    auto* save = m.window->findChild<QFileDialog*>("reportSaveDialog");
    ASSERT_NE(save, nullptr);
    save->selectFile(file);
    save->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    drainEvents();
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(saved.readAll());
    saved.close();
    QFile::remove(file);
    expectInside({"Messages refusés", "Inbox : de Élodie Martin <elodie@example.org>, « Photos de l'été », 5 mars 2019 à "
                                      "14:03 : Trop grand pour le serveur ([LIMIT] Mail size",
                  "Sent : de Élodie Martin", "Boîte aux lettres pleine", "Archive : /tmp/sauvegarde.tar.gz"},
                 text);
}

// The chooser takes every input while it is open: no run starts behind it.
TEST_F(ResultsTest, ChooserIsModalAndFitsTheScreen)
{
    auto& m = buildScripted();
    m.buttonSelect->click();
    QWidget* chooser = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == QString::fromUtf8(kChooserTitle)) chooser = w;
        return chooser != nullptr;
    }));
    EXPECT_EQ(chooser->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(QApplication::activeModalWidget(), chooser);
    const QRect room = chooser->screen()->availableGeometry();
    EXPECT_LE(chooser->frameGeometry().width(), room.width());
    EXPECT_LE(chooser->frameGeometry().height(), room.height());
    chooser->close();
    drainEvents();
}

// "Annuler" asks as Escape does, and does nothing while no run goes; a question
// still open when the run ends closes by itself and stops nothing.
TEST_F(ResultsTest, StopQuestionAsksAndClosesWhenTheRunEnds)
{
    auto& m = buildScripted();
    EXPECT_FALSE(m.buttonCancel->isEnabled());
    m.buttonImport->click();
    EXPECT_TRUE(m.buttonCancel->isEnabled());

    QString asked;
    answerNextQuestion("stopQuestion", "stopNo", &asked);
    m.buttonCancel->click();
    EXPECT_EQ(asked, QString::fromUtf8("Arrêter l'importation en cours ?"));
    EXPECT_FALSE(m_runs.runs->back().token->fired());

    bool closedItself = false;
    QTimer::singleShot(0, [&] {
        ASSERT_NE(openQuestion("stopQuestion"), nullptr);
        cb()(Report{ReportKind::Finished, "Finished importing: 3 imported, 0 refused"});
        closedItself = waitUntil([] { return openQuestion("stopQuestion") == nullptr; }, 2000);
    });
    QTest::keyClick(m.window, Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(closedItself);
    EXPECT_FALSE(m_runs.runs->back().token->fired());
    EXPECT_FALSE(m.buttonCancel->isEnabled());
    EXPECT_EQ(m.pages->currentWidget(), m.resultsPage);
}

// The French line leads and the English status text sits smaller beneath it.
// During a server's wait the time left holds still, and the wait does not
// count in the pace after it.
TEST(RunFiguresWaitTest, TimeLeftHoldsStillDuringAWait)
{
    using namespace std::chrono;
    const RunFigures::Clock::time_point t0{};
    RunFigures figures(t0);
    Report counted(ReportKind::Progress, "Successfully connected to IMAP server");
    counted.total = 2000;
    figures.add(counted, t0);
    Report stored(ReportKind::MessageStored, "Processed total of 500 mails");
    stored.total = 2000;
    stored.imported = 500;
    figures.add(stored, t0 + seconds(60));
    auto left = [&](RunFigures::Clock::time_point at) {
        const QString line = figures.progressLine(at);
        return line.mid(line.lastIndexOf(QStringLiteral(" · ")) + 3);
    };
    EXPECT_EQ(left(t0 + seconds(60)), "environ 3 min restantes");
    Report waiting = stored;
    waiting.kind = ReportKind::Progress;
    waiting.text = "Connection to the server lost: next try in 16s";
    waiting.wait = seconds(16);
    figures.add(waiting, t0 + seconds(60));
    EXPECT_EQ(left(t0 + seconds(75)), "environ 3 min restantes") << "not recomputed from the pause";
    stored.imported = 1000;
    figures.add(stored, t0 + seconds(136)); // 60 s of work after a 16 s wait
    EXPECT_EQ(left(t0 + seconds(136)), "environ 2 min restantes");
}

} // namespace
} // namespace yantu::app::test

namespace yantu::app::test {
namespace {

// Thousands of stored messages a minute are drawn now and then, not each: the
// window leaves the processor to the run. The last one's figures still show.
TEST_F(ResultsTest, StoredMessagesAreDrawnNowAndThenAndTheLastOneShows)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    int drawn = 0;
    QObject::connect(m.barProgress, &QProgressBar::valueChanged, m.barProgress, [&] { ++drawn; });
    const ProgressCallback report = cb();
    std::thread run([report] {
        for (int i = 1; i <= 2000; ++i) {
            Report stored(ReportKind::MessageStored, "Processed total of " + std::to_string(i) + " mails");
            stored.total = 4000;
            stored.imported = i;
            report(stored);
        }
    });
    run.join();
    drainEvents();
    ASSERT_TRUE(waitUntil([&] { return m.labelProgress->text() == "Processed total of 2000 mails"; }, 2000))
        << m.labelProgress->text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return m.barProgress->value() == 500; }, 2000)) << m.barProgress->value();
    EXPECT_TRUE(m.labelFigures->text().startsWith(QString::fromUtf8("2\u202f000 messages importés")))
        << m.labelFigures->text().toStdString();
    EXPECT_LT(drawn, 200);
}

} // namespace
} // namespace yantu::app::test
