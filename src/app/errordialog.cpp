/*
 * Builds an error dialog as an overlay on the given widget, either from the message alone or from
 * the caller's widgets with a button to reach the message. The callback moves the work to the GUI
 * thread first, so a worker can report an error directly.
 */
#include "app/errordialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/guithread.h"

namespace yantu::app {

namespace {

void showErrorDialog(QWidget* w, const std::vector<QWidget*>& objs, const yantu::Error& err)
{
    QWidget* overlay = newOverlay(w);
    QVBoxLayout* box = overlayBox(overlay);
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
        // The empty list leads to the plain branch above, so the second dialog has no "Détails" of
        // its own. The error is captured by value because the click comes after this function has
        // returned.
        QObject::connect(details, &QPushButton::clicked, overlay, [w, err] { errorModalCallback(w, {})(err); });
    }
    pushDialog(w, overlay, close);
}

} // namespace

ErrorCallback errorModalCallback(QWidget* w, std::vector<QWidget*> objs)
{
    return [w, objs = std::move(objs)](const yantu::Error& err) {
        // The error is copied into the posted call: from another thread it runs later, when the
        // caller's reference may be gone.
        onGuiThread(w, [w, objs, err] { showErrorDialog(w, objs, err); });
    };
}

} // namespace yantu::app
