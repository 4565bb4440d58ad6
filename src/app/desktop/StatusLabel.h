// A one-line label that shortens its text when the window is too narrow for it.
#pragma once

#include <QLabel>

class StatusLabel : public QLabel {
public:
    explicit StatusLabel(QWidget* parent = nullptr);
    // The whole text, parts separated by middle dots; when it does not fit, trailing parts
    // are left out (and the first part elided if need be), the whole text in the tooltip.
    void SetFullText(const QString& text);
    const QString& FullText() const { return m_fullText; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Fit();
    QString m_fullText;
};
