// The form that checks itself, the inputs locked during a run, Escape, the
// errors worded for people, the refused messages as a person reads them, the
// run's log file, and the window on a small screen.
#include <QCheckBox>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <QTreeWidget>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>

#include "app/elidedlabel.h"
#include "app/runlog.h"
#include "app/summary.h"
#include "core/log.h"
#include "gui_test_util.h"

namespace yantu::app::test {
namespace {

// Drives the main window without a server: a test builds a window, presses start, and plays
// reports by hand into the callback that the scripted launcher recorded for that run. What the
// window then shows is compared with fixed French texts: labels, bar, dialogs, log file, saved
// report. A report is applied while events are handled, so events are drained between sending one
// and looking. The window and the import settings are separate state, which is why some tests
// reset one or the other between table rows. One test skips the window and feeds the progress
// figures directly, with made-up times.
class FormTest : public GuiTest {
protected:
    // The list grows with each start, so back() is the current run. A reference to an element may
    // dangle after the next start; copy the callback if it must be kept longer.
    std::vector<ScriptedRuns::Run>& runs() { return *m_runs.runs; }

    // Hooks up the launcher and fills in nothing, so the caller decides which fields are missing.
    // The tests that press start right away use buildScripted() instead.
    MainWindow& buildEmpty()
    {
        AppHooks hooks;
        hooks.launchImport = m_runs.launcher();
        return build(hooks);
    }

