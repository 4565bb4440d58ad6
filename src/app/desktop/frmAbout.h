// The About box: product, version, copyright, the support address and the maker's web link.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QUrl>

#include <functional>

class QPushButton;

// A label that opens its address on a double-click.
class WebLinkLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class frmAbout : public QDialog {
    Q_OBJECT
public:
    // openUrl opens the maker's web address (the desktop's browser in the program).
    explicit frmAbout(std::function<void(const QUrl&)> openUrl, QWidget* parent = nullptr);

    void lblWebLink_DblClick();

    QLabel* lblTitle = nullptr;
    QLabel* lblDesc = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblDisclaimer = nullptr;
    WebLinkLabel* lblWebLink = nullptr;
    QPushButton* cmdOK = nullptr;

private:
    std::function<void(const QUrl&)> m_openUrl;
};
