#include "app/window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <thread>

#include "app/authmode.h"
#include "app/chooser.h"
#include "app/elidedlabel.h"
#include "app/formcheck.h"
#include "app/importcontrol.h"
#include "app/remembered.h"
#include "app/results.h"
#include "app/stopquestion.h"
#include "app/summary.h"
#include "app/widgets.h"
#include "core/oauth/http.h"
#include "core/oauth/listener.h"
#include "core/settings.h"

namespace yantu::app {

namespace {

// How long closing the window waits for a cancelled run to end. A cancelled run
// ends well within a second, unless an APPEND sent whole waits for its answer.
constexpr auto kCloseWait = std::chrono::seconds(10);

// Stops the sign-in listener and its threads. A request thread may be posting
// its result to this (event) thread and waiting for it, so events are processed
// while the listener shuts down.
void stopSignIn()
{
    oauth::abortHttpRequests();
    if (!oauth::listenerActive()) return;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        oauth::stopCallbackListener();
        stopped = true;
    });
    while (!stopped) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    stopper.join();
}

// Closing the window during a run asks first; on "stop and quit" the run is
// cancelled and awaited, the sign-in stopped, and the close goes on.
class CloseGuard final : public QObject {
public:
    CloseGuard(MainWindow& m) : QObject(m.window), m_window(m.window), m_control(m.import), m_question(m.stopQuestion)
    {
        m_window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window || event->type() != QEvent::Close) return false;
        if (!m_control->importationRunning) {
            stopSignIn();
            return false;
        }
        if (!m_question->ask(StopQuestion::Then::Quit)) {
            event->ignore();
            return true;
        }
        m_control->token->fire();
        stopSignIn();
        (void)waitForImportRuns(kCloseWait);
        return false;
    }

private:
    QWidget* m_window;
    std::shared_ptr<ImportControl> m_control;
    StopQuestion* m_question;
};

// Escape during a run asks, as "Annuler" does.
class EscapeCancels final : public QObject {
public:
    EscapeCancels(QWidget* window, std::shared_ptr<ImportControl> control, QPushButton* cancel)
        : QObject(window), m_window(window), m_control(std::move(control)), m_cancel(cancel)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window || event->type() != QEvent::KeyPress) return false;
        if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape || !m_control->importationRunning) return false;
        m_cancel->click();
        return true;
    }

private:
    QWidget* m_window;
    std::shared_ptr<ImportControl> m_control;
    QPushButton* m_cancel;
};

// What a run starts with is what the next start shows; never the password.
void rememberRun(const MainWindow& m, const ImportSettings& s)
{
    RememberedForm form = loadRememberedForm();
    form.server = QString::fromStdString(s.serverAddress.get());
    form.port = QString::fromStdString(s.serverPort.get());
    form.username = QString::fromStdString(s.username.get());
    form.folder = QString::fromStdString(s.imapVirtroot.get());
    form.keepDates = m.checkKeepDates->isChecked();
    form.includeDeleted = m.checkIncludeDeleted->isChecked();
    form.copyPerLabel = m.checkCopyPerLabel->isChecked();
    const QString archive = QString::fromStdString(s.path.get());
    if (!archive.isEmpty()) form.archiveFolder = QDir::toNativeSeparators(QFileInfo(archive).absolutePath());
    saveRememberedForm(form);
}

// No import folder puts the archive's folders among the account's own: its
// Inbox in the live inbox. Asked in so many words, "choose a folder" first.
bool confirmTopLevel(QWidget* window)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("yantu-import"),
                    QString::fromUtf8("Importer sans dossier d'importation, parmi le courrier actuel ?"),
                    QMessageBox::NoButton, window);
    box.setObjectName("topLevelQuestion");
    box.setInformativeText(QString::fromUtf8(
        "Les dossiers de l'archive iront directement dans ceux du compte : les anciens messages de sa boîte de "
        "réception (Inbox) se mêleront à ceux de la boîte de réception actuelle, ses messages envoyés (Sent) à ceux "
        "des messages envoyés actuels. Les séparer ensuite se fait à la main, message par message.\n\n"
        "Un dossier d'importation (par exemple « Archives importées ») les garde à part."));
    QPushButton* yes = box.addButton(QString::fromUtf8("Importer parmi le courrier actuel"), QMessageBox::AcceptRole);
    QPushButton* no = box.addButton(QString::fromUtf8("Choisir un dossier"), QMessageBox::RejectRole);
    yes->setObjectName("topLevelYes");
    no->setObjectName("topLevelNo");
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void onClick(QPushButton* b, std::function<void()> handler)
{
    QObject::connect(b, &QPushButton::clicked, b, [handler = std::move(handler)] { handler(); });
}

