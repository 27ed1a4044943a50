#include "app/window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QFrame>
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
#include <QSplitter>
#include <QStackedLayout>
#include <QStyle>
#include <QVBoxLayout>

#include "app/authmode.h"
#include "app/chooser.h"
#include "app/importcontrol.h"
#include "app/remembered.h"
#include "core/settings.h"
#include "core/oauth/http.h"
#include "core/oauth/listener.h"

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

std::unique_ptr<MainWindow> buildMainWindow(QApplication* app, AppHooks hooks)
{
    auto m = std::make_unique<MainWindow>();
    m->window = new QWidget;
    m->window->setObjectName("mainWindow");
    m->window->setWindowTitle(QStringLiteral("yantu-import"));
    auto* root = new QVBoxLayout(m->window); // the style's standard padding all round

    // 1. The logo, at its own pixel size.
    m->logo = new QLabel;
    m->logo->setObjectName("logo");
    const QPixmap logo(QStringLiteral(":/logo.png"));
    m->logo->setPixmap(logo);
    m->logo->setMinimumSize(logo.size());
    m->logo->setAlignment(Qt::AlignCenter);
    m->logo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    root->addWidget(m->logo);

    // 2. Half of any spare height.
    root->addStretch(1);

    // 3. The archive chooser.
    QVBoxLayout* selectorBox = nullptr;
    QWidget* selector = block("selector", selectorBox);
    auto* selectorRow = new QHBoxLayout;
    m->buttonSelect = button("buttonSelect", "Choisir l'archive restauré",
                             themeIcon("document-open", QStyle::SP_DialogOpenButton));
    m->labelPath = label("labelPath");
    selectorRow->addWidget(m->buttonSelect);
    selectorRow->addWidget(m->labelPath);
    selectorRow->addStretch(1);
    selectorBox->addLayout(selectorRow);
    root->addWidget(selector);

    // 4. The server, the account and the import folder.
    QVBoxLayout* formBox = nullptr;
    QWidget* form = block("form", formBox);
    formBox->addWidget(separator("separatorForm"));
    auto* split = new QSplitter(Qt::Horizontal);
    split->setObjectName("splitServer");
    split->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    split->setChildrenCollapsible(false);
    m->inputServerAddress = entry("inputServerAddress", "serveur");
    m->inputServerPort = entry("inputServerPort", defaultImapPort); // what an empty port stands for
    split->addWidget(m->inputServerAddress);
    split->addWidget(m->inputServerPort);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    split->setSizes({1, 1}); // the divider at half the width
    formBox->addWidget(split);
    m->inputUsername = entry("inputUsername", "nom d'utilisateur");
    m->inputPassword = entry("inputPassword", "mot de passe");
    m->inputPassword->setEchoMode(QLineEdit::Password);
    const QIcon masked = themeIcon("view-hidden", Drawn::EyeCrossed);
    const QIcon shown = themeIcon("view-visible", Drawn::Eye);
    auto* reveal = m->inputPassword->addAction(masked, QLineEdit::TrailingPosition);
    reveal->setObjectName("revealPassword");
    reveal->setCheckable(true);
    reveal->setToolTip(QStringLiteral("Afficher le mot de passe"));
    QLineEdit* password = m->inputPassword;
    QObject::connect(reveal, &QAction::toggled, password, [password, reveal, masked, shown](bool show) {
        password->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setIcon(show ? shown : masked);
        reveal->setToolTip(show ? QStringLiteral("Masquer le mot de passe") : QStringLiteral("Afficher le mot de passe"));
    });
    m->inputImapVirtroot = entry("inputImapVirtroot", "dossier d'importation");
    formBox->addWidget(m->inputUsername);
    formBox->addWidget(m->inputPassword);
    formBox->addWidget(m->inputImapVirtroot);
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
    root->addWidget(form);

    // 5. The account kind.
    QVBoxLayout* authBox = nullptr;
    QWidget* authButtons = block("authButtons", authBox);
    authBox->addWidget(separator("separatorAuth"));
    m->buttonPlain = button("buttonPlain", "Compte IMAP traditionnel", themeIcon("dialog-password", QStyle::SP_DialogApplyButton));
    m->buttonPlain->setEnabled(false);
    authBox->addWidget(m->buttonPlain);
    auto* oauthRow = new QHBoxLayout;
    m->buttonGmail = button("buttonGmail", "Compte Gmail", themeIcon("user-identity", Drawn::Person));
    m->buttonOutlook = button("buttonOutlook", "Compte Outlook", themeIcon("user-identity", Drawn::Person));
    oauthRow->addWidget(m->buttonGmail);
    oauthRow->addWidget(m->buttonOutlook);
    oauthRow->addStretch(1);
    authBox->addLayout(oauthRow);
    root->addWidget(authButtons);

    // 6. The status text over the bar.
    QVBoxLayout* progressBox = nullptr;
    QWidget* progress = block("progress", progressBox);
    progressBox->addWidget(separator("separatorProgress"));
    auto* stackArea = new QWidget;
    stackArea->setObjectName("progressStack");
    stackArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* stack = new QStackedLayout(stackArea);
    stack->setStackingMode(QStackedLayout::StackAll);
    m->barProgress = new QProgressBar;
    m->barProgress->setObjectName("barProgress");
    m->barProgress->setTextVisible(false);
    stopBar(m->barProgress); // an indeterminate bar would start moving at once
    auto* centre = new QWidget;
    centre->setObjectName("progressCentre");
    auto* centreBox = new QHBoxLayout(centre);
    centreBox->setContentsMargins(0, 0, 0, 0);
    m->labelProgress = label("labelProgress");
    centreBox->addWidget(m->labelProgress, 0, Qt::AlignCenter);
    stack->addWidget(m->barProgress);
    stack->addWidget(centre);
    stack->setCurrentWidget(centre); // the text is drawn over the bar
    progressBox->addWidget(stackArea);
    root->addWidget(progress);

    // 7. Start and cancel.
    QHBoxLayout* buttonsBox = nullptr;
    QWidget* buttons = block("buttons", buttonsBox);
    m->buttonImport = button("buttonImport", "Débuter l'importation", themeIcon("document-send", QStyle::SP_ArrowUp));
    m->buttonCancel = button("buttonCancel", "Annuler", themeIcon("process-stop", QStyle::SP_DialogCancelButton));
    buttonsBox->addWidget(m->buttonImport);
    buttonsBox->addWidget(m->buttonCancel);
    buttonsBox->addStretch(1);
    root->addWidget(buttons);

    // 8. The other half of any spare height.
    root->addStretch(1);

    // 9. The version.
    m->version = label("version");
    m->version->setText(versionText());
    m->version->setAlignment(Qt::AlignCenter);
    m->version->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QFont italic = m->version->font();
    italic.setItalic(true);
    m->version->setFont(italic);
    root->addWidget(m->version);

    m->labelPath->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m->labelProgress->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // What the last run started with.
    const RememberedForm remembered = loadRememberedForm();
    m->inputServerAddress->setText(remembered.server);
    m->inputServerPort->setText(remembered.port);
    m->inputUsername->setText(remembered.username);
    m->inputImapVirtroot->setText(remembered.folder);

    // The handlers. A fresh token is in the slot before any run exists.
    m->import = std::make_shared<ImportControl>();
    refreshAuthModeButtons(m->buttonPlain, m->buttonGmail, m->buttonOutlook);
    onClick(m->buttonSelect, selectButtonCallback(app, m->labelPath, hooks.openArchive, remembered.archiveFolder));
    onClick(m->buttonPlain, plainButtonCallback(m->buttonPlain, m->buttonGmail, m->buttonOutlook));
    onClick(m->buttonGmail, gmailButtonCallback(app, m->inputServerAddress, m->inputServerPort, m->inputUsername,
                                                m->inputPassword, m->buttonPlain, m->buttonGmail, m->buttonOutlook,
                                                m->window, hooks.gmail));
    onClick(m->buttonOutlook, outlookButtonCallback(app, m->inputServerAddress, m->inputServerPort, m->inputPassword,
                                                    m->buttonPlain, m->buttonGmail, m->buttonOutlook, m->window,
                                                    hooks.outlook));
    auto start = importButtonCallback(m->inputServerAddress, m->inputServerPort, m->inputUsername, m->inputPassword,
                                      m->inputImapVirtroot, m->import, m->labelProgress, m->barProgress,
                                      m->buttonImport, m->window, hooks.launchImport);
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
    new CloseGuard(m->window, m->import);
    return m;
}

} // namespace yantu::app
