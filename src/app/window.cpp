#include "app/window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QHeaderView>
#include <QFileDialog>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/authmode.h"
#include "app/chooser.h"
#include "app/elidedlabel.h"
#include "app/errordialog.h"
#include "app/formcheck.h"
#include "app/importcontrol.h"
#include "app/remembered.h"
#include "app/summary.h"
#include "core/archive/pack.h"
#include "core/settings.h"
#include "core/oauth/http.h"
#include "core/oauth/listener.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace yantu::app {

namespace {

// The two icons the style does not offer, drawn in the palette's text colour.
enum class Drawn { Person, Eye, EyeCrossed };

QIcon drawnIcon(Drawn kind)
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    if (kind == Drawn::Person) {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QPointF(16, 10), 6, 6);
        QPainterPath body;
        body.moveTo(5, 29);
        body.cubicTo(5, 17, 27, 17, 27, 29);
        body.closeSubpath();
        p.drawPath(body);
    } else {
        // The eye: open while the password shows, struck through while masked.
        p.setPen(QPen(ink, 2.5));
        p.setBrush(Qt::NoBrush);
        QPainterPath lid;
        lid.moveTo(3, 16);
        lid.quadTo(16, 3, 29, 16);
        lid.quadTo(16, 29, 3, 16);
        p.drawPath(lid);
        p.setBrush(ink);
        p.drawEllipse(QPointF(16, 16), 4, 4);
        if (kind == Drawn::EyeCrossed) {
            p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(5, 27), QPointF(27, 5));
        }
    }
    return QIcon(pm);
}

QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback)
{
    return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

QIcon themeIcon(const char* name, Drawn fallback) { return QIcon::fromTheme(QString::fromLatin1(name), drawnIcon(fallback)); }

QPushButton* button(const char* objectName, const char* text, const QIcon& icon)
{
    auto* b = new QPushButton(icon, QString::fromUtf8(text));
    b->setObjectName(QString::fromLatin1(objectName));
    return b;
}

QLineEdit* entry(const char* objectName, const char* placeholder)
{
    auto* e = new QLineEdit;
    e->setObjectName(QString::fromLatin1(objectName));
    e->setPlaceholderText(QString::fromUtf8(placeholder));
    return e;
}

QLabel* label(const char* objectName)
{
    auto* l = new QLabel;
    l->setObjectName(QString::fromLatin1(objectName));
    // Paths and status texts are shown as they are, never read as markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QFrame* separator(const char* objectName)
{
    auto* s = new QFrame;
    s->setObjectName(QString::fromLatin1(objectName));
    s->setFrameShape(QFrame::HLine);
    s->setFrameShadow(QFrame::Sunken);
    return s;
}

// A block of the window: a container with a box and no padding of its own. It
// never takes spare height, so only the two spacers of the window grow.
template <class Box>
QWidget* block(const char* objectName, Box*& box)
{
    auto* w = new QWidget;
    w->setObjectName(QString::fromLatin1(objectName));
    w->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    box = new Box(w);
    box->setContentsMargins(0, 0, 0, 0);
    return w;
}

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
    CloseGuard(QWidget* window, std::shared_ptr<ImportControl> control)
        : QObject(window), m_window(window), m_control(std::move(control))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window || event->type() != QEvent::Close) return false;
        if (!m_control->importationRunning) {
            stopSignIn();
            return false;
        }
        QMessageBox box(QMessageBox::Question, QStringLiteral("yantu-import"),
                        QString::fromUtf8("Une importation est en cours. L'arrêter et quitter ?"), QMessageBox::NoButton,
                        m_window);
        box.setObjectName("closeQuestion");
        QPushButton* stop = box.addButton(QString::fromUtf8("Arrêter et quitter"), QMessageBox::AcceptRole);
        QPushButton* keep = box.addButton(QStringLiteral("Continuer"), QMessageBox::RejectRole);
        stop->setObjectName("closeStop");
        keep->setObjectName("closeContinue");
        box.setDefaultButton(keep);
        box.setEscapeButton(keep);
        box.exec();
        if (box.clickedButton() != stop) {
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
};

// What a run starts with is what the next start shows; never the password.
void rememberRun(const ImportSettings& s)
{
    RememberedForm form = loadRememberedForm();
    form.server = QString::fromStdString(s.serverAddress.get());
    form.port = QString::fromStdString(s.serverPort.get());
    form.username = QString::fromStdString(s.username.get());
    form.folder = QString::fromStdString(s.imapVirtroot.get());
    const QString archive = QString::fromStdString(s.path.get());
    if (!archive.isEmpty()) form.archiveFolder = QDir::toNativeSeparators(QFileInfo(archive).absolutePath());
    saveRememberedForm(form);
}

void onClick(QPushButton* b, std::function<void()> handler)
{
    QObject::connect(b, &QPushButton::clicked, b, [handler = std::move(handler)] { handler(); });
}

} // namespace

