// A number box of the configuration dialog: as wide as its longest number in the current font.
#pragma once

#include <QLineEdit>

// The drawn size (in twips) is the least it takes; with a wider or larger font the box
// grows so that every digit of its longest number stays in view.
class NumberBox : public QLineEdit {
    Q_OBJECT
public:
    NumberBox(int maxLength, int widthTwips, int heightTwips, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    QSize m_leastSize;
};