    // Plays a report of the current run and lets the window apply it.
    void play(ReportKind kind, const std::string& text)
    {
        // Needs a run already started: back() on an empty list is undefined. The report carries a
        // kind and a text and leaves its other fields at their defaults; tests that need figures
        // or a message build the Report themselves.
        runs().back().cb(Report{kind, text});
        drainEvents();
    }
};

// The start button is pressed only with everything a run needs, and the first
// missing field is named; Enter does nothing until then.
TEST_F(FormTest, StartOnlyWithACompleteFormAndTheFirstMissingFieldNamed)
{
    // Each row but the complete ones has one thing wrong, apart from the first, where everything
    // is missing and the archive must be the field named. A server of a single space counts as
    // missing, and ports 0 and 65536 sit just outside the accepted range.
    struct Case {
        const char* name;
        const char* archive;
        const char* server;
        const char* port;
        const char* user;
        const char* password;
        AuthMode mode;
        // Compared as a beginning, so a row may give just the first words, as the "Le port doit
        // être" rows do.
        const char* hint; // empty: start enabled
    } cases[] = {
        {"nothing", "", "", "", "", "", AuthModePlain, "Choisissez l'archive restaurée."},
        {"no server", "/a.tar.gz", " ", "993", "zoe", "pw", AuthModePlain, "Indiquez le serveur IMAP"},
        {"letters in the port", "/a.tar.gz", "imap.example.org", "99x", "zoe", "pw", AuthModePlain,
         "Le port doit être un nombre de 1 à 65535"},
        {"port zero", "/a.tar.gz", "imap.example.org", "0", "zoe", "pw", AuthModePlain, "Le port doit être"},
        {"port too large", "/a.tar.gz", "imap.example.org", "65536", "zoe", "pw", AuthModePlain, "Le port doit être"},
        {"no user", "/a.tar.gz", "imap.example.org", "993", "", "pw", AuthModePlain, "Indiquez le nom d'utilisateur."},
        {"no password", "/a.tar.gz", "imap.example.org", "993", "zoe", "", AuthModePlain, "Indiquez le mot de passe."},
        {"Gmail not signed in", "/a.tar.gz", "imap.gmail.com", "993", "zoe", "", AuthModeGmail,
         "Connectez-vous avec le bouton « Compte Gmail »."},
        {"complete, empty port stands for 993", "/a.tar.gz", "imap.example.org", "", "zoe", "pw", AuthModePlain, ""},
        {"complete, highest port", "/a.tar.gz", "imap.example.org", "65535", "zoe", "pw", AuthModePlain, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the fields are filled, because the same empty password gives a different hint
        // in each mode: type one for a plain account, use the button for Gmail.
        importSettings().authMode = c.mode;
        auto& m = buildEmpty();
        // An empty archive means that none was ever chosen, so setArchive is not called at all.
        if (*c.archive) m.setArchive(QString::fromUtf8(c.archive));
        m.inputServerAddress->setText(QString::fromUtf8(c.server));
        m.inputServerPort->setText(QString::fromUtf8(c.port));
        m.inputUsername->setText(QString::fromUtf8(c.user));
        m.inputPassword->setText(QString::fromUtf8(c.password));
        // One flag drives three checks: the button is enabled, the hint is empty, and Enter starts
        // exactly one run. A row with a hint expects the opposite of each.
        const bool complete = !*c.hint;
        EXPECT_EQ(m.buttonImport->isEnabled(), complete);
        if (complete)
            EXPECT_TRUE(m.labelFormHint->text().isEmpty()) << m.labelFormHint->text().toStdString();
        else
            EXPECT_TRUE(m.labelFormHint->text().startsWith(QString::fromUtf8(c.hint)))
                << m.labelFormHint->text().toStdString();
        EXPECT_TRUE(m.labelFormHint->isVisible()) << "its line kept: the form does not shift as it comes and goes";
        // Enter in a text field is a second way to start, so it is tried besides looking at the
        // button: it must obey the same check.
        QTest::keyClick(m.inputUsername, Qt::Key_Return);
        EXPECT_EQ(runs().size(), complete ? 1u : 0u);
        // Emptied so that the next row counts its runs from zero again.
        runs().clear();
        m_window.reset();
        // The mode lives in the settings, not in the window, so destroying the window does not
        // undo the Gmail row.
        importSettings().authMode = AuthModePlain;
    }
}

TEST_F(FormTest, InputsAndAccountButtonsAreLockedFromTheStartToTheResults)
{
    auto& m = buildScripted();
    // Start and cancel are left out on purpose: they change at other moments than the inputs and
    // are checked one by one below.
    std::vector<QWidget*> inputs = {m.buttonSelect,  m.inputServerAddress, m.inputServerPort, m.inputUsername,
                                    m.inputPassword, m.buttonReveal,       m.inputImapVirtroot, m.buttonPlain,
                                    m.buttonGmail,   m.buttonOutlook,      m.checkKeepDates,  m.checkIncludeDeleted,
                                    m.checkCopyPerLabel};
    for (QWidget* w : inputs) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    m.buttonImport->click();
    ASSERT_EQ(runs().size(), 1u);
    for (QWidget* w : inputs) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_FALSE(m.buttonImport->isEnabled());
    EXPECT_TRUE(m.buttonCancel->isEnabled());
    // A cancel keeps them locked: the run is still finishing its message.
    cancelRun(m.buttonCancel);
    // The cancel reaches the run through its token. No report has come back yet, so the window
    // must still treat the run as going on.
    EXPECT_TRUE(runs().back().token->fired());
    for (QWidget* w : inputs) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();

    // The results show what the run was started with: still locked.
    play(ReportKind::Cancelled, "Import cancelled: 3 mails imported");
    // The final report, here of the Cancelled kind, is what switches the page. The cancel click
    // alone did not end the run.
    EXPECT_EQ(m.pages->currentWidget(), m.resultsPage);
    for (QWidget* w : inputs) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Start is available again on the results page although the inputs are not: a run can be
    // repeated with the same values, while changing them takes the new import button.
    EXPECT_TRUE(m.buttonImport->isEnabled());
    EXPECT_FALSE(m.buttonCancel->isEnabled());
    EXPECT_EQ(m.labelProgress->text(), "Import cancelled: 3 mails imported");
    m.buttonNewImport->click();
    EXPECT_EQ(m.pages->currentWidget(), m.formPage);
    for (QWidget* w : inputs) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(m.buttonPlain->isChecked());

    // The next input makes that status a thing of the past.
    m.inputImapVirtroot->setText("Archives 2024");
    // Typing in one field clears both the status and the log line, since they describe a run made
    // with other values.
    EXPECT_TRUE(m.labelProgress->text().isEmpty());
    EXPECT_TRUE(m.labelLog->text().isEmpty());
}

// Here the form changes through setArchive, without the new import button being pressed first; the
// old status must go all the same. The tool tip holds the whole path, whatever part of it the
// label has room for.
TEST_F(FormTest, StatusOfTheRunStaysWhileItGoesOnAndGoesWithAnewArchive)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    play(ReportKind::Finished, "Finished importing: 3 imported, 0 refused");
    EXPECT_FALSE(m.labelProgress->text().isEmpty());
    m.setArchive("/tmp/autre.tar.gz");
    EXPECT_TRUE(m.labelProgress->text().isEmpty());
    EXPECT_EQ(m.labelPath->toolTip(), "/tmp/autre.tar.gz");
}

// Escape asks before it stops a run; without a run it asks nothing.
TEST_F(FormTest, EscapeCancelsARunAfterAsking)
{
    // The answers are the object names of the question's buttons, so the lookup does not depend on
    // their wording.
    struct Case {
        const char* answer;
        bool cancels;
    } cases[] = {{"stopNo", false}, {"stopYes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto& m = buildScripted();
        m.buttonImport->click();
        QString question;
        // Queued before the key press because the question may hold up the key press until it is
        // answered; the timer then fires while the box is open and clicks for the user. Queued
        // afterwards, it could come too late.
        QTimer::singleShot(0, [&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(top);
                // Other top-level widgets may exist, among them hidden ones, so the box is picked
                // by type, name and visibility.
                if (!box || box->objectName() != "stopQuestion" || !box->isVisible()) continue;
                question = box->text();
                box->findChild<QPushButton*>(c.answer)->click();
            }
        });
        QTest::keyClick(m.window, Qt::Key_Escape);
        drainEvents();
        // Also proves that the box appeared: had the timer found none, the text would still be
        // empty and the "stopNo" row could otherwise pass without any question.
        EXPECT_EQ(question, QString::fromUtf8("Arrêter l'importation en cours ?"));
        EXPECT_EQ(runs().back().token->fired(), c.cancels);
        // After "no" the bar goes on moving and the token is untouched; after "yes" both change
        // together.
        EXPECT_EQ(barRunning(m.barProgress), !c.cancels);
        m_window.reset();
    }
    // The last part starts no run. The timer now looks for any message box, whatever its name, and
    // rejects it so that an unexpected one fails the test instead of blocking it.
    auto& m = buildScripted();
    bool asked = false;
    QTimer::singleShot(0, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                asked = true;
                box->reject();
            }
    });
    QTest::keyClick(m.window, Qt::Key_Escape);
    drainEvents();
    EXPECT_FALSE(asked);
    // No run was launched, so the token is read from the window's own import object rather than
    // from the list of runs.
    EXPECT_FALSE(m.import->token->fired());
}

