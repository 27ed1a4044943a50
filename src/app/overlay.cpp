#include "app/overlay.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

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

} // namespace

QWidget* newOverlay(QWidget* w)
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

QWidget* overlayPanel(QWidget* overlay) { return overlay->findChild<QWidget*>("errorDialog"); }

QVBoxLayout* overlayBox(QWidget* overlay) { return static_cast<QVBoxLayout*>(overlayPanel(overlay)->layout()); }

void pushDialog(QWidget* w, QWidget* dialog, QPushButton* close)
{
    // Every overlay is a Shade: only newOverlay makes them.
    auto* overlay = static_cast<Shade*>(dialog);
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

std::vector<QWidget*> openErrorDialogs(QWidget* w)
{
    auto* host = OverlayHost::find(w);
    return host ? host->panels() : std::vector<QWidget*>{};
}

} // namespace yantu::app
