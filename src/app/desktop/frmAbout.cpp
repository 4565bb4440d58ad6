// The About box and its web link.
#include "frmAbout.h"

#include "DesktopLook.h"
#include "MakerInfo.h"
#include "Twips.h"
#include "modCommonFunctions.h"
#include "modGatewarden.h"

#include <QFrame>
#include <QPushButton>

namespace {

QLabel* Place(QLabel* label, const QRect& place)
{
    label->setFont(DesktopLook::UiFont());
    label->setGeometry(place);
    return label;
}

} // namespace

void WebLinkLabel::mouseDoubleClickEvent(QMouseEvent* event)
{
    QLabel::mouseDoubleClickEvent(event);
    emit doubleClicked();
}

frmAbout::frmAbout(std::function<void(const QUrl&)> openUrl, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_openUrl(std::move(openUrl))
{
    namespace mcf = modCommonFunctions;
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("About GWD"));
    setFont(DesktopLook::UiFont());
    setFixedSize(Twips::Size(5175, 2415));

    const std::string title = mcf::TrimSpaces(GW_PRODUCT_NAME) + " version " + modGatewarden::AppVersion;
    lblTitle = Place(new QLabel(DesktopLook::ToWidgetText(title), this), Twips::Rect(120, 120, 4815, 255));
    lblTitle->setWordWrap(true);
    lblTitle->setStyleSheet(QStringLiteral("color: black"));
    lblDesc = Place(new QLabel(QStringLiteral("Gatewarden for Linux"), this), Twips::Rect(120, 360, 4815, 255));
    lblCopyright = Place(new QLabel(DesktopLook::ToWidgetText(mcf::TrimSpaces(GW_COPYRIGHT)), this),
                         Twips::Rect(120, 840, 4815, 255));

    // The etched pair of lines: shadow above, white below.
    auto* etch = new QFrame(this);
    etch->setFrameShape(QFrame::HLine);
    etch->setFrameShadow(QFrame::Sunken);
    etch->setGeometry(Twips::ToPixels(120), Twips::ToPixels(1200), Twips::ToPixels(5040 - 120), 2);

    const std::string disclaimer =
        std::string("If you have any suggestions or comments regarding this program, send an email to ") +
        MakerInfo::kSupportEmail + ".";
    lblDisclaimer =
        Place(new QLabel(DesktopLook::ToWidgetText(disclaimer), this), Twips::Rect(120, 1320, 4935, 495));
    lblDisclaimer->setWordWrap(true);
    lblDisclaimer->setStyleSheet(QStringLiteral("color: black"));

    lblWebLink = new WebLinkLabel(QString::fromLatin1(MakerInfo::kWebAddress), this);
    QFont linkFont = DesktopLook::UiFont();
    linkFont.setUnderline(true);
    lblWebLink->setFont(linkFont);
    lblWebLink->setGeometry(Twips::Rect(120, 2040, 3615, 255));
    lblWebLink->setAlignment(Qt::AlignCenter);
    lblWebLink->setStyleSheet(QStringLiteral("color: blue"));
    lblWebLink->setCursor(Qt::PointingHandCursor);
    connect(lblWebLink, &WebLinkLabel::doubleClicked, this, &frmAbout::lblWebLink_DblClick);

    // Default and cancel at once: Enter presses it, and Escape closes the box anyway.
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setGeometry(Twips::Rect(3960, 1920, 1095, 375));
    cmdOK->setDefault(true);
    connect(cmdOK, &QPushButton::clicked, this, &QDialog::accept);
}

void frmAbout::lblWebLink_DblClick()
{
    if (m_openUrl)
        m_openUrl(QUrl(QString::fromLatin1(MakerInfo::kWebAddress)));
}
