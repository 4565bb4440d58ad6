// The About box and its web link.
#include "frmAbout.h"

#include "DesktopLook.h"
#include "MakerInfo.h"
#include "DrawnUnits.h"
#include "WebLinkLabel.h"
#include "WindowPlacement.h"
#include "Product.h"
#include "TextEdits.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A label at least as large as drawn, and as large as its text needs in the dialog's font.
QLabel* MakeLabel(const std::string& text, int drawnWidth, int drawnHeight)
{
    auto* label = new QLabel(DesktopLook::ToWidgetText(text));
    label->setMinimumSize(DrawnUnits::Size(drawnWidth, drawnHeight));
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

frmAbout::frmAbout(std::function<void(const QUrl&)> openUrl, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      m_openUrl(std::move(openUrl))
{
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("About GWD"));
    setFont(DesktopLook::UiFont());

    const std::string title = common::TrimSpaces(GW_PRODUCT_NAME) + " version " + common::kVersion;
    m_lblTitle = MakeLabel(title, 4815, 255);
    m_lblTitle->setObjectName(QStringLiteral("lblTitle"));
    m_lblTitle->setWordWrap(true);
    m_lblDesc = MakeLabel("Gatewarden for Linux", 4815, 255);
    m_lblDesc->setObjectName(QStringLiteral("lblDesc"));
    m_lblCopyright = MakeLabel(common::TrimSpaces(GW_COPYRIGHT), 4815, 255);
    m_lblCopyright->setObjectName(QStringLiteral("lblCopyright"));

    // The etched pair of lines: shadow above, white below.
    auto* etch = new QFrame;
    etch->setFrameShape(QFrame::HLine);
    etch->setFrameShadow(QFrame::Sunken);

    const std::string disclaimer =
        std::string("If you have any suggestions or comments regarding this program, send an email to ") +
        MakerInfo::kSupportEmail + ".";
    m_lblDisclaimer = MakeLabel(disclaimer, 4935, 495);
    m_lblDisclaimer->setObjectName(QStringLiteral("lblDisclaimer"));
    m_lblDisclaimer->setWordWrap(true);

    m_lblWebLink = new WebLinkLabel(QString::fromLatin1(MakerInfo::kWebAddress));
    m_lblWebLink->setObjectName(QStringLiteral("lblWebLink"));
    QFont linkFont;
    linkFont.setUnderline(true);
    m_lblWebLink->setFont(linkFont);
    m_lblWebLink->setMinimumSize(DrawnUnits::Size(3615, 255));
    m_lblWebLink->setAlignment(Qt::AlignCenter);
    // The palette's link colour, so a dark theme keeps it readable.
    m_lblWebLink->setForegroundRole(QPalette::Link);
    m_lblWebLink->setAccessibleName(QStringLiteral("Web page: ") + QString::fromLatin1(MakerInfo::kWebAddress));
    m_lblWebLink->setAccessibleDescription(QStringLiteral("Opens the maker's web page in the browser"));
    connect(m_lblWebLink, &WebLinkLabel::activated, this, &frmAbout::OpenWebLink);

    // Default and cancel at once: Enter presses it, and Escape closes the box anyway.
    m_cmdOK = new QPushButton(QStringLiteral("OK"));
    m_cmdOK->setObjectName(QStringLiteral("cmdOK"));
    m_cmdOK->setMinimumSize(DrawnUnits::Size(1095, 375));
    m_cmdOK->setDefault(true);
    connect(m_cmdOK, &QPushButton::clicked, this, &QDialog::accept);

    // Drawn: 120 units of margin, the description 15 px below the title block, the lines
    // between copyright and disclaimer, and the link beside the OK button at the bottom.
    auto* column = new QVBoxLayout(this);
    const int margin = DrawnUnits::ToPixels(120);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addWidget(m_lblTitle);
    column->addWidget(m_lblDesc);
    column->addSpacing(DrawnUnits::ToPixels(225));
    column->addWidget(m_lblCopyright);
    column->addSpacing(DrawnUnits::ToPixels(105));
    column->addWidget(etch);
    column->addSpacing(DrawnUnits::ToPixels(105));
    column->addWidget(m_lblDisclaimer);
    column->addSpacing(DrawnUnits::ToPixels(105));
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(DrawnUnits::ToPixels(225));
    bottom->addWidget(m_lblWebLink, 1, Qt::AlignBottom);
    bottom->addWidget(m_cmdOK, 0, Qt::AlignBottom);
    column->addLayout(bottom);
    setTabOrder(m_cmdOK, m_lblWebLink);
    m_cmdOK->setFocus();

    WindowPlacement::CentreOnOwnerWhenShown(this);
}

void frmAbout::OpenWebLink()
{
    if (m_openUrl)
        m_openUrl(QUrl(QString::fromLatin1(MakerInfo::kWebAddress)));
}
