// The console pane txtDebug: a locked text box that the activity trail appends lines to.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTimer>

#include "ConsolePane.h"

// Holds the lines as the trail gave them. Length() counts the bytes appended since the
// last Clear(), CR LF as two, so the trail's 65535 rule sees the text it wrote rather
// than the widget's own line separators.
//
// A line that comes alone shows at once. Lines that follow it within kBatchInterval are
// gathered and shown together when the interval ends: a server writing hundreds of lines
// a second would otherwise spend its time laying out and painting one line at a time.
class ConsoleTextBox : public QPlainTextEdit, public logging::ConsolePane {
public:
    explicit ConsoleTextBox(QWidget* parent = nullptr);

    static constexpr int kBatchInterval = 40; // milliseconds

    std::size_t Length() const override;
    void Clear() override;
    // Inserted at the end through a cursor: the layout grows by the new lines only.
    void Append(const std::string& text) override;
    void ShowEnd() override;

    // Shows the gathered lines now, scrolled to the end.
    void FlushPending();

private:
    void InsertAtEnd(const QString& text);
    void ScrollToEnd();

    std::size_t m_length = 0;
    QString m_pending;
    bool m_showPending = false;
    QTimer m_batchTimer;
};
