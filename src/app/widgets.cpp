#include "app/widgets.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

namespace yantu::app {

namespace {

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

// A wrapped label that takes no room while it has nothing to say, so the
// empty status lines leave their height to the form.
class WrappedLabel final : public QLabel {
public:
    int heightForWidth(int width) const override { return text().isEmpty() ? 0 : QLabel::heightForWidth(width); }
    QSize sizeHint() const override { return text().isEmpty() ? QSize(0, 0) : QLabel::sizeHint(); }
    QSize minimumSizeHint() const override { return text().isEmpty() ? QSize(0, 0) : QLabel::minimumSizeHint(); }
};

} // namespace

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

QLabel* fieldLabel(const char* objectName, const char* text, QWidget* buddy)
{
    auto* l = new QLabel(QString::fromUtf8(text));
    l->setObjectName(QString::fromLatin1(objectName));
    l->setBuddy(buddy);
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

QFont scaledFont(const QWidget* w, double factor)
{
    QFont f = w->font();
    f.setPointSizeF(f.pointSizeF() * factor);
    return f;
}

} // namespace yantu::app