QString versionText() { return QStringLiteral(YANTU_VERSION); }

MainWindow::~MainWindow() { delete window; }

namespace {

QLabel* fieldLabel(const char* objectName, const char* text, QWidget* buddy)
{
    auto* l = new QLabel(QString::fromUtf8(text));
    l->setObjectName(QString::fromLatin1(objectName));
    l->setBuddy(buddy);
    return l;
}

// A wrapped label that takes no room while it has nothing to say, so the
// empty status lines leave their height to the form.
class WrappedLabel final : public QLabel {
public:
    int heightForWidth(int width) const override { return text().isEmpty() ? 0 : QLabel::heightForWidth(width); }
    QSize sizeHint() const override { return text().isEmpty() ? QSize(0, 0) : QLabel::sizeHint(); }
    QSize minimumSizeHint() const override { return text().isEmpty() ? QSize(0, 0) : QLabel::minimumSizeHint(); }
};

QLabel* wrappedLabel(const char* objectName)
{
    auto* l = new WrappedLabel;
    l->setObjectName(QString::fromLatin1(objectName));
    // Status texts are shown as they are, never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    // Wrapped text takes the width it is given and asks for none of its own,
    // so a long status line never widens the window.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    l->setSizePolicy(policy);
    return l;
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

// Escape during a run asks, then cancels as the cancel button does.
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
        QMessageBox box(QMessageBox::Question, QStringLiteral("yantu-import"),
                        QString::fromUtf8("Arrêter l'importation en cours ?"), QMessageBox::NoButton, m_window);
        box.setObjectName("escapeQuestion");
        box.setInformativeText(QString::fromUtf8("Les messages déjà importés restent sur le serveur. Relancer "
                                                 "l'importation reprendra là où elle s'est arrêtée."));
        QPushButton* stop = box.addButton(QString::fromUtf8("Arrêter l'importation"), QMessageBox::AcceptRole);
        QPushButton* keep = box.addButton(QStringLiteral("Continuer"), QMessageBox::RejectRole);
        stop->setObjectName("escapeStop");
        keep->setObjectName("escapeContinue");
        box.setDefaultButton(keep);
        box.setEscapeButton(keep);
        box.exec();
        if (box.clickedButton() == stop && m_control->importationRunning) m_cancel->click();
        return true;
    }

private:
    QWidget* m_window;
    std::shared_ptr<ImportControl> m_control;
    QPushButton* m_cancel;
};

} // namespace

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

namespace {

// Fills the table of each mailbox's figures and shows it with the report's
// button, from a run that has ended; hides both without one.
void showRunSummary(MainWindow& mw, const RunFigures* figures = nullptr)
{
    mw.tableSummary->clear();
    const bool ended = figures && !figures->summary().isEmpty();
    const auto& account = ended ? figures->account() : nullptr;
    if (account)
        for (const MailboxTally& t : account->mailboxes) {
            auto* row = new QTreeWidgetItem(mw.tableSummary, mailboxCells(t));
            row->setToolTip(0, row->text(0)); // whole, where the column shortens it
            for (int column = 1; column < row->columnCount(); ++column) row->setTextAlignment(column, Qt::AlignRight);
        }
    mw.tableSummary->setVisible(account && !account->mailboxes.empty());
    mw.buttonSaveReport->setVisible(ended);
}

// "Enregistrer le rapport": the ended run's report as a text file (UTF-8), made
// whole or not at all; the save dialog asks before replacing a file.
void saveRunReport(MainWindow& mw)
{
    const std::shared_ptr<RunFigures> figures = mw.import->figures;
    if (!figures) return;
    const auto& s = importSettings();
    const RunFigures::Setting setting{QString::fromStdString(s.path.get()),
                                      QString::fromStdString(s.serverAddress.get() + ":" + s.serverPort.get()),
                                      QString::fromStdString(s.username.get()),
                                      QString::fromStdString(s.imapVirtroot.get()), mw.import->lastLog};
    const QByteArray text = figures->reportText(setting).toUtf8();
    auto* dialog = saveFileDialog(mw.window, QStringLiteral("Enregistrer le rapport"), "reportSaveDialog",
                                  QStringLiteral("Texte (*.txt)"), QStringLiteral("txt"),
                                  QStringLiteral("rapport-importation.txt"));
    QPointer<QLabel> note(mw.labelFigures);
    QWidget* window = mw.window;
    QObject::connect(dialog, &QFileDialog::fileSelected, window, [window, note, text, figures](const QString& file) {
        auto saved = writeWholeFile(QDir::toNativeSeparators(file).toStdString(), true, [&text](std::FILE* f) -> Result<void> {
            if (std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), f) != static_cast<std::size_t>(text.size()))
                return fail(std::strerror(errno));
            return {};
        });
        if (!saved) {
            errorModalCallback(window, {})(Error("Le rapport n'a pas pu être enregistré : " + saved.error().message()));
            return;
        }
        if (note) note->setText(figures->summary() + QStringLiteral("\nRapport enregistré dans %1").arg(QDir::toNativeSeparators(file)));
    });
    dialog->open();
}

} // namespace

