// The About box and its web link.
#include "frmAbout.h"

#include "DesktopLook.h"
#include "MakerInfo.h"
#include "Twips.h"
#include "WebLinkLabel.h"
#include "WindowPlacement.h"
#include "modCommonFunctions.h"
#include "modGatewarden.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A label at least as large as drawn, and as large as its text needs in the dialog's font.
QLabel* MakeLabel(const std::string& text, int widthTwips, int heightTwips)
{
    auto* label = new QLabel(DesktopLook::ToWidgetText(text));
    label->setMinimumSize(Twips::Size(widthTwips, heightTwips));
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

frmAbout::frmAbout(std::function<void(const QUrl&)> openUrl, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      m_openUrl(std::move(openUrl))
{
    namespace mcf = modCommonFunctions;
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("About GWD"));
    setFont(DesktopLook::UiFont());

    const std::string title = mcf::TrimSpaces(GW_PRODUCT_NAME) + " version " + modGatewarden::AppVersion;
    lblTitle = MakeLabel(title, 4815, 255);
    lblTitle->setWordWrap(true);
    lblDesc = MakeLabel("Gatewarden for Linux", 4815, 255);
    lblCopyright = MakeLabel(mcf::TrimSpaces(GW_COPYRIGHT), 4815, 255);

    // The etched pair of lines: shadow above, white below.
    auto* etch = new QFrame;
    etch->setFrameShape(QFrame::HLine);
    etch->setFrameShadow(QFrame::Sunken);

    const std::string disclaimer =
        std::string("If you have any suggestions or comments regarding this program, send an email to ") +
        MakerInfo::kSupportEmail + ".";
    lblDisclaimer = MakeLabel(disclaimer, 4935, 495);
    lblDisclaimer->setWordWrap(true);

    lblWebLink = new WebLinkLabel(QString::fromLatin1(MakerInfo::kWebAddress));
    lblWebLink->setObjectName(QStringLiteral("lblWebLink"));
    QFont linkFont;
    linkFont.setUnderline(true);
    lblWebLink->setFont(linkFont);
    lblWebLink->setMinimumSize(Twips::Size(3615, 255));
    lblWebLink->setAlignment(Qt::AlignCenter);
    // The palette's link colour, so a dark theme keeps it readable.
    lblWebLink->setForegroundRole(QPalette::Link);
    lblWebLink->setAccessibleName(QStringLiteral("Web page: ") + QString::fromLatin1(MakerInfo::kWebAddress));
    lblWebLink->setAccessibleDescription(QStringLiteral("Opens the maker's web page in the browser"));
    connect(lblWebLink, &WebLinkLabel::activated, this, &frmAbout::lblWebLink_Click);

    // Default and cancel at once: Enter presses it, and Escape closes the box anyway.
    cmdOK = new QPushButton(QStringLiteral("OK"));
    cmdOK->setMinimumSize(Twips::Size(1095, 375));
    cmdOK->setDefault(true);
    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);

    // Drawn: 120 twips of margin, the description 15 px below the title block, the lines
    // between copyright and disclaimer, and the link beside the OK button at the bottom.
    auto* column = new QVBoxLayout(this);
    const int margin = Twips::ToPixels(120);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addWidget(lblTitle);
    column->addWidget(lblDesc);
    column->addSpacing(Twips::ToPixels(225));
    column->addWidget(lblCopyright);
    column->addSpacing(Twips::ToPixels(105));
    column->addWidget(etch);
    column->addSpacing(Twips::ToPixels(105));
    column->addWidget(lblDisclaimer);
    column->addSpacing(Twips::ToPixels(105));
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(Twips::ToPixels(225));
    bottom->addWidget(lblWebLink, 1, Qt::AlignBottom);
    bottom->addWidget(cmdOK, 0, Qt::AlignBottom);
    column->addLayout(bottom);
    setTabOrder(cmdOK, lblWebLink);
    cmdOK->setFocus();

    WindowPlacement::CentreOnOwnerWhenShown(this);
}

void frmAbout::lblWebLink_Click()
{
    if (m_openUrl)
        m_openUrl(QUrl(QString::fromLatin1(MakerInfo::kWebAddress)));
}