// Asks for all its content's height: the window opens showing every field,
// and only a screen too short for it (fitToScreen) makes it scroll.
class FormScroll final : public QScrollArea {
public:
    QSize sizeHint() const override
    {
        if (!widget()) return QScrollArea::sizeHint();
        const int frame = 2 * frameWidth();
        const QSize content = widget()->sizeHint();
        // Wrapped help text is taller at the content's own width than its hint says.
        // The area never makes its content shorter than that content's minimum.
        int height = std::max(content.height(), widget()->minimumSizeHint().height());
        if (widget()->hasHeightForWidth()) height = std::max(height, widget()->heightForWidth(content.width()));
        return {content.width() + frame + verticalScrollBar()->sizeHint().width(), height + frame};
    }
};

// The stack of the form and the results asks for the page in view only, so the
// window is not as tall as the form while it shows the results.
class Pages final : public QStackedWidget {
public:
    QSize sizeHint() const override
    {
        const QWidget* page = currentWidget();
        return page ? page->sizeHint().expandedTo(page->minimumSize()) : QStackedWidget::sizeHint();
    }
    QSize minimumSizeHint() const override
    {
        const QWidget* page = currentWidget();
        return page ? page->minimumSizeHint().expandedTo(page->minimumSize()) : QStackedWidget::minimumSizeHint();
    }
};

// 1. The logo, at its own pixel size.
QWidget* buildLogo(MainWindow& m)
{
    m.logo = new QLabel;
    m.logo->setObjectName("logo");
    const QPixmap logo(QStringLiteral(":/logo.png"));
    m.logo->setPixmap(logo);
    m.logo->setMinimumSize(logo.size());
    m.logo->setAlignment(Qt::AlignCenter);
    m.logo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return m.logo;
}

// 2. The archive: the first step.
QWidget* buildArchive(MainWindow& m)
{
    QVBoxLayout* box = nullptr;
    QWidget* selector = block("selector", box);
    auto* row = new QHBoxLayout;
    m.buttonSelect = button("buttonSelect", kChooserTitle, themeIcon("document-open", QStyle::SP_DialogOpenButton));
    auto* path = new ElidedLabel;
    path->setObjectName("labelPath");
    m.labelPath = path;
    row->addWidget(m.buttonSelect);
    row->addWidget(m.labelPath, 1);
    box->addLayout(row);
    return selector;
}

// 3. The account type, chosen before the fields it decides.
QWidget* buildAccountType(MainWindow& m)
{
    QVBoxLayout* box = nullptr;
    QWidget* auth = block("authButtons", box);
    box->addWidget(separator("separatorAuth"));
    m.buttonPlain = button("buttonPlain", "Compte IMAP traditionnel", themeIcon("dialog-password", QStyle::SP_DialogApplyButton));
    m.buttonGmail = button("buttonGmail", "Compte Gmail", themeIcon("user-identity", Drawn::Person));
    m.buttonOutlook = button("buttonOutlook", "Compte Outlook", themeIcon("user-identity", Drawn::Person));
    box->addWidget(fieldLabel("labelAccount", "Type de compte", m.buttonPlain));
    auto* row = new QHBoxLayout;
    for (QPushButton* b : {m.buttonPlain, m.buttonGmail, m.buttonOutlook}) {
        // The account in use shows pressed in, not greyed out.
        b->setCheckable(true);
        row->addWidget(b);
    }
    row->addStretch(1);
    box->addLayout(row);
    return auth;
}

