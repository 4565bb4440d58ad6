// The console pane txtDebug: appends at the end and keeps the newest line in view.
#include "ConsoleTextBox.h"

#include "DesktopLook.h"

#include <QScrollBar>
#include <QTextCursor>

// Shows appended byte text in a read-only, unwrapped pane, gathering bursts so that they are laid
// out and painted once. Append inserts at once unless the batch timer is running, in which case
// the text waits in m_pending. ShowEnd scrolls and starts the timer. FlushPending, run on its
// timeout, inserts what waited, scrolls, and restarts the timer only if something came meanwhile.
ConsoleTextBox::ConsoleTextBox(QWidget* parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("txtDebug"));
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFont(DesktopLook::FixedFont());
    setUndoRedoEnabled(false);
    m_batchTimer.setSingleShot(true);
    m_batchTimer.setInterval(kBatchInterval);
    connect(&m_batchTimer, &QTimer::timeout, this, &ConsoleTextBox::FlushPending);
}

std::size_t ConsoleTextBox::Length() const
{
    return m_length;
}

void ConsoleTextBox::Clear()
{
    clear();
    m_pending.clear();
    m_length = 0;
}

void ConsoleTextBox::Append(const std::string& text)
{
    if (text.empty())
        return;
    QString shown = DesktopLook::ToWidgetText(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Counts the bytes as given, before decoding and CR LF folding: "a\r\n" adds 3, though the
    // widget receives two characters.
    m_length += text.size();
    if (m_batchTimer.isActive())
        m_pending += shown;
    else
        InsertAtEnd(shown);
}

void ConsoleTextBox::ShowEnd()
{
    // During an interval the scroll is left to FlushPending, so a burst scrolls once.
    if (m_batchTimer.isActive()) {
        m_showPending = true;
        return;
    }
    ScrollToEnd();
    m_batchTimer.start();
}

void ConsoleTextBox::FlushPending()
{
    m_batchTimer.stop();
    // Taken before m_pending is cleared. When nothing came during the interval, the timer stays
    // stopped, so the next line shows at once.
    const bool any = !m_pending.isEmpty() || m_showPending;
    if (!m_pending.isEmpty()) {
        InsertAtEnd(m_pending);
        m_pending.clear();
    }
    if (any) {
        m_showPending = false;
        ScrollToEnd();
        // Lines may still be coming: keep gathering for another interval.
        m_batchTimer.start();
    }
}

void ConsoleTextBox::InsertAtEnd(const QString& text)
{
    // A cursor of its own, so inserting does not move the widget's caret; ScrollToEnd moves that.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
}

void ConsoleTextBox::ScrollToEnd()
{
    QTextCursor caret = textCursor();
    caret.movePosition(QTextCursor::End);
    setTextCursor(caret);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    // Unwrapped lines can be wide; the view returns to their starts.
    horizontalScrollBar()->setValue(0);
    if (isVisible())
        viewport()->repaint();
}
