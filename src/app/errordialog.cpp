#include "app/errordialog.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <string_view>

#include "app/advice.h"
#include "core/diagnosis.h"
#include "core/mail/encoded_word.h"
#include "core/import/refused_archive.h"

namespace yantu::app {

namespace {

bool isInputEvent(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease: return true;
    default: return false;
    }
}

// One per window that has shown an error dialog: keeps the overlays covering the
// window as it is resized, and lets input reach only the newest one (a click on
// the shade, or on anything beneath, is dropped; focus that wanders below, as a
// Tab can make it, is brought back).
class OverlayHost final : public QObject {
public:
    explicit OverlayHost(QWidget* w) : QObject(w), m_window(w)
    {
        setObjectName("errorOverlayHost");
        w->installEventFilter(this);
        qApp->installEventFilter(this);
    }

    static OverlayHost* of(QWidget* w)
    {
        if (auto* host = find(w)) return host;
        return new OverlayHost(w);
    }

    // Only this class names a child so; no meta-object of its own to cast with.
    static OverlayHost* find(QWidget* w)
    {
        return static_cast<OverlayHost*>(w->findChild<QObject*>("errorOverlayHost", Qt::FindDirectChildrenOnly));
    }

    void push(QWidget* overlay, QWidget* focusTarget)
    {
        if (m_overlays.empty()) m_focusBefore = QApplication::focusWidget();
        m_overlays.push_back({overlay, focusTarget});
        fit(overlay);
        shadeOldestOnly();
        overlay->raise();
        overlay->show();
        focusTarget->setFocus(Qt::OtherFocusReason);
    }

    // The overlay covers the window; its dialog never gets wider than the window
    // less the padding, so long texts wrap instead of running off the right.
    void fit(QWidget* overlay)
    {
        overlay->setGeometry(m_window->rect());
        if (auto* panel = overlay->findChild<QWidget*>("errorDialog")) {
            const QMargins m = overlay->layout() ? overlay->layout()->contentsMargins() : QMargins();
            panel->setMaximumWidth(std::max(1, m_window->width() - m.left() - m.right()));
            panel->setMaximumHeight(std::max(1, m_window->height() - m.top() - m.bottom()));
        }
    }

    void remove(QWidget* overlay)
    {
        std::erase_if(m_overlays, [overlay](const Entry& e) { return e.overlay == overlay || !e.overlay; });
        overlay->hide();
        overlay->deleteLater();
        shadeOldestOnly();
        if (!m_overlays.empty()) {
            if (m_overlays.back().focus) m_overlays.back().focus->setFocus(Qt::OtherFocusReason);
        } else if (m_focusBefore) {
            m_focusBefore->setFocus(Qt::OtherFocusReason);
        }
    }

    // Stacked shades would add up to black: only the oldest dialog's is drawn.
    void shadeOldestOnly()
    {
        bool first = true;
        for (const auto& e : m_overlays) {
            if (!e.overlay) continue;
            e.overlay->setAutoFillBackground(first);
            first = false;
        }
    }