// Each failure a person meets gets a dialog saying in French what happened and
// what to do; the English text is one click away under "Détails".
TEST_F(FormTest, ErrorsAreWordedInFrenchWithTheTechnicalTextUnderDetails)
{
    // The advice depends on the text and on the server together: the same [AUTHENTICATIONFAILED]
    // gives general advice for mail.example.org but points to an app password for imap.gmail.com.
    // The last row is the fallback for a text that matches nothing known.
    struct Case {
        const char* text;
        const char* server;
        const char* what;
        const char* todo;
    } cases[] = {
        {"Error encountered while connecting: [AUTHENTICATIONFAILED] Authentication failed.", "mail.example.org",
         "Le serveur a refusé le nom d'utilisateur ou le mot de passe.", "Vérifiez le nom d'utilisateur"},
        {"Error encountered while connecting: [AUTHENTICATIONFAILED] Invalid credentials (Failure)", "imap.gmail.com",
         "Gmail a refusé", "mot de passe d'application"},
        {"Error encountered while connecting: [ALERT] Application-specific password required: "
         "https://support.google.com/accounts/answer/185833 (Failure)",
         "imap.gmail.com", "Gmail demande un mot de passe d'application", "« Compte Gmail »"},
        {"Error encountered while connecting: NO LOGIN failed. Basic authentication is disabled",
         "outlook.office365.com", "Outlook n'accepte plus", "« Compte Outlook »"},
        {"Error encountered while connecting: dial tcp imap.exemple.invalid:993: lookup imap.exemple.invalid: Host "
         "not found (authoritative)",
         "imap.exemple.invalid", "Le serveur « imap.exemple.invalid » est introuvable.", "Vérifiez le nom du serveur"},
        {"Error encountered while connecting: dial tcp 127.0.0.1:994: connect: Connection refused", "127.0.0.1",
         "Le serveur a refusé la connexion sur ce port.", "993"},
        {"Error encountered while connecting: tls: handshake failed: wrong version number", "127.0.0.1",
         "Ce port ne propose pas de connexion chiffrée (TLS).", "993"},
        {"Error encountered while connecting: tls: failed to verify certificate: self-signed certificate",
         "mail.example.org", "Le certificat du serveur n'est pas reconnu comme fiable.", "rien n'a été envoyé"},
        {"Error encountered while decompressing: gzip: invalid header", "x", "Ce fichier n'est pas une archive .tar.gz.",
         ".tgz"},
        {"Error encountered while decompressing: gzip: unexpected end of file", "x", "L'archive est endommagée",
         "restaurez-la à nouveau"},
        {"Import stopped: NO [OVERQUOTA] Account exceeded command or bandwidth limits. (Failure): 299 imported",
         "imap.gmail.com", "La limite quotidienne d'envoi du serveur est atteinte.", "demain"},
        {"Error encountered while importing: something no one has seen", "x", "L'importation a rencontré une erreur.",
         "« Détails »"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto& m = buildScripted();
        // Entered before the start, since the inputs are locked from then on.
        m.inputServerAddress->setText(QString::fromUtf8(c.server));
        m.buttonImport->click();
        play(ReportKind::Failed, c.text);
        ASSERT_EQ(openErrorDialogs(m.window).size(), 1u);
        QWidget* d = topDialog(m.window);
        auto* advice = d->findChild<QLabel*>("errorAdvice");
        ASSERT_NE(advice, nullptr);
        // The advice label holds HTML; as plain text, tags or escaped characters cannot get in the
        // way of the comparison.
        const QString shown = QTextDocumentFragment::fromHtml(advice->text()).toPlainText();
        EXPECT_TRUE(shown.contains(QString::fromUtf8(c.what))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QString::fromUtf8(c.todo))) << shown.toStdString();
        // The status line keeps the run's own English text.
        EXPECT_EQ(m.labelProgress->text(), QString::fromUtf8(c.text));
        // The details open as a second dialog over the first, so the count goes from one to two
        // and topDialog now returns the new one.
        findByText(d, QString::fromUtf8("Détails"))->click();
        drainEvents();
        ASSERT_EQ(openErrorDialogs(m.window).size(), 2u);
        EXPECT_EQ(topDialog(m.window)->findChild<QLabel*>("errorMessage")->text(), QString::fromUtf8(c.text));
        // Destroying the window between rows keeps the count of open dialogs at one for the next
        // row.
        m_window.reset();
        drainEvents();
    }
}

