// Number boxes sized from the font's digits, never smaller than drawn.
#include "NumberBox.h"

#include "DrawnUnits.h"

#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

NumberBox::NumberBox(int maxLength, int drawnWidth, int drawnHeight, QWidget* parent)
    : QLineEdit(parent), m_leastSize(DrawnUnits::Size(drawnWidth, drawnHeight))
{
    setMaxLength(maxLength);
    // Digits and the decimal point: a typed "9.5" is read as the settings read it (rounded
    // half to even). Anything else typed or pasted is refused.
    setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]*")), this));
    setInputMethodHints(Qt::ImhDigitsOnly);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize NumberBox::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    int widestDigit = 0;
    for (char digit = '0'; digit <= '9'; ++digit)
        widestDigit = std::max(widestDigit, metrics.horizontalAdvance(QLatin1Char(digit)));
    // The text as QLineEdit lays it out: two pixels of margin on each side, one more for
    // the caret after the last digit, then the style's frame around it.
    const QMargins text = textMargins();
    const int width = widestDigit * maxLength() + 2 * 2 + 1 + text.left() + text.right();
    const int height = std::max(metrics.height(), 14) + 2 * 1 + text.top() + text.bottom();
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QSize framed = style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, height), this);
    return framed.expandedTo(m_leastSize);
}

QSize NumberBox::minimumSizeHint() const
{
    return sizeHint();
}