    std::vector<QWidget*> panels() const
    {
        std::vector<QWidget*> out;
        for (const auto& e : m_overlays)
            if (e.overlay) out.push_back(e.overlay->findChild<QWidget*>("errorDialog"));
        return out;
    }

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override
    {
        if (obj == m_window && ev->type() == QEvent::Resize) {
            for (const auto& e : m_overlays)
                if (e.overlay) fit(e.overlay);
            return false;
        }
        if (m_overlays.empty() || !obj->isWidgetType()) return false;
        const bool input = isInputEvent(ev->type());
        if (!input && ev->type() != QEvent::FocusIn) return false;
        auto* target = static_cast<QWidget*>(obj);
        if (target != m_window && !m_window->isAncestorOf(target)) return false;
        const Entry& top = m_overlays.back();
        if (!top.overlay || top.overlay == target || top.overlay->isAncestorOf(target)) return false;
        if (input) return true;
        // Focus moved below the newest dialog: give it back, once this change is done.
        QMetaObject::invokeMethod(
            this, [focus = top.focus] { if (focus) focus->setFocus(Qt::OtherFocusReason); },
            Qt::QueuedConnection);
        return false;
    }

private:
    struct Entry {
        QPointer<QWidget> overlay;
        QPointer<QWidget> focus;
    };
    QWidget* m_window;
    std::vector<Entry> m_overlays;
    QPointer<QWidget> m_focusBefore;
};

// The shade over the whole window, holding one dialog. Escape closes the dialog;
// Enter presses the focused button, and closes the dialog when none has focus.
class Shade final : public QWidget {
public:
    explicit Shade(QWidget* w) : QWidget(w) {}
    std::function<void()> onClose; // not QWidget::close: the host removes the dialog

protected:
    void keyPressEvent(QKeyEvent* ev) override
    {
        const int key = ev->key();
        if (key != Qt::Key_Escape && key != Qt::Key_Return && key != Qt::Key_Enter) return QWidget::keyPressEvent(ev);
        auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
        if (key != Qt::Key_Escape && button && isAncestorOf(button))
            button->click();
        else if (onClose)
            onClose();
    }
};

// A new shaded dialog on w: its panel, with a vertical box to fill.
Shade* newOverlay(QWidget* w)
{
    // A translucent fill of the window colour role.
    auto* overlay = new Shade(w);
    overlay->setObjectName("errorOverlay");
    overlay->setAutoFillBackground(true);
    QPalette shade = overlay->palette();
    shade.setColor(QPalette::Window, QColor(0, 0, 0, 96));
    overlay->setPalette(shade);
    auto* outer = new QVBoxLayout(overlay); // the style's padding keeps the dialog inside the window

    auto* panel = new QFrame(overlay);
    panel->setObjectName("errorDialog");
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setAutoFillBackground(true);
    QPalette opaque = panel->palette();
    opaque.setColor(QPalette::Window, w->palette().color(QPalette::Window));
    panel->setPalette(opaque);
    outer->addWidget(panel, 0, Qt::AlignCenter);
    new QVBoxLayout(panel);
    return overlay;
}

// Shows the dialog built on overlay, "Fermer" closing it (as Escape does).
void pushDialog(QWidget* w, Shade* overlay, QPushButton* close)
{
    OverlayHost* host = OverlayHost::of(w);
    // "Fermer" closes the very dialog that holds it.
    QPointer<QWidget> modal = overlay;
    auto closeIt = [host, modal] {
        if (modal) host->remove(modal);
    };
    QObject::connect(close, &QPushButton::clicked, overlay, closeIt);
    overlay->onClose = closeIt;
    host->push(overlay, close);
}

void showErrorDialog(QWidget* w, const std::vector<QWidget*>& objs, const yantu::Error& err)
{
    Shade* overlay = newOverlay(w);
    auto* box = static_cast<QVBoxLayout*>(overlay->findChild<QWidget*>("errorDialog")->layout());
    auto* close = new QPushButton(QStringLiteral("Fermer"));
    if (objs.empty()) {
        auto* message = new QLabel(QString::fromStdString(err.message()));
        message->setObjectName("errorMessage");
        // Exactly the text: a message holding "<...>" must not turn into markup.
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box->addWidget(message);
        box->addWidget(close);
    } else {
        for (QWidget* obj : objs) {
            if (auto* label = qobject_cast<QLabel*>(obj)) label->setWordWrap(true);
            box->addWidget(obj);
        }
        auto* row = new QHBoxLayout;
        auto* details = new QPushButton(QStringLiteral("Détails"));
        row->addWidget(details);
        row->addWidget(close);
        box->addLayout(row);
        QObject::connect(details, &QPushButton::clicked, overlay, [w, err] { errorModalCallback(w, {})(err); });
    }
    pushDialog(w, overlay, close);
}

QString refusedTitle(int n)
{
    return n == 1 ? QStringLiteral("1 message refusé par le serveur")
                  : QStringLiteral("%1 messages refusés par le serveur").arg(n);
}

QString archiveTitle(int n)
{
    return n == 1 ? QStringLiteral("1 problème dans l'archive") : QStringLiteral("%1 problèmes dans l'archive").arg(n);
}

// The server's own words in an append error, without the layers around them
// ("Failed to execute operation: imap: ... the server answered") and without
// Dovecot's timing note.
QString serverText(const std::string& reason)
{
    QString text = QString::fromStdString(reason);
    for (const QString& marker : {QStringLiteral("the server answered "), QStringLiteral("imap: ")}) {
        const qsizetype at = text.lastIndexOf(marker);
        if (at >= 0) {
            text = text.mid(at + marker.size());
            break;
        }
    }
    static const QRegularExpression timing(QStringLiteral("\\s*\\(\\d+\\.\\d+ \\+ \\d+\\.\\d+( \\+ \\d+)? secs\\)\\.?\\s*$"));
    return text.remove(timing).trimmed();
}

QString decodedSender(const std::string& from)
{
    auto decoded = mail::decodeHeader(from);
    return QString::fromStdString(decoded ? *decoded : from);
}

} // namespace