// Builds a refused message with a fixed recipient, subject and date, so a test gives just what it
// is about. The sender is passed as the raw header, still encoded where the case needs it. The
// result is const: a test that wants another subject has to copy it first.
std::shared_ptr<const RefusedMessage> refused(std::string from, std::string reason, std::string bytes)
{
    auto m = std::make_shared<RefusedMessage>();
    m->from = std::move(from);
    m->to = "zoe@example.org";
    m->subject = "Devis signé";
    m->date = "05 Mar 2015 09:07";
    m->reason = std::move(reason);
    m->bytes = std::move(bytes);
    return m;
}

// Refused messages name their sender as a person writes it, the reason in
// French with the server's own words under it; the archive's own problems are
// listed apart from the server's refusals.
TEST_F(FormTest, RefusedMessagesReadAsAPersonWritesThem)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    auto send = [&](std::shared_ptr<const RefusedMessage> message) {
        // The text is built from the reason before the pointer is moved into the report on the
        // next line; the other way round, message would be null here.
        Report r(ReportKind::MessageRefused, "Error encountered while processing mails: " + message->reason);
        r.message = std::move(message);
        runs().back().cb(r);
    };
    // The sender is a quoted-printable encoded word: the bytes C3 89 are "É" in UTF-8, so the list
    // must show "Élodie Martin". The reason wraps the server's answer in the program's own words
    // and timings, which must be stripped.
    send(refused("=?utf-8?q?=C3=89lodie_Martin?= <elodie@example.org>",
                 "Failed to execute operation: imap: cannot send literal: the server answered NO [LIMIT] Mail size is "
                 "larger than the maximum size allowed by server configuration (0.001 + 0.000 secs).",
                 "Subject: x\r\n\r\nbody\r\n"));
    send(refused("Bob <bob@example.org>",
                 "Failed to execute operation: the server answered NO [OVERQUOTA] Quota exceeded (mailbox for user is "
                 "full)",
                 "Subject: y\r\n\r\nbody\r\n"));
    // Worded like a server's refusal, but the message has no bytes at all, so it belongs with the
    // archive's problems.
    send(refused("Carol <carol@example.org>", "Failed to execute operation: NO Can't save a zero byte message", ""));
    // A plain error without a message also goes to the archive's list. That makes four reports in
    // all, two for each list.
    runs().back().cb(Report{ReportKind::Error, "Error encountered while processing mbox: read /tmp/w/Inbox: "
                                               "Input/output error"});
    drainEvents();
    // All four reports share one dialog; a dialog for each would bury the user when many messages
    // are refused.
    ASSERT_EQ(openErrorDialogs(m.window).size(), 1u);
    QWidget* d = topDialog(m.window);
    auto* server = d->findChild<QListWidget*>("refusedList");
    auto* archive = d->findChild<QListWidget*>("archiveList");
    ASSERT_TRUE(server && archive);
    ASSERT_EQ(server->count(), 2);
    ASSERT_EQ(archive->count(), 2);
    EXPECT_EQ(d->findChild<QLabel*>("refusedTitle")->text(), "2 messages refusés par le serveur");
    EXPECT_EQ(d->findChild<QLabel*>("archiveTitle")->text(), QString::fromUtf8("2 problèmes dans l'archive"));

    const QString first = server->item(0)->text();
    // The items keep the order in which the reports came, so item 0 is the first message sent.
    EXPECT_TRUE(first.contains(QString::fromUtf8("De : Élodie Martin <elodie@example.org>"))) << first.toStdString();
    EXPECT_TRUE(first.contains("Raison : Trop grand pour le serveur")) << first.toStdString();
    EXPECT_TRUE(first.contains("NO [LIMIT] Mail size is larger than the maximum size allowed by server configuration"))
        << first.toStdString();
    for (const char* noise : {"Failed to execute operation", "cannot send literal", "secs)"})
        EXPECT_FALSE(first.contains(noise)) << noise;
    EXPECT_TRUE(server->item(1)->text().contains(QString::fromUtf8("Raison : Boîte aux lettres pleine")));
    EXPECT_TRUE(archive->item(0)->text().contains("Message vide dans l'archive")) << archive->item(0)->text().toStdString();
    EXPECT_TRUE(archive->item(1)->text().contains("Input/output error"));
    // Two of the problems are real messages refused by the server, so there is something to save.
    EXPECT_TRUE(d->findChild<QPushButton*>("refusedSave")->isEnabled());
}

