#include "app/errordialog.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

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
        overlay->setGeometry(m_window->rect());
        overlay->raise();
        overlay->show();
        focusTarget->setFocus(Qt::OtherFocusReason);
    }

    void remove(QWidget* overlay)
    {
        std::erase_if(m_overlays, [overlay](const Entry& e) { return e.overlay == overlay || !e.overlay; });
        overlay->hide();
        overlay->deleteLater();
        if (!m_overlays.empty()) {
            if (m_overlays.back().focus) m_overlays.back().focus->setFocus(Qt::OtherFocusReason);
        } else if (m_focusBefore) {
            m_focusBefore->setFocus(Qt::OtherFocusReason);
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
                if (e.overlay) e.overlay->setGeometry(m_window->rect());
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

void showErrorDialog(QWidget* w, const std::vector<QWidget*>& objs, const yantu::Error& err)
{
    OverlayHost* host = OverlayHost::of(w);

    // The shade over the whole window: a translucent fill of the window colour role.
    auto* overlay = new QWidget(w);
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

    auto* box = new QVBoxLayout(panel);
    auto* close = new QPushButton(QStringLiteral("Fermer"));
    if (objs.empty()) {
        auto* message = new QLabel(QString::fromStdString(err.message()));
        message->setObjectName("errorMessage");
        // Exactly the text: a message holding "<...>" must not turn into markup.
        message->setTextFormat(Qt::PlainText);
        box->addWidget(message);
        box->addWidget(close);
    } else {
        for (QWidget* obj : objs) box->addWidget(obj);
        auto* row = new QHBoxLayout;
        auto* details = new QPushButton(QStringLiteral("Détails"));
        row->addWidget(details);
        row->addWidget(close);
        box->addLayout(row);
        QObject::connect(details, &QPushButton::clicked, overlay, [w, err] { errorModalCallback(w, {})(err); });
    }
    // "Fermer" closes the very dialog that holds it.
    QPointer<QWidget> modal = overlay;
    QObject::connect(close, &QPushButton::clicked, overlay, [host, modal] {
        if (modal) host->remove(modal);
    });
    host->push(overlay, close);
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

std::vector<QWidget*> openErrorDialogs(QWidget* w)
{
    auto* host = OverlayHost::find(w);
    return host ? host->panels() : std::vector<QWidget*>{};
}

} // namespace yantu::app