QString refusedEntryText(const RefusedMessage& m)
{
    const Fact fact = diagnose(m.reason).fact;
    return QStringLiteral("De : %1\nSujet : %2\nDate : %3\nRaison : %4\n    %5")
        .arg(decodedSender(m.from), QString::fromStdString(m.subject), QString::fromStdString(m.date),
             frenchRefusalReason(fact), serverText(m.reason));
}

bool isArchiveSide(const RefusedMessage& m) { return m.bytes.empty() || isArchiveProblem(diagnose(m.reason).fact); }

namespace {

// The messages of one dialog, the server's refusals apart from the archive's
// own problems, and what "Enregistrer…" writes.
class RefusedList final : public QObject {
public:
    struct Section {
        QLabel* title;
        QListWidget* list;
    };
    RefusedList(QObject* parent, Section refused, Section archive, QPushButton* save)
        : QObject(parent), m_refused(refused), m_archive(archive), m_save(save)
    {
        setObjectName("refusedState");
        // Nothing to write until the server has refused a message.
        m_save->setEnabled(false);
    }

    void add(std::shared_ptr<const RefusedMessage> message)
    {
        if (isArchiveSide(*message)) {
            addArchiveProblem(refusedEntryText(*message));
            return;
        }
        m_refused.list->addItem(refusedEntryText(*message));
        m_messages.push_back(std::move(message));
        m_save->setEnabled(true);
        show(m_refused, refusedTitle(static_cast<int>(m_messages.size())));
    }

    void addArchiveProblem(const QString& text)
    {
        m_archive.list->addItem(text);
        show(m_archive, archiveTitle(m_archive.list->count()));
    }

    // The save dialog has asked before an existing file is replaced.
    Result<void> save(const QString& path) const
    {
        return writeRefusedArchive(path.toUtf8().toStdString(), m_messages, true);
    }

private:
    static void show(const Section& s, const QString& title)
    {
        s.title->setText(title);
        s.title->setVisible(true);
        s.list->setVisible(true);
        // The newest is the one in view.
        s.list->scrollToBottom();
    }

    Section m_refused;
    Section m_archive;
    QPushButton* m_save;
    std::vector<std::shared_ptr<const RefusedMessage>> m_messages;
};

RefusedList* openRefusedList(QWidget* w)
{
    for (QWidget* panel : openErrorDialogs(w))
        // Only this class names an object so; no meta-object of its own to cast with.
        if (auto* list = panel->parentWidget()->findChild<QObject*>("refusedState", Qt::FindDirectChildrenOnly))
            return static_cast<RefusedList*>(list);
    return nullptr;
}

} // namespace

QFileDialog* saveFileDialog(QWidget* parent, const QString& title, const char* objectName, const QString& filter,
                            const QString& suffix, const QString& name)
{
    auto* dialog = new QFileDialog(parent, title);
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // A link chosen stays the link, which the writer refuses, never its target.
    dialog->setOption(QFileDialog::DontResolveSymlinks);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({filter, QStringLiteral("Tous les fichiers (*)")});
    dialog->setDefaultSuffix(suffix);
    dialog->selectFile(name);
    return dialog;
}