TEST_F(FormTest, OnlyArchiveProblemsLeaveNothingToSave)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    play(ReportKind::Error, "Error encountered while processing mbox: read /tmp/w/Inbox: Input/output error");
    ASSERT_EQ(openErrorDialogs(m.window).size(), 1u);
    QWidget* d = topDialog(m.window);
    EXPECT_FALSE(d->findChild<QPushButton*>("refusedSave")->isEnabled());
    // isVisibleTo asks whether the list would show if the dialog did, so the result does not hang
    // on the dialog's own state.
    EXPECT_FALSE(d->findChild<QListWidget*>("refusedList")->isVisibleTo(d));
    EXPECT_TRUE(d->findChild<QListWidget*>("archiveList")->isVisibleTo(d));
}

// Each run has its log file; the window names it at the end. The password and
// the refused messages' senders and subjects never reach it.
TEST_F(FormTest, EachRunWritesItsLogAndNamesItAtTheEnd)
{
    auto& m = buildScripted();
    // Changed before the start, so that this is the password the run's log has to hide.
    m.inputPassword->setText("hunter2-Zoé");
    m.buttonImport->click();
    ASSERT_EQ(runs().size(), 1u);
    // Goes through the ordinary logger and not through a report, while the run is under way. It
    // must land in the run's file too, with the password replaced by three asterisks.
    logError("the server said: hunter2-Zoé is not right");
    play(ReportKind::Progress, "Successfully connected to IMAP server");
    Report r(ReportKind::MessageRefused, "Error encountered while processing mails: NO [LIMIT] too large");
    // Copied out of the const message so that the subject can be changed. "Rendez-vous" then
    // stands in both the subject and the raw bytes, and neither may reach the log.
    auto message = std::make_shared<RefusedMessage>(
        *refused("Alice <alice@example.org>", "NO [LIMIT] too large", "Subject: Rendez-vous\r\n\r\n"));
    message->subject = "Rendez-vous chez le notaire";
    r.message = message;
    runs().back().cb(r);
    Report last(ReportKind::Finished, "Finished importing: 41 imported, 1 refused");
    last.imported = 41;
    last.refused = 1;
    runs().back().cb(last);
    drainEvents();

    const QString shown = m.labelLog->text();
    ASSERT_TRUE(shown.startsWith(QString::fromUtf8("Journal de l'importation : "))) << shown.toStdString();
    // Cuts after the first " : ", which is three characters long, so a path that contains the same
    // sequence stays whole.
    const QString path = shown.mid(shown.indexOf(QStringLiteral(" : ")) + 3);
    // The label shows the path with the system's separators while the folder uses forward slashes,
    // so the path is converted before comparing.
    EXPECT_TRUE(QDir::fromNativeSeparators(path).startsWith(runLogFolder())) << path.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QString log = QString::fromUtf8(file.readAll());
    // The last entry stops in the middle of the parenthesis: the test fixes where the figures
    // start, not all that follows.
    for (const char* line : {"progress: Successfully connected to IMAP server",
                             "refused: Error encountered while processing mails: NO [LIMIT] too large",
                             "finished: Finished importing: 41 imported, 1 refused (imported 41"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(line))) << line << "\n" << log.toStdString();
    EXPECT_TRUE(log.contains("the server said: *** is not right")) << log.toStdString();
    // Parts of the secrets are searched, not whole values, so that a password or subject masked in
    // part would still be found.
    for (const char* secret : {"hunter2", "notaire", "Rendez-vous", "alice@example.org"})
        EXPECT_FALSE(log.contains(QString::fromUtf8(secret))) << secret;

    // The next run has a file of its own.
    m.buttonImport->click();
    play(ReportKind::Finished, "Finished importing: 0 imported, 0 refused");
    EXPECT_NE(m.labelLog->text(), shown);
}

