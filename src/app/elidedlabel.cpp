/*
 * Keeps a long text from widening its window: the size hints cap the width asked for, and painting
 * draws a copy shortened to the current width, while text() keeps the whole.
 */
#include "app/elidedlabel.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

namespace yantu::app {

namespace {
constexpr int kHintChars = 40; // as wide as the label asks to be
constexpr int kMinimumChars = 8;
} // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // Ignored lets a layout make the label narrower or wider than its hints; Fixed takes the
    // height from sizeHint(), so an empty text collapses the row.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize ElidedLabel::sizeHint() const
{
    if (text().isEmpty()) return {0, 0}; // nothing to show takes no room
    const QFontMetrics fm = fontMetrics();
    const QMargins m = contentsMargins();
    // With characters averaging 7 pixels, a 500-pixel text asks for 280, a 100-pixel one for 100,
    // margins apart.
    const int want = std::min(fm.horizontalAdvance(text()), fm.averageCharWidth() * kHintChars);
    return {want + m.left() + m.right(), fm.height() + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    if (text().isEmpty()) return {0, 0};
    const QFontMetrics fm = fontMetrics();
    const QMargins m = contentsMargins();
    return {fm.averageCharWidth() * kMinimumChars + m.left() + m.right(), fm.height() + m.top() + m.bottom()};
}

QString ElidedLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QStyleOption opt;
    opt.initFrom(this);
    style()->drawItemText(&p, contentsRect(), int(alignment()) | Qt::TextSingleLine, opt.palette, isEnabled(),
                          shownText(), foregroundRole());
}

} // namespace yantu::app