namespace {

void saveRefused(QWidget* w, QWidget* panel, QPointer<RefusedList> state)
{
    auto* dialog = saveFileDialog(panel, QStringLiteral("Enregistrer les messages refusés"), "refusedSaveDialog",
                                  QStringLiteral("Archives .tar.gz (*.tar.gz)"), QStringLiteral("tar.gz"),
                                  QStringLiteral("messages-refuses.tar.gz"));
    QObject::connect(dialog, &QFileDialog::fileSelected, panel, [w, panel, state](const QString& file) {
        if (!state) return;
        auto saved = state->save(file);
        auto* note = panel->findChild<QLabel*>("refusedSaved");
        if (!saved) {
            errorModalCallback(w, {})(Error("Les messages refusés n'ont pas pu être enregistrés : " +
                                            saved.error().message()));
            return;
        }
        if (note) note->setText(QStringLiteral("Enregistrés dans %1").arg(QDir::toNativeSeparators(file)));
    });
    dialog->open();
}

RefusedList::Section section(QVBoxLayout* box, const char* titleName, const char* listName)
{
    auto* title = new QLabel;
    title->setObjectName(QString::fromLatin1(titleName));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* list = new QListWidget;
    list->setObjectName(QString::fromLatin1(listName));
    list->setWordWrap(true);
    list->setTextElideMode(Qt::ElideNone);
    list->setResizeMode(QListView::Adjust);
    list->setMinimumSize(360, 120);
    // One message's lines apart from the next one's.
    list->setSpacing(3);
    list->setAlternatingRowColors(true);
    list->setFocusPolicy(Qt::NoFocus);
    box->addWidget(title);
    box->addWidget(list, 1);
    title->setVisible(false);
    list->setVisible(false);
    return {title, list};
}

RefusedList* newRefusedDialog(QWidget* w)
{
    Shade* overlay = newOverlay(w);
    QWidget* panel = overlay->findChild<QWidget*>("errorDialog");
    auto* box = static_cast<QVBoxLayout*>(panel->layout());
    auto* hint = new QLabel(QStringLiteral("Ces messages n'ont pas été importés ; les autres l'ont été. « Enregistrer… » "
                                           "écrit ceux que le serveur a refusés dans une archive .tar.gz, chacun dans "
                                           "son dossier : importée plus tard comme une archive restaurée, elle les "
                                           "remet à leur place."));
    hint->setObjectName("refusedHint");
    hint->setWordWrap(true);
    box->addWidget(hint);
    const auto refused = section(box, "refusedTitle", "refusedList");
    const auto archive = section(box, "archiveTitle", "archiveList");
    auto* saved = new QLabel;
    saved->setObjectName("refusedSaved");
    saved->setWordWrap(true);
    box->addWidget(saved);
    auto* row = new QHBoxLayout;
    auto* save = new QPushButton(QStringLiteral("Enregistrer…"));
    save->setObjectName("refusedSave");
    auto* close = new QPushButton(QStringLiteral("Fermer"));
    row->addWidget(save);
    row->addWidget(close);
    box->addLayout(row);
    auto* state = new RefusedList(overlay, refused, archive, save);
    QObject::connect(save, &QPushButton::clicked, panel,
                     [w, panel, guarded = QPointer<RefusedList>(state)] { saveRefused(w, panel, guarded); });
    pushDialog(w, overlay, close);
    return state;
}

void showRefused(QWidget* w, std::shared_ptr<const RefusedMessage> message)
{
    RefusedList* list = openRefusedList(w);
    if (!list) list = newRefusedDialog(w);
    list->add(std::move(message));
}

void showArchiveProblem(QWidget* w, const QString& text)
{
    RefusedList* list = openRefusedList(w);
    if (!list) list = newRefusedDialog(w);
    const Diagnosis d = diagnose(text.toStdString());
    list->addArchiveProblem(QStringLiteral("%1\n    %2").arg(frenchAdvice(d).what, text));
}

} // namespace

ErrorCallback errorModalCallback(QWidget* w, std::vector<QWidget*> objs)
{
    return [w, objs = std::move(objs)](const yantu::Error& err) {
        if (QThread::currentThread() == qApp->thread()) {
            showErrorDialog(w, objs, err);
            return;
        }
        // Posted events to one receiver are handled in the order they were posted.
        QMetaObject::invokeMethod(w, [w, objs, err] { showErrorDialog(w, objs, err); }, Qt::QueuedConnection);
    };
}

void archiveProblemDialog(QWidget* w, const std::string& text)
{
    const QString t = QString::fromStdString(text);
    if (QThread::currentThread() == qApp->thread()) {
        showArchiveProblem(w, t);
        return;
    }
    QMetaObject::invokeMethod(w, [w, t] { showArchiveProblem(w, t); }, Qt::QueuedConnection);
}

void refusedMessageDialog(QWidget* w, std::shared_ptr<const RefusedMessage> message)
{
    if (QThread::currentThread() == qApp->thread()) {
        showRefused(w, std::move(message));
        return;
    }
    QMetaObject::invokeMethod(w, [w, message] { showRefused(w, message); }, Qt::QueuedConnection);
}

std::vector<QWidget*> openErrorDialogs(QWidget* w)
{
    auto* host = OverlayHost::find(w);
    return host ? host->panels() : std::vector<QWidget*>{};
}

} // namespace yantu::app
