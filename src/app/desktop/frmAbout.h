// The About box: product, version, copyright, the support address and the maker's web link.
#pragma once

#include <QDialog>
#include <QUrl>

#include <functional>

class QLabel;
class QPushButton;
class WebLinkLabel;

class frmAbout : public QDialog {
    Q_OBJECT
public:
    // openUrl opens the maker's web address (the desktop's browser in the program).
    explicit frmAbout(std::function<void(const QUrl&)> openUrl, QWidget* parent = nullptr);

    // A click, Enter or Space on the link.
    void lblWebLink_Click();

    QLabel* lblTitle = nullptr;
    QLabel* lblDesc = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblDisclaimer = nullptr;
    WebLinkLabel* lblWebLink = nullptr;
    QPushButton* cmdOK = nullptr;

private:
    std::function<void(const QUrl&)> m_openUrl;
};
