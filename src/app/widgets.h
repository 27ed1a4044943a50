#pragma once
// The small pieces the window's pages are made of.
#include <QIcon>
#include <QLabel>
#include <QSizePolicy>
#include <QStyle>
#include <QWidget>

class QFrame;
class QLineEdit;
class QPushButton;

namespace yantu::app {

// The two icons the style does not offer, drawn in the palette's text colour.
enum class Drawn { Person, Eye, EyeCrossed };

QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback);
QIcon themeIcon(const char* name, Drawn fallback);

QPushButton* button(const char* objectName, const char* text, const QIcon& icon = {});
QLineEdit* entry(const char* objectName, const char* placeholder);
// A label showing its text as it is, never read as markup.
QLabel* label(const char* objectName);
QLabel* fieldLabel(const char* objectName, const char* text, QWidget* buddy);
QFrame* separator(const char* objectName);
// A plain text that wraps, takes the width it is given and no height while empty.
QLabel* wrappedLabel(const char* objectName);
// A font `factor` times the widget's own size.
QFont scaledFont(const QWidget* w, double factor);

// A block of the window: a container with a box and no padding of its own. It
// never takes spare height, so only the window's spacers grow.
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

} // namespace yantu::app
