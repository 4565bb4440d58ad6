// The About box's web link: a label that opens its address by mouse or keyboard.
#pragma once

#include <QLabel>

// One click opens it, as its pointing-hand cursor promises; the second click of a
// double-click does not open it again. It takes the focus with Tab, shows a focus frame,
// and Enter or Space opens it.
class WebLinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit WebLinkLabel(const QString& text, QWidget* parent = nullptr);

signals:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_endsDoubleClick = false;
};
