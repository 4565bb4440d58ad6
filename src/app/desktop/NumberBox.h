// A number box of the configuration dialog: digits only, as wide as its longest number in the current font.
#pragma once

#include <QLineEdit>

// The size it was drawn at is the least it takes; with a wider or larger font the box
// grows so that every digit of its longest number stays in view.
class NumberBox : public QLineEdit {
    Q_OBJECT
public:
    NumberBox(int maxLength, int drawnWidth, int drawnHeight, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    QSize m_leastSize;
};
