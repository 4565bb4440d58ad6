// The status line's label: the whole text when it fits, else cut with an ellipsis.
#include "StatusLabel.h"

#include <QEvent>

#include <algorithm>
#include <QFontMetrics>
#include <QStringList>

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // Any width: the text adapts to what the window gives it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void StatusLabel::SetFullText(const QString& text)
{
    if (text == m_fullText)
        return;
    m_fullText = text;
    Fit();
}

QSize StatusLabel::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

void StatusLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    Fit();
}

void StatusLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        Fit();
}

void StatusLabel::Fit()
{
    const int room = std::max(contentsRect().width() - std::max(indent(), 0) - 2 * margin(), 0);
    // Whole parts first: the line loses its last parts (the tooltip keeps them), and only a
    // first part too long on its own is cut with an ellipsis.
    const QString separator = QStringLiteral(" \u00B7 ");
    QStringList parts = m_fullText.split(separator);
    while (parts.size() > 1 && fontMetrics().horizontalAdvance(parts.join(separator)) > room)
        parts.removeLast();
    const QString shown = fontMetrics().elidedText(parts.join(separator), Qt::ElideRight, room);
    if (text() != shown)
        setText(shown);
    setToolTip(shown == m_fullText ? QString() : m_fullText);
}
