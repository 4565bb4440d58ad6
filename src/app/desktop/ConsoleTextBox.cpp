// The console pane txtDebug: appends at the end and keeps the newest line in view.
#include "ConsoleTextBox.h"

#include "DesktopLook.h"

#include <QScrollBar>
#include <QTextCursor>

ConsoleTextBox::ConsoleTextBox(QWidget* parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("txtDebug"));
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFont(DesktopLook::FixedFont());
    setUndoRedoEnabled(false);
}

std::size_t ConsoleTextBox::Length() const
{
    return m_length;
}

void ConsoleTextBox::Clear()
{
    clear();
    m_length = 0;
}

void ConsoleTextBox::Append(const std::string& text)
{
    if (text.empty())
        return;
    QString shown = DesktopLook::ToWidgetText(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(shown);
    m_length += text.size();
}

void ConsoleTextBox::ShowEnd()
{
    QTextCursor caret = textCursor();
    caret.movePosition(QTextCursor::End);
    setTextCursor(caret);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    horizontalScrollBar()->setValue(0);
    if (isVisible())
        viewport()->repaint();
}
