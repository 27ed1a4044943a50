#pragma once
// A one-line label for a path: its text stays whole (text(); the caller sets
// the tooltip), but it is drawn elided in the middle when the label is
// narrower, so a long path never widens the window.
#include <QLabel>

namespace yantu::app {

class ElidedLabel final : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The text as drawn at the label's current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace yantu::app