std::unique_ptr<MainWindow> buildMainWindow(QApplication* app, AppHooks hooks)
{
    auto m = std::make_unique<MainWindow>();
    m->window = new QWidget;
    m->window->setObjectName("mainWindow");
    m->window->setWindowTitle(QStringLiteral("yantu-import"));
    auto* root = new QVBoxLayout(m->window); // the style's standard padding all round

    // What is filled in scrolls when the screen is short (200 % on a laptop);
    // the status, the start button and the version stay in view below it.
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

    // 1. The logo, at its own pixel size.
    m->logo = new QLabel;
    m->logo->setObjectName("logo");
    const QPixmap logo(QStringLiteral(":/logo.png"));
    m->logo->setPixmap(logo);
    m->logo->setMinimumSize(logo.size());
    m->logo->setAlignment(Qt::AlignCenter);
    m->logo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    top->addWidget(m->logo);
    top->addStretch(1);

    // 2. The archive: the first step.
    QVBoxLayout* selectorBox = nullptr;
    QWidget* selector = block("selector", selectorBox);
    auto* selectorRow = new QHBoxLayout;
    m->buttonSelect = button("buttonSelect", kChooserTitle, themeIcon("document-open", QStyle::SP_DialogOpenButton));
    auto* path = new ElidedLabel;
    path->setObjectName("labelPath");
    m->labelPath = path;
    m->labelPath->setText(QString());
    selectorRow->addWidget(m->buttonSelect);
    selectorRow->addWidget(m->labelPath, 1);
    selectorBox->addLayout(selectorRow);
    top->addWidget(selector);

    // 3. The account type, chosen before the fields it decides.
    QVBoxLayout* authBox = nullptr;
    QWidget* authButtons = block("authButtons", authBox);
    authBox->addWidget(separator("separatorAuth"));
    m->buttonPlain = button("buttonPlain", "Compte IMAP traditionnel", themeIcon("dialog-password", QStyle::SP_DialogApplyButton));
    m->buttonGmail = button("buttonGmail", "Compte Gmail", themeIcon("user-identity", Drawn::Person));
    m->buttonOutlook = button("buttonOutlook", "Compte Outlook", themeIcon("user-identity", Drawn::Person));
    auto* accountLabel = fieldLabel("labelAccount", "Type de compte", m->buttonPlain);
    authBox->addWidget(accountLabel);
    auto* accountRow = new QHBoxLayout;
    for (QPushButton* b : {m->buttonPlain, m->buttonGmail, m->buttonOutlook}) {
        // The account in use shows pressed in, not greyed out.
        b->setCheckable(true);
        accountRow->addWidget(b);
    }
    accountRow->addStretch(1);
    authBox->addLayout(accountRow);
    top->addWidget(authButtons);

    // 4. The server, the account and the import folder, each under its label.
    QVBoxLayout* formBox = nullptr;
    QWidget* form = block("form", formBox);
    formBox->addWidget(separator("separatorForm"));
    m->inputServerAddress = entry("inputServerAddress", "imap.exemple.fr");
    m->inputServerPort = entry("inputServerPort", defaultImapPort); // what an empty port stands for
    m->inputServerPort->setMaxLength(5);
    auto* serverGrid = new QGridLayout;
    serverGrid->addWidget(fieldLabel("labelServer", "Serveur IMAP", m->inputServerAddress), 0, 0);
    serverGrid->addWidget(fieldLabel("labelPort", "Port", m->inputServerPort), 0, 1);
    serverGrid->addWidget(m->inputServerAddress, 1, 0);
    serverGrid->addWidget(m->inputServerPort, 1, 1);
    serverGrid->setColumnStretch(0, 3);
    serverGrid->setColumnStretch(1, 1);
    formBox->addLayout(serverGrid);
    m->inputUsername = entry("inputUsername", "prenom.nom@exemple.fr");
    formBox->addWidget(fieldLabel("labelUsername", "Nom d'utilisateur", m->inputUsername));
    formBox->addWidget(m->inputUsername);
    m->inputPassword = entry("inputPassword", "");
    m->inputPassword->setEchoMode(QLineEdit::Password);
    formBox->addWidget(fieldLabel("labelPassword", "Mot de passe", m->inputPassword));
    const QIcon masked = themeIcon("view-hidden", Drawn::EyeCrossed);
    const QIcon shown = themeIcon("view-visible", Drawn::Eye);
    auto* reveal = new QAction(masked, QStringLiteral("Afficher le mot de passe"), m->window);
    reveal->setObjectName("revealPassword");
    reveal->setCheckable(true);
    reveal->setToolTip(QStringLiteral("Afficher le mot de passe"));
    // A button of its own beside the entry, so that Tab reaches it.
    m->buttonReveal = new QToolButton;
    m->buttonReveal->setObjectName("buttonReveal");
    m->buttonReveal->setDefaultAction(reveal);
    m->buttonReveal->setFocusPolicy(Qt::StrongFocus);
    m->buttonReveal->setAutoRaise(true);
    QLineEdit* password = m->inputPassword;
    QObject::connect(reveal, &QAction::toggled, password, [password, reveal, masked, shown](bool show) {
        password->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setIcon(show ? shown : masked);
        const QString tip = show ? QStringLiteral("Masquer le mot de passe") : QStringLiteral("Afficher le mot de passe");
        reveal->setText(tip);
        reveal->setToolTip(tip);
    });
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(m->inputPassword, 1);
    passwordRow->addWidget(m->buttonReveal);
    formBox->addLayout(passwordRow);
    m->inputImapVirtroot = entry("inputImapVirtroot", "Archives");
    formBox->addWidget(fieldLabel("labelImapVirtroot", "Dossier d'importation", m->inputImapVirtroot));
    formBox->addWidget(m->inputImapVirtroot);
    auto* folderHelp = wrappedLabel("labelImapVirtrootHelp");
    folderHelp->setText(QString::fromUtf8("Les dossiers de l'archive sont créés dans ce dossier du serveur. "
                                          "Laissez vide pour les placer à côté de la boîte de réception."));
    QFont small = folderHelp->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    folderHelp->setFont(small);
    folderHelp->setForegroundRole(QPalette::PlaceholderText);
    formBox->addWidget(folderHelp);
    // What the archive keeps besides the messages: their dates, and the mail
    // deleted in the mail program but not yet compacted away.
    auto choice = [&](const char* name, const char* text, std::atomic<bool>& setting, bool initially) {
        auto* box = new QCheckBox(QString::fromUtf8(text));
        box->setObjectName(name);
        box->setChecked(initially);
        setting = initially;
        QObject::connect(box, &QCheckBox::toggled, box, [&setting](bool on) { setting = on; });
        formBox->addWidget(box);
        return box;
    };
    m->checkKeepDates = choice("checkKeepDates", "Garder la date d'origine de chaque message",
                               importSettings().keepDates, true);
    m->checkIncludeDeleted = choice("checkIncludeDeleted", "Importer aussi les messages supprimés dans la messagerie",
                                    importSettings().includeDeleted, false);
    top->addWidget(form);
    top->addStretch(1);

    scroll->setWidget(content);
    root->addWidget(scroll, 1);

    // 5. The progress and the run's status, wrapped.
    QVBoxLayout* progressBox = nullptr;
    QWidget* progress = block("progress", progressBox);
    progressBox->addWidget(separator("separatorProgress"));
    m->barProgress = new QProgressBar;
    m->barProgress->setObjectName("barProgress");
    m->barProgress->setTextVisible(false);
    stopBar(m->barProgress); // an indeterminate bar would start moving at once
    progressBox->addWidget(m->barProgress);
    m->labelProgress = wrappedLabel("labelProgress");
    progressBox->addWidget(m->labelProgress);
    m->labelFigures = wrappedLabel("labelFigures");
    progressBox->addWidget(m->labelFigures);
    auto* logPath = new ElidedLabel;
    logPath->setObjectName("labelLog");
    logPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m->labelLog = logPath;
    progressBox->addWidget(m->labelLog);
    // Each mailbox's figures once a run has ended; scrolls rather than grows.
    m->tableSummary = new QTreeWidget;
    m->tableSummary->setObjectName("tableSummary");
    m->tableSummary->setHeaderLabels(mailboxColumns());
    m->tableSummary->setRootIsDecorated(false);
    m->tableSummary->setAlternatingRowColors(true);
    m->tableSummary->setSelectionMode(QAbstractItemView::NoSelection);
    // The counts keep their width; the folder's name takes what is left,
    // shortened at its start (the last levels tell most), so every column
    // stays in view.
    m->tableSummary->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m->tableSummary->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m->tableSummary->header()->setStretchLastSection(false);
    m->tableSummary->setTextElideMode(Qt::ElideLeft);
    m->tableSummary->setMaximumHeight(m->tableSummary->fontMetrics().height() * 7);
    m->tableSummary->setVisible(false);
    progressBox->addWidget(m->tableSummary);
    progress->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    root->addWidget(progress);

    // 6. What is still missing, then start and cancel.
    m->labelFormHint = wrappedLabel("labelFormHint");
    root->addWidget(m->labelFormHint);
    QHBoxLayout* buttonsBox = nullptr;
    QWidget* buttons = block("buttons", buttonsBox);
    m->buttonImport = button("buttonImport", "Débuter l'importation", themeIcon("document-send", QStyle::SP_ArrowUp));
    m->buttonCancel = button("buttonCancel", "Annuler", themeIcon("process-stop", QStyle::SP_DialogCancelButton));
    m->buttonSaveReport =
        button("buttonSaveReport", "Enregistrer le rapport", themeIcon("document-save", QStyle::SP_DialogSaveButton));
    m->buttonSaveReport->setVisible(false);
    buttonsBox->addWidget(m->buttonImport);
    buttonsBox->addWidget(m->buttonCancel);
    buttonsBox->addStretch(1);
    buttonsBox->addWidget(m->buttonSaveReport);
    root->addWidget(buttons);

    // 7. The version.
    m->version = label("version");
    m->version->setText(versionText());
    m->version->setAlignment(Qt::AlignCenter);
    m->version->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QFont italic = m->version->font();
    italic.setItalic(true);
    m->version->setFont(italic);
    root->addWidget(m->version);

    // The scroll area never scrolls sideways: it is as wide as its content needs.
    scroll->setMinimumWidth(content->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width());

    // Tab goes through the window in the order it is read.
    QWidget* chain[] = {m->buttonSelect,       m->buttonPlain,     m->buttonGmail,       m->buttonOutlook,
                        m->inputServerAddress, m->inputServerPort, m->inputUsername,     m->inputPassword,
                        m->buttonReveal,       m->inputImapVirtroot, m->checkKeepDates,  m->checkIncludeDeleted,
                        m->buttonImport,       m->buttonCancel,    m->buttonSaveReport};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);

    // What the last run started with.
    const RememberedForm remembered = loadRememberedForm();
    m->inputServerAddress->setText(remembered.server);
    m->inputServerPort->setText(remembered.port);
    m->inputUsername->setText(remembered.username);
    m->inputImapVirtroot->setText(remembered.folder);

    // The handlers. A fresh token is in the slot before any run exists.
    m->import = std::make_shared<ImportControl>();
    MainWindow* mw = m.get();
    m->refreshForm = [mw] {
        const QString missing = firstMissing(FormValues{mw->labelPath->text(), mw->inputServerAddress->text(),
                                                        mw->inputServerPort->text(), mw->inputUsername->text(),
                                                        mw->inputPassword->text(), importSettings().authMode.load()});
        const bool running = mw->import->importationRunning;
        mw->buttonImport->setEnabled(!running && missing.isEmpty());
        mw->labelFormHint->setText(running ? QString() : missing);
        mw->labelFormHint->setVisible(!running && !missing.isEmpty());
    };
    // A changed input makes the last run's status a thing of the past.
    auto inputChanged = [mw] {
        if (!mw->import->importationRunning) {
            mw->labelProgress->clear();
            mw->labelFigures->clear();
            mw->labelLog->clear();
            showRunSummary(*mw);
            stopBar(mw->barProgress);
        }
        mw->refreshForm();
    };
    m->setArchive = [mw, inputChanged](const QString& native) {
        importSettings().path.set(native.toStdString());
        mw->labelPath->setText(native);
        mw->labelPath->setToolTip(native);
        inputChanged();
    };
    m->import->runningChanged = [mw](bool running) {
        // Nothing the run was started with can change under it.
        for (QWidget* w : std::initializer_list<QWidget*>{mw->buttonSelect, mw->inputServerAddress, mw->inputServerPort,
                                                          mw->inputUsername, mw->inputPassword, mw->buttonReveal,
                                                          mw->inputImapVirtroot, mw->checkKeepDates,
                                                          mw->checkIncludeDeleted, mw->buttonPlain, mw->buttonGmail,
                                                          mw->buttonOutlook})
            w->setEnabled(!running);
        // The summary of the run that ended; none while one goes.
        showRunSummary(*mw, running ? nullptr : mw->import->figures.get());
        mw->refreshForm();
    };

    refreshAuthModeButtons(m->buttonPlain, m->buttonGmail, m->buttonOutlook);
    onClick(m->buttonSelect, selectButtonCallback(app, m->labelPath, hooks.openArchive, remembered.archiveFolder,
                                                  m->setArchive));
    onClick(m->buttonPlain, plainButtonCallback(m->buttonPlain, m->buttonGmail, m->buttonOutlook));
    onClick(m->buttonGmail, gmailButtonCallback(app, m->inputServerAddress, m->inputServerPort, m->inputUsername,
                                                m->inputPassword, m->buttonPlain, m->buttonGmail, m->buttonOutlook,
                                                m->window, hooks.gmail));
    onClick(m->buttonOutlook, outlookButtonCallback(app, m->inputServerAddress, m->inputServerPort, m->inputPassword,
                                                    m->buttonPlain, m->buttonGmail, m->buttonOutlook, m->window,
                                                    hooks.outlook));
    for (QPushButton* b : {m->buttonPlain, m->buttonGmail, m->buttonOutlook}) {
        // A click presses a button in only once its mode is in force (a sign-in
        // may still fail): the checked state always follows the mode.
        QObject::connect(b, &QPushButton::clicked, b, [mw] {
            refreshAuthModeButtons(mw->buttonPlain, mw->buttonGmail, mw->buttonOutlook);
        });
        QObject::connect(b, &QPushButton::toggled, b, [inputChanged] { inputChanged(); });
    }
    for (QLineEdit* e : {m->inputServerAddress, m->inputServerPort, m->inputUsername, m->inputPassword,
                         m->inputImapVirtroot})
        QObject::connect(e, &QLineEdit::textChanged, e, [inputChanged] { inputChanged(); });

    const RunWidgets widgets{m->labelProgress, m->barProgress, m->buttonImport, m->labelFigures, m->labelLog,
                             m->window};
    auto start = importButtonCallback(m->inputServerAddress, m->inputServerPort, m->inputUsername, m->inputPassword,
                                      m->inputImapVirtroot, m->import, widgets, hooks.launchImport);
    onClick(m->buttonImport, [start, control = m->import] {
        const bool launching = !control->importationRunning;
        start();
        if (launching) rememberRun(importSettings());
    });
    // Enter in any entry of the form is the start button, when it can be pressed.
    QPushButton* startButton = m->buttonImport;
    for (QLineEdit* e : {m->inputServerAddress, m->inputServerPort, m->inputUsername, m->inputPassword,
                         m->inputImapVirtroot}) {
        QObject::connect(e, &QLineEdit::returnPressed, startButton, [startButton] {
            if (startButton->isEnabled()) startButton->click();
        });
    }
    onClick(m->buttonCancel, cancelButtonCallback(m->import, m->barProgress));
    onClick(m->buttonSaveReport, [mw] { saveRunReport(*mw); });
    new CloseGuard(m->window, m->import);
    new EscapeCancels(m->window, m->import, m->buttonCancel);
    m->refreshForm();
    return m;
}

} // namespace yantu::app
