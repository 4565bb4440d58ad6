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

    // A click, Enter or Space on the link: the maker's web address opens.
    void OpenWebLink();

private:
    // The controls; each carries its name as its object name, by which tests find it.
    QLabel* m_lblTitle = nullptr;
    QLabel* m_lblDesc = nullptr;
    QLabel* m_lblCopyright = nullptr;
    QLabel* m_lblDisclaimer = nullptr;
    WebLinkLabel* m_lblWebLink = nullptr;
    QPushButton* m_cmdOK = nullptr;
    std::function<void(const QUrl&)> m_openUrl;
};