// The figures in French while the run goes, then the report as a text file:
// what the run was started with, each mailbox's figures, the files left out,
// the log; never the password.
TEST_F(FormTest, FiguresDuringTheRunAndTheReportAtItsEnd)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    Report created(ReportKind::Progress, "Created \"Archives/Inbox\" mailbox");
    created.mailbox = "Archives/Inbox";
    runs().back().cb(created);
    // This report names no mailbox. The line below must still show "Archives/Inbox", remembered
    // from the report before it.
    Report stored(ReportKind::MessageStored, "Processed total of 1233 mails");
    stored.imported = 1233;
    stored.skipped = 12;
    runs().back().cb(stored);
    drainEvents();
    const QString line = m.labelFigures->text();
    // The thousands are split by a narrow no-break space (U+202F); an ordinary space would not
    // match.
    EXPECT_TRUE(line.contains(QString::fromUtf8("1\u202f233 messages importés"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QString::fromUtf8("12 déjà présents"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QString::fromUtf8("dossier « Archives/Inbox »"))) << line.toStdString();
    EXPECT_EQ(m.labelProgress->text(), "Processed total of 1233 mails") << "the English text beneath";
    EXPECT_LT(m.labelProgress->font().pointSizeF(), m.labelFigures->font().pointSizeF());
    // Both positions are mapped into the window's coordinates, since y() alone is relative to each
    // label's parent.
    EXPECT_LT(m.labelFigures->mapTo(m.window, QPoint()).y(), m.labelProgress->mapTo(m.window, QPoint()).y());

    // Another archive chosen meanwhile (the chooser is locked; a program's
    // hand is not) does not change what the report names.
    importSettings().path.set("/tmp/autre.tar.gz");
    Report last(ReportKind::Finished, "Finished importing: 1234 imported, 2 refused");
    last.imported = 1234;
    last.skipped = 12;
    last.refused = 2;
    auto account = std::make_shared<RunSummary>();
    // The first row's figures are, in order: 1000 imported, 12 skipped, 2 refused, 3 deleted, then
    // two zeros. The 40 in the last place of the second row comes out as "non essayés 40". The
    // imported figures add up to the report's total: 1000 + 234 = 1234.
    account->mailboxes = {{{1000, 12, 2, 3, 0, 0}, "Archives/Inbox"}, {{234, 0, 0, 0, 0, 40}, "Archives/Inbox/Travail"}};
    account->passedOver = {"Notes/readme.txt"};
    last.summary = account;
    runs().back().cb(last);
    drainEvents();
    EXPECT_TRUE(m.labelFigures->text().isEmpty()) << "the results page tells the end";

    // The process number in the name keeps test programs running at the same time from using one
    // file. Any leftover is removed first, so a file found later was written by this test.
    const QString file = QDir::temp().filePath(QStringLiteral("yantu-report-%1.txt").arg(QCoreApplication::applicationPid()));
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
    // Closed before it is removed, because Windows does not delete a file that is open.
    saved.close();
    QFile::remove(file);
    for (const char* piece : {"Importation terminée, avec des remarques : 1\u202f234 messages importés",
                              "Archive : /tmp/sauvegarde.tar.gz",
                              "Archives/Inbox : importés 1\u202f000, déjà présents 12, refusés 2, non importés 0, "
                              "non essayés 0, supprimés dans la messagerie 3",
                              "Archives/Inbox/Travail : importés 234", "non essayés 40", "Notes/readme.txt",
                              "utilisateur ", "Journal de l'importation : "})
        EXPECT_TRUE(text.contains(QString::fromUtf8(piece))) << piece << "\n" << text.toStdString();
    // Means something just while the password is not empty, as every text contains the empty one.
    EXPECT_FALSE(text.contains(QString::fromStdString(importSettings().password.get()))) << "no password in it";
    EXPECT_TRUE(m.labelOutcomeDetails->text().contains(QStringLiteral("Rapport enregistré dans")));
}

// Once the messages are counted the bar fills with what is done of them (those
// already on the server and those left out count), and a wait the server
// imposes is counted down between reports instead of looking like a hang.
TEST_F(FormTest, TheBarFillsOnceCountedAndAServerWaitIsCountedDown)
{
    auto& m = buildScripted();
    m.buttonImport->click();
    // A copy, so it stays usable on its own for the whole test.
    const ProgressCallback cb = runs().back().cb;
    cb(Report{ReportKind::Progress, "Finished decompressing"});
    drainEvents();
    EXPECT_TRUE(barRunning(m.barProgress));
    // A maximum of 0 is how a QProgressBar is told to show movement without a figure.
    EXPECT_EQ(m.barProgress->maximum(), 0) << "not counted yet: the bar only moves";

    Report stored(ReportKind::MessageStored, "Processed total of 1000 mails");
    stored.total = 5000;
    stored.imported = 1000;
    stored.skipped = 200;
    stored.deleted = 34;
    stored.mailbox = "Archives/Inbox";
    cb(stored);
    drainEvents();
    EXPECT_TRUE(barRunning(m.barProgress));
    EXPECT_GT(m.barProgress->maximum(), 0);
    // Done is 1000 imported + 200 skipped + 34 deleted = 1234 of 5000, which is 24.68 %. Taken in
    // thousandths the integer division gives 246, whatever maximum the bar uses inside; its text
    // cuts the percentage down to 24.
    EXPECT_EQ(m.barProgress->value() * 1000 / m.barProgress->maximum(), 246);
    EXPECT_TRUE(m.barProgress->isTextVisible());
    EXPECT_EQ(m.barProgress->text(), QString::fromUtf8("1\u202f234 / 5\u202f000 messages (24\u202f%)"));
    EXPECT_TRUE(m.labelFigures->text().contains(QString::fromUtf8("dossier « Archives/Inbox »")))
        << m.labelFigures->text().toStdString();

    // Copied from the last report so that the total and the counts stay in it; a wait must not
    // empty the bar.
    Report waiting = stored;
    waiting.kind = ReportKind::Progress;
    waiting.text = "The server is busy (Failed to execute operation: [UNAVAILABLE] Try again later): next try in 3s";
    waiting.wait = std::chrono::seconds(3);
    cb(waiting);
    drainEvents();
    EXPECT_EQ(m.labelProgress->text().toStdString(), waiting.text);
    EXPECT_TRUE(m.labelFigures->text().contains(QString::fromUtf8("nouvel essai dans 3 s")))
        << m.labelFigures->text().toStdString();
    // No report comes during the wait: the window counts down on its own.
    EXPECT_TRUE(waitUntil([&] { return m.labelFigures->text().contains(QString::fromUtf8("nouvel essai dans 2 s")); },
                          2500))
        << m.labelFigures->text().toStdString();
    // The countdown changes the line of figures and leaves the bar where it was.
    EXPECT_EQ(m.barProgress->text(), QString::fromUtf8("1\u202f234 / 5\u202f000 messages (24\u202f%)"));

    // The next report ends the wait.
    stored.imported = 1001;
    // This report sets no wait, and that is what takes the countdown away.
    stored.text = "Processed total of 1001 mails";
    cb(stored);
    drainEvents();
    EXPECT_FALSE(m.labelFigures->text().contains(QString::fromUtf8("essai"))) << m.labelFigures->text().toStdString();

    // 4766 + 200 + 34 = 5000: with the skipped and deleted messages counted, nothing is left and
    // the bar is full.
    Report last(ReportKind::Finished, "Finished importing: 4766 imported, 0 refused, 200 skipped, 34 deleted left out");
    last.total = 5000;
    last.imported = 4766;
    last.skipped = 200;
    last.deleted = 34;
    cb(last);
    drainEvents();
    EXPECT_FALSE(barRunning(m.barProgress));
    EXPECT_EQ(m.barProgress->value(), m.barProgress->maximum()) << "full after a complete run";
    EXPECT_EQ(m.barProgress->text(), QString::fromUtf8("5\u202f000 / 5\u202f000 messages (100\u202f%)"));
}

// The time left, from the pace since the count, once a few seconds tell it.
TEST(RunFiguresTest, TimeLeftFromThePaceSinceTheCount)
{
    using namespace std::chrono;
    // Times are handed in as arguments, so the test needs no sleeping and any starting point will
    // do.
    const RunFigures::Clock::time_point t0{};
    // In the first row 1000 messages in 60 s leave 4000, hence 4 minutes. With 100 of 10000 done,
    // 9900 are left at 100 a minute: 99 minutes, or 1 h 39. In the last row just the 50 done since
    // the count make the pace, so the 50 left take one more minute; counting the earlier 1000
    // would give a few seconds.
    struct Case {
        std::int64_t doneAtCount, done, total;
        seconds after;
        const char* expected; // nullptr: no estimate yet
    } cases[] = {
        {0, 1000, 5000, seconds(60), "environ 4 min restantes"},
        {0, 1000, 5000, seconds(2), nullptr},
        {300, 300, 5000, seconds(60), nullptr}, // nothing done since the count: no pace yet
        {0, 2, 3, seconds(10), "moins d'une minute restante"},
        {0, 100, 10000, seconds(60), "environ 1 h 39 min restantes"},
        {1000, 1050, 1100, seconds(60), "environ 1 min restante"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
        RunFigures figures(t0);
        Report counted(ReportKind::Progress, "Successfully connected to IMAP server");
        counted.total = c.total;
        // What was done at the count is entered as skipped messages, and the first report with a
        // total fixes the starting point of the pace.
        counted.skipped = c.doneAtCount;
        figures.add(counted, t0);
        Report later(ReportKind::MessageStored, "Processed total of mails");
        later.total = c.total;
        later.skipped = c.doneAtCount;
        // The rest is entered as imported, so that skipped and imported together make c.done.
        later.imported = c.done - c.doneAtCount;
        figures.add(later, t0 + c.after);
        const QString line = figures.progressLine(t0 + c.after);
        if (c.expected)
            EXPECT_TRUE(line.endsWith(QString::fromUtf8(c.expected))) << line.toStdString();
        else
            EXPECT_FALSE(line.contains(QString::fromUtf8("restante"))) << line.toStdString();
    }
}

// At 200 % on a 1366 x 768 screen the window has 683 x 384 points, less the
// task bar and its title bar: the start button stays in view, a long path or
// status never widens the window, and Tab starts at the archive.
TEST_F(FormTest, UsableOnASmallScreenAndByKeyboard)
{
    auto& m = buildScripted();
    // 40 points are taken off for the task bar and 30 for the title bar, which leaves 683 x 314.
    const QSize small(683, 384 - 40 - 30);
    EXPECT_LE(m.window->minimumSizeHint().width(), small.width());
    EXPECT_LE(m.window->minimumSizeHint().height(), small.height());
    // Measured before the long texts go in; afterwards it must be exactly the same, not merely
    // small enough.
    const int widthBefore = m.window->minimumSizeHint().width();
    m.setArchive("/home/zoe/Documents/" + QString(300, QChar(u'x')) + "/sauvegarde.tar.gz");
    m.labelProgress->setText("Error encountered while decompressing: open /home/zoe/" + QString(40, QChar(u'y')) +
                             " and a long English sentence that goes on well past the width of any laptop screen");
    EXPECT_EQ(m.window->minimumSizeHint().width(), widthBefore);
    m.window->resize(small);
    drainEvents();
    const QRect window = m.window->rect();
    // Each widget's rectangle is moved into window coordinates and must lie wholly inside, so a
    // button cut off at the edge fails too.
    for (QWidget* w : std::initializer_list<QWidget*>{m.buttonImport, m.buttonCancel, m.labelProgress})
        EXPECT_TRUE(window.contains(QRect(w->mapTo(m.window, QPoint(0, 0)), w->size()))) << w->objectName().toStdString();
    EXPECT_TRUE(m.buttonImport->isVisible());
    EXPECT_TRUE(m.labelPath->toolTip().endsWith("/sauvegarde.tar.gz"));
    // The cast relies on labelPath really being an ElidedLabel. What is drawn is shorter than the
    // full text but keeps its end, since the file name tells archives apart better than the
    // folders before it.
    EXPECT_LT(static_cast<ElidedLabel*>(m.labelPath)->shownText().size(), m.labelPath->text().size());
    EXPECT_TRUE(static_cast<ElidedLabel*>(m.labelPath)->shownText().endsWith("sauvegarde.tar.gz"));

    // Tab order: the archive first, the eye reachable, then on to the start button.
    QApplication::setActiveWindow(m.window);
    // Keyboard focus goes to the active window, and activation may take a moment, so the test
    // waits for it before the first Tab.
    ASSERT_TRUE(QTest::qWaitForWindowActive(m.window));
    // Focus starts on the window itself, so the first Tab has to land on the first control.
    m.window->setFocus();
    QTest::keyClick(m.window, Qt::Key_Tab);
    // The expected order is written out in full: a control added to the form has to be put in its
    // place here too.
    QWidget* expected[] = {m.buttonSelect,       m.buttonPlain,     m.buttonGmail,   m.buttonOutlook,
                           m.inputServerAddress, m.inputServerPort, m.inputUsername, m.inputPassword,
                           m.buttonReveal,       m.inputImapVirtroot, m.checkKeepDates, m.checkIncludeDeleted,
                           m.checkCopyPerLabel,  m.buttonImport};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget(), expected[i])
            << i << ": " << QApplication::focusWidget()->objectName().toStdString();
        // Sent to whatever has the focus now, so after one mismatch the loop goes on from the real
        // position.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_TRUE(m.buttonReveal->focusPolicy() & Qt::TabFocus);
    m.buttonReveal->setFocus();
    // Space presses the focused button, so the password can be revealed without a mouse.
    QTest::keyClick(m.buttonReveal, Qt::Key_Space);
    EXPECT_EQ(m.inputPassword->echoMode(), QLineEdit::Normal);
}

} // namespace
} // namespace yantu::app::test
