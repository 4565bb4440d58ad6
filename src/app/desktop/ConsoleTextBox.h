// The console pane txtDebug: a locked text box that the activity trail appends lines to.
#pragma once

#include <QPlainTextEdit>

#include "ConsolePane.h"

// Holds the lines as the trail gave them. Length() counts the bytes appended since the
// last Clear(), CR LF as two, so DebugText's 65535 rule sees the text it wrote rather
// than the widget's own line separators.
class ConsoleTextBox : public QPlainTextEdit, public ConsolePane {
public:
    explicit ConsoleTextBox(QWidget* parent = nullptr);

    std::size_t Length() const override;
    void Clear() override;
    // Inserted at the end through a cursor: the layout grows by the new lines only.
    void Append(const std::string& text) override;
    void ShowEnd() override;

private:
    std::size_t m_length = 0;
};