// The password entry with its eye, a button of its own so that Tab reaches it.
QLayout* buildPassword(MainWindow& m)
{
    m.inputPassword = entry("inputPassword", "");
    m.inputPassword->setEchoMode(QLineEdit::Password);
    const QIcon masked = themeIcon("view-hidden", Drawn::EyeCrossed);
    const QIcon shown = themeIcon("view-visible", Drawn::Eye);
    auto* reveal = new QAction(masked, QStringLiteral("Afficher le mot de passe"), m.window);
    reveal->setObjectName("revealPassword");
    reveal->setCheckable(true);
    reveal->setToolTip(QStringLiteral("Afficher le mot de passe"));
    m.buttonReveal = new QToolButton;
    m.buttonReveal->setObjectName("buttonReveal");
    m.buttonReveal->setDefaultAction(reveal);
    m.buttonReveal->setFocusPolicy(Qt::StrongFocus);
    m.buttonReveal->setAutoRaise(true);
    QLineEdit* password = m.inputPassword;
    QObject::connect(reveal, &QAction::toggled, password, [password, reveal, masked, shown](bool show) {
        password->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setIcon(show ? shown : masked);
        const QString tip = show ? QStringLiteral("Masquer le mot de passe") : QStringLiteral("Afficher le mot de passe");
        reveal->setText(tip);
        reveal->setToolTip(tip);
    });
    auto* row = new QHBoxLayout;
    row->addWidget(m.inputPassword, 1);
    row->addWidget(m.buttonReveal);
    return row;
}

// What the archive keeps besides the messages (their dates, the mail deleted in
// the mail program but not yet compacted away) and how a Gmail export's labels
// become folders. Each remembered from one run to the next.
void addOptions(MainWindow& m, QVBoxLayout* box, const RememberedForm& remembered)
{
    auto choice = [box](const char* name, const char* text, std::atomic<bool>& setting, bool initially) {
        auto* check = new QCheckBox(QString::fromUtf8(text));
        check->setObjectName(name);
        check->setChecked(initially);
        setting = initially;
        QObject::connect(check, &QCheckBox::toggled, check, [&setting](bool on) { setting = on; });
        box->addWidget(check);
        return check;
    };
    auto& s = importSettings();
    m.checkKeepDates = choice("checkKeepDates", "Garder la date d'origine de chaque message", s.keepDates,
                              remembered.keepDates);
    m.checkIncludeDeleted = choice("checkIncludeDeleted", "Importer aussi les messages supprimés dans la messagerie",
                                   s.includeDeleted, remembered.includeDeleted);
    m.checkCopyPerLabel = choice("checkCopyPerLabel", "Gmail : une copie dans le dossier de chaque libellé",
                                 s.copyPerLabel, remembered.copyPerLabel);
}

// 4. The server, the account and the import folder, each under its label, then the options.
QWidget* buildForm(MainWindow& m, const RememberedForm& remembered)
{
    QVBoxLayout* box = nullptr;
    QWidget* form = block("form", box);
    box->addWidget(separator("separatorForm"));
    m.inputServerAddress = entry("inputServerAddress", "imap.exemple.fr");
    m.inputServerPort = entry("inputServerPort", defaultImapPort); // what an empty port stands for
    m.inputServerPort->setMaxLength(5);
    auto* serverGrid = new QGridLayout;
    serverGrid->addWidget(fieldLabel("labelServer", "Serveur IMAP", m.inputServerAddress), 0, 0);
    serverGrid->addWidget(fieldLabel("labelPort", "Port", m.inputServerPort), 0, 1);
    serverGrid->addWidget(m.inputServerAddress, 1, 0);
    serverGrid->addWidget(m.inputServerPort, 1, 1);
    serverGrid->setColumnStretch(0, 3);
    serverGrid->setColumnStretch(1, 1);
    box->addLayout(serverGrid);
    m.inputUsername = entry("inputUsername", "prenom.nom@exemple.fr");
    box->addWidget(fieldLabel("labelUsername", "Nom d'utilisateur", m.inputUsername));
    box->addWidget(m.inputUsername);
    QLayout* password = buildPassword(m);
    box->addWidget(fieldLabel("labelPassword", "Mot de passe", m.inputPassword));
    box->addLayout(password);
    // A real value, not a grey placeholder that looks filled in: left empty,
    // the archive's Inbox would go into the live inbox.
    m.inputImapVirtroot = entry("inputImapVirtroot", "aucun : parmi les dossiers du compte");
    box->addWidget(fieldLabel("labelImapVirtroot", "Dossier d'importation", m.inputImapVirtroot));
    box->addWidget(m.inputImapVirtroot);
    auto* help = wrappedLabel("labelImapVirtrootHelp");
    help->setText(QString::fromUtf8("Les dossiers de l'archive sont créés dans ce dossier du serveur, à part du "
                                    "courrier actuel. Vide, ils se mêlent aux dossiers du compte (une confirmation "
                                    "est demandée)."));
    help->setFont(scaledFont(help, 0.9));
    help->setForegroundRole(QPalette::PlaceholderText);
    box->addWidget(help);
    addOptions(m, box, remembered);
    return form;
}

// The form's page: what is filled in scrolls when the screen is short (200 %
// on a laptop); the status, the start button and the version stay in view below.
QWidget* buildFormPage(MainWindow& m, const RememberedForm& remembered)
{
    auto* scroll = new FormScroll;
    scroll->setObjectName("formScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the fields, not to the area holding them
    auto* content = new QWidget;
    content->setObjectName("formContent");
    auto* top = new QVBoxLayout(content);
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(buildLogo(m));
    top->addStretch(1);
    top->addWidget(buildArchive(m));
    top->addWidget(buildAccountType(m));
    top->addWidget(buildForm(m, remembered));
    top->addStretch(1);
    scroll->setWidget(content);
    // The scroll area never scrolls sideways: it is as wide as its content needs.
    scroll->setMinimumWidth(content->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width());
    return scroll;
}

// 5. The progress: the bar, the French line leading, the status text (English,
// as in the log) smaller beneath it, and the log's path once the run ended.
QWidget* buildProgress(MainWindow& m)
{
    QVBoxLayout* box = nullptr;
    QWidget* progress = block("progress", box);
    box->addWidget(separator("separatorProgress"));
    m.barProgress = new QProgressBar;
    m.barProgress->setObjectName("barProgress");
    m.barProgress->setTextVisible(false);
    stopBar(m.barProgress); // an indeterminate bar would start moving at once
    box->addWidget(m.barProgress);
    m.labelFigures = wrappedLabel("labelFigures");
    box->addWidget(m.labelFigures);
    m.labelProgress = wrappedLabel("labelProgress");
    m.labelProgress->setFont(scaledFont(m.labelProgress, 0.85));
    m.labelProgress->setForegroundRole(QPalette::PlaceholderText);
    box->addWidget(m.labelProgress);
    auto* logPath = new ElidedLabel;
    logPath->setObjectName("labelLog");
    logPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m.labelLog = logPath;
    box->addWidget(m.labelLog);
    progress->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    return progress;
}

// 6. What is still missing (a line kept for it, so the form does not shift as
// it comes and goes), then start and cancel.
QWidget* buildButtons(MainWindow& m, QVBoxLayout* root)
{
    m.labelFormHint = label("labelFormHint");
    m.labelFormHint->setWordWrap(true);
    m.labelFormHint->setMinimumHeight(m.labelFormHint->fontMetrics().lineSpacing());
    root->addWidget(m.labelFormHint);
    QHBoxLayout* box = nullptr;
    QWidget* buttons = block("buttons", box);
    m.buttonImport = button("buttonImport", "Lancer l'importation", themeIcon("document-send", QStyle::SP_ArrowUp));
    m.buttonCancel = button("buttonCancel", "Annuler", themeIcon("process-stop", QStyle::SP_DialogCancelButton));
    box->addWidget(m.buttonImport);
    box->addWidget(m.buttonCancel);
    box->addStretch(1);
    addResultsButtons(m, box);
    return buttons;
}

// 7. The version.
QLabel* buildVersion(MainWindow& m)
{
    m.version = label("version");
    m.version->setText(versionText());
    m.version->setAlignment(Qt::AlignCenter);
    m.version->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QFont italic = m.version->font();
    italic.setItalic(true);
    m.version->setFont(italic);
    return m.version;
}

// Tab goes through the window in the order it is read.
void chainTabs(MainWindow& m)
{
    QWidget* chain[] = {m.buttonSelect,      m.buttonPlain,       m.buttonGmail,         m.buttonOutlook,
                        m.inputServerAddress, m.inputServerPort,  m.inputUsername,       m.inputPassword,
                        m.buttonReveal,      m.inputImapVirtroot, m.checkKeepDates,      m.checkIncludeDeleted,
                        m.checkCopyPerLabel, m.buttonImport,      m.buttonCancel,        m.buttonRefused,
                        m.buttonSaveReport,  m.buttonNewImport};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
}

// Nothing the run was started with changes from its start to its results.
void lockForm(MainWindow& m, bool locked)
{
    for (QWidget* w : std::initializer_list<QWidget*>{m.buttonSelect, m.inputServerAddress, m.inputServerPort,
                                                      m.inputUsername, m.inputPassword, m.buttonReveal,
                                                      m.inputImapVirtroot, m.checkKeepDates, m.checkIncludeDeleted,
                                                      m.checkCopyPerLabel, m.buttonPlain, m.buttonGmail,
                                                      m.buttonOutlook})
        w->setEnabled(!locked);
}

// The state that follows the run: the form checked, the pages, the locks.
void bindRunState(MainWindow& m)
{
    MainWindow* mw = &m;
    m.refreshForm = [mw] {
        const QString missing = firstMissing(FormValues{mw->labelPath->text(), mw->inputServerAddress->text(),
                                                        mw->inputServerPort->text(), mw->inputUsername->text(),
                                                        mw->inputPassword->text(), importSettings().authMode.load()});
        const bool running = mw->import->importationRunning;
        mw->buttonImport->setEnabled(!running && missing.isEmpty());
        mw->buttonCancel->setEnabled(running);
        mw->labelFormHint->setText(running ? QString() : missing);
    };
    m.showResults = [mw](bool results) {
        fillResults(*mw);
        mw->pages->setCurrentWidget(results ? mw->resultsPage : mw->formPage);
        // The results take the room of what only the form needs: at 200 % on a
        // laptop the window has none to spare.
        for (QWidget* w : std::initializer_list<QWidget*>{mw->labelFormHint, mw->version, mw->labelLog, mw->buttonCancel})
            w->setVisible(!results);
        mw->buttonSaveReport->setVisible(results);
        mw->buttonNewImport->setVisible(results);
        mw->buttonRefused->setVisible(results && (!mw->import->refused.empty() || !mw->import->archiveProblems.empty()));
        mw->pages->updateGeometry();
        if (results) growForResults(mw->window);
        lockForm(*mw, results || mw->import->importationRunning);
        mw->refreshForm();
    };
    m.import->runningChanged = [mw](bool running) {
        if (running) {
            mw->showResults(false);
        } else {
            mw->stopQuestion->dismiss();
            mw->showResults(true);
        }
        mw->refreshForm();
    };
}

// A changed input makes the last run's status a thing of the past.
std::function<void()> inputChangedHandler(MainWindow& m)
{
    MainWindow* mw = &m;
    return [mw] {
        if (!mw->import->importationRunning) {
            mw->labelProgress->clear();
            mw->labelFigures->clear();
            mw->labelLog->clear();
            stopBar(mw->barProgress);
            if (mw->pages->currentWidget() == mw->resultsPage) mw->showResults(false);
        }
        mw->refreshForm();
    };
}

// Every button and entry to its handler.
void bindHandlers(MainWindow& m, QApplication* app, const AppHooks& hooks, const QString& archiveFolder)
{
    MainWindow* mw = &m;
    const auto inputChanged = inputChangedHandler(m);
    m.setArchive = [mw, inputChanged](const QString& native) {
        importSettings().path.set(native.toStdString());
        mw->labelPath->setText(native);
        mw->labelPath->setToolTip(native);
        inputChanged();
    };
    refreshAuthModeButtons(m.buttonPlain, m.buttonGmail, m.buttonOutlook);
    onClick(m.buttonSelect, selectButtonCallback(app, m.labelPath, hooks.openArchive, archiveFolder, m.setArchive));
    onClick(m.buttonPlain, plainButtonCallback(m.buttonPlain, m.buttonGmail, m.buttonOutlook));
    onClick(m.buttonGmail, gmailButtonCallback(app, m.inputServerAddress, m.inputServerPort, m.inputUsername,
                                               m.inputPassword, m.buttonPlain, m.buttonGmail, m.buttonOutlook,
                                               m.window, hooks.gmail));
    onClick(m.buttonOutlook, outlookButtonCallback(app, m.inputServerAddress, m.inputServerPort, m.inputPassword,
                                                   m.buttonPlain, m.buttonGmail, m.buttonOutlook, m.window,
                                                   hooks.outlook));
    for (QPushButton* b : {m.buttonPlain, m.buttonGmail, m.buttonOutlook}) {
        // A click presses a button in only once its mode is in force (a sign-in
        // may still fail): the checked state always follows the mode.
        QObject::connect(b, &QPushButton::clicked, b, [mw] {
            refreshAuthModeButtons(mw->buttonPlain, mw->buttonGmail, mw->buttonOutlook);
        });
        QObject::connect(b, &QPushButton::toggled, b, [inputChanged] { inputChanged(); });
    }
    const std::initializer_list<QLineEdit*> entries{m.inputServerAddress, m.inputServerPort, m.inputUsername,
                                                    m.inputPassword, m.inputImapVirtroot};
    for (QLineEdit* e : entries) QObject::connect(e, &QLineEdit::textChanged, e, [inputChanged] { inputChanged(); });

    const RunWidgets widgets{m.labelProgress, m.barProgress, m.buttonImport, m.labelFigures, m.labelLog, m.window};
    auto start = importButtonCallback(m.inputServerAddress, m.inputServerPort, m.inputUsername, m.inputPassword,
                                      m.inputImapVirtroot, m.import, widgets, hooks.launchImport);
    onClick(m.buttonImport, [mw, start] {
        if (mw->import->importationRunning) return;
        if (mw->inputImapVirtroot->text().trimmed().isEmpty() && !confirmTopLevel(mw->window)) {
            mw->showResults(false);
            mw->inputImapVirtroot->setFocus(Qt::OtherFocusReason);
            return;
        }
        start();
        rememberRun(*mw, importSettings());
    });
    // Enter in any entry of the form is the start button, when it can be pressed.
    QPushButton* startButton = m.buttonImport;
    for (QLineEdit* e : entries)
        QObject::connect(e, &QLineEdit::returnPressed, startButton, [startButton] {
            if (startButton->isEnabled()) startButton->click();
        });
    // "Annuler" and Escape ask first, alike.
    auto cancel = cancelButtonCallback(m.import, m.barProgress);
    onClick(m.buttonCancel, [mw, cancel] {
        if (mw->stopQuestion->ask(StopQuestion::Then::Stop)) cancel();
    });
    new CloseGuard(m);
    new EscapeCancels(m.window, m.import, m.buttonCancel);
}

} // namespace

QString versionText() { return QStringLiteral(YANTU_VERSION); }

MainWindow::~MainWindow() { delete window; }

void fitToScreen(QWidget* window)
{
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    // The frame and title bar come on top of the window's own size.
    const QSize frame = window->frameGeometry().size() - window->geometry().size();
    const QSize most(std::max(1, room.width() - frame.width()), std::max(1, room.height() - frame.height()));
    window->setMaximumSize(most);
    window->resize(window->sizeHint().boundedTo(most).expandedTo(window->minimumSizeHint().boundedTo(most)));
}

std::unique_ptr<MainWindow> buildMainWindow(QApplication* app, AppHooks hooks)
{
    auto m = std::make_unique<MainWindow>();
    m->window = new QWidget;
    m->window->setObjectName("mainWindow");
    m->window->setWindowTitle(QStringLiteral("yantu-import"));
    m->import = std::make_shared<ImportControl>(); // a fresh token is in the slot before any run exists
    m->stopQuestion = new StopQuestion(m->window, m->import);
    const RememberedForm remembered = loadRememberedForm();

    auto* root = new QVBoxLayout(m->window); // the style's standard padding all round
    m->pages = new Pages;
    m->pages->setObjectName("pages");
    m->formPage = buildFormPage(*m, remembered);
    m->resultsPage = buildResultsPage(*m);
    m->pages->addWidget(m->formPage);
    m->pages->addWidget(m->resultsPage);
    root->addWidget(m->pages, 1);
    root->addWidget(buildProgress(*m));
    root->addWidget(buildButtons(*m, root));
    root->addWidget(buildVersion(*m));
    chainTabs(*m);

    // What the last run started with.
    m->inputServerAddress->setText(remembered.server);
    m->inputServerPort->setText(remembered.port);
    m->inputUsername->setText(remembered.username);
    m->inputImapVirtroot->setText(remembered.folder);

    bindRunState(*m);
    bindHandlers(*m, app, hooks, remembered.archiveFolder);
    m->refreshForm();
    return m;
}

} // namespace yantu::app
