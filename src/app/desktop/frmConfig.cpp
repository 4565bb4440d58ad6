// The configuration dialog: its controls, loading from and saving to the settings file.
#include "frmConfig.h"

#include "DesktopLook.h"
#include "ServerSettings.h"
#include "SettingsFile.h"
#include "Twips.h"
#include "modCommonFunctions.h"
#include "modGatewarden.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>

#include <algorithm>

namespace mcf = modCommonFunctions;

namespace {

QGroupBox* MakeFrame(const char* caption, QWidget* parent, const QRect& place)
{
    auto* frame = new QGroupBox(QString::fromLatin1(caption), parent);
    frame->setFont(DesktopLook::UiFont(true));
    frame->setGeometry(place);
    return frame;
}

QLabel* MakeLabel(const char* caption, QWidget* parent, int left, int top)
{
    auto* label = new QLabel(QString::fromLatin1(caption), parent);
    label->setFont(DesktopLook::UiFont());
    label->move(Twips::ToPixels(left), Twips::ToPixels(top));
    label->adjustSize();
    return label;
}

QLineEdit* MakeNumberBox(QWidget* parent, int left, int top, int maxLength, const char* toolTip)
{
    auto* box = new QLineEdit(parent);
    box->setFont(DesktopLook::UiFont());
    box->setGeometry(Twips::Rect(left, top, 735, 315));
    box->setMaxLength(maxLength);
    box->setToolTip(QString::fromLatin1(toolTip));
    box->setInputMethodHints(Qt::ImhDigitsOnly);
    return box;
}

// Labels size to their text. Drawn for Tahoma 8.25 pt, the boxes sit just right of the
// longest label; with a wider system font they move right so that no label is cut.
void KeepBoxesClearOfLabels(std::initializer_list<QLabel*> labels, std::initializer_list<QLineEdit*> boxes)
{
    int labelsRight = 0;
    for (const QLabel* label : labels)
        labelsRight = std::max(labelsRight, label->geometry().right());
    for (QLineEdit* box : boxes) {
        const int left = std::max(box->x(), labelsRight + Twips::ToPixels(90));
        box->move(left, box->y());
    }
}

} // namespace

frmConfig::frmConfig(std::string settingsPath, std::string policyFilePath, std::function<bool()> isActive,
                     QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_settingsPath(std::move(settingsPath)), m_policyFilePath(std::move(policyFilePath)),
      m_isActive(std::move(isActive))
{
    setObjectName(QStringLiteral("frmConfig"));
    setWindowTitle(QStringLiteral("GWD Configuration"));
    setFont(DesktopLook::UiFont());
    setFixedSize(Twips::Size(5655, 5415));
    BuildControls();
}

frmConfig::~frmConfig() = default;

void frmConfig::BuildControls()
{
    // The tab strip's border, drawn under the tab row as the strip's body.
    auto* strip = new QFrame(this);
    strip->setFrameShape(QFrame::StyledPanel);
    strip->setGeometry(Twips::Rect(120, 120, 5415, 4695));

    tbsOptions = new QTabBar(this);
    tbsOptions->setObjectName(QStringLiteral("tbsOptions"));
    tbsOptions->addTab(QStringLiteral("&General"));
    tbsOptions->addTab(QStringLiteral("&Advanced"));
    tbsOptions->setDrawBase(false);
    tbsOptions->move(Twips::ToPixels(120), Twips::ToPixels(120));
    tbsOptions->resize(tbsOptions->sizeHint());
    strip->setGeometry(strip->x(), tbsOptions->geometry().bottom(), strip->width(),
                       Twips::ToPixels(120 + 4695) - tbsOptions->geometry().bottom());

    for (std::size_t i = 0; i < picOptions.size(); ++i) {
        picOptions[i] = new QWidget(this);
        picOptions[i]->setObjectName(QStringLiteral("picOptions%1").arg(i));
        picOptions[i]->setGeometry(Twips::Rect(240, 480, 5175, 4215));
    }

    fraGeneral = MakeFrame("General", picOptions[0], Twips::Rect(0, 0, 5175, 1095));
    lblListenPort = MakeLabel("Server Listening Port:", fraGeneral, 120, 240);
    tListenPort = MakeNumberBox(fraGeneral, 1920, 240, 5, "The port to listen for incoming connections. Default = 843");
    lblMaxConnections = MakeLabel("Maximum Connections:", fraGeneral, 120, 600);
    tMaxConnections = MakeNumberBox(fraGeneral, 1920, 600, 3,
                                    "The maximum number of connections allowed at one time. Default = 50");

    fraPolicy = MakeFrame("Policy", picOptions[0], Twips::Rect(0, 1200, 5175, 2895));
    tPolicy = new QPlainTextEdit(fraPolicy);
    tPolicy->setGeometry(Twips::Rect(120, 240, 4935, 2535));
    tPolicy->setFont(DesktopLook::FixedFont());
    tPolicy->setLineWrapMode(QPlainTextEdit::NoWrap);
    tPolicy->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tPolicy->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tPolicy->setTabChangesFocus(true);
    tPolicy->setToolTip(QStringLiteral("The policy to submit when requested."));

    // One row taller than the three rows of its first design, for the per-address cap.
    fraAdvanced = MakeFrame("Advanced", picOptions[1], Twips::Rect(0, 0, 5175, 1815));
    lblTimeoutDefault = MakeLabel("Default Timeout:", fraAdvanced, 120, 240);
    tTimeoutDefault = MakeNumberBox(fraAdvanced, 2040, 240, 3,
                                    "The number of seconds before an inactive connection is terminated. Default = 10");
    lblCounterInvalid = MakeLabel("Max. Invalid Commands:", fraAdvanced, 120, 600);
    tCounterInvalid = MakeNumberBox(
        fraAdvanced, 2040, 600, 3,
        "The number of invalid commands accepted before the connection is terminated. Default = 1");
    lblMaxCommandLength = MakeLabel("Max. Command Length:", fraAdvanced, 120, 960);
    tMaxCommandLength = MakeNumberBox(fraAdvanced, 2040, 960, 4,
                                      "The number of bytes accepted before the connection is terminated. Default = 32");
    lblMaxPerAddress = MakeLabel("Max. Per Address:", fraAdvanced, 120, 1320);
    tMaxPerAddress = MakeNumberBox(fraAdvanced, 2040, 1320, 3,
                                   "The number of connections one client address may hold at one time; "
                                   "0 allows any number. Default = 0");

    KeepBoxesClearOfLabels({lblListenPort, lblMaxConnections}, {tListenPort, tMaxConnections});
    KeepBoxesClearOfLabels({lblTimeoutDefault, lblCounterInvalid, lblMaxCommandLength, lblMaxPerAddress},
                           {tTimeoutDefault, tCounterInvalid, tMaxCommandLength, tMaxPerAddress});

    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setGeometry(Twips::Rect(3240, 4920, 1095, 375));
    cmdOK->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setGeometry(Twips::Rect(4440, 4920, 1095, 375));

    tListenPort->setObjectName(QStringLiteral("tListenPort"));
    tMaxConnections->setObjectName(QStringLiteral("tMaxConnections"));
    tTimeoutDefault->setObjectName(QStringLiteral("tTimeoutDefault"));
    tCounterInvalid->setObjectName(QStringLiteral("tCounterInvalid"));
    tMaxCommandLength->setObjectName(QStringLiteral("tMaxCommandLength"));
    tMaxPerAddress->setObjectName(QStringLiteral("tMaxPerAddress"));
    tPolicy->setObjectName(QStringLiteral("tPolicy"));
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    QWidget* const order[] = {tListenPort,       tMaxConnections, tPolicy, tTimeoutDefault, tCounterInvalid,
                              tMaxCommandLength, tMaxPerAddress,  cmdOK,   cmdCancel,       tbsOptions};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(tbsOptions, &QTabBar::currentChanged, this, [this] { tbsOptions_Click(); });
    connect(cmdOK, &QPushButton::clicked, this, &frmConfig::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmConfig::cmdCancel_Click);

    // Key preview: the dialog sees every key before the focused control does.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

std::array<frmConfig::NumericKey, 5> frmConfig::NumericKeys() const
{
    return {{
        {tListenPort, "listenport", modGatewarden::kDefaultListenPort},
        {tMaxConnections, "maxconnections", modGatewarden::kDefaultMaxConnections},
        {tTimeoutDefault, "timeoutdefault", modGatewarden::kDefaultTimeout},
        {tCounterInvalid, "counterinvalid", modGatewarden::kDefaultCounterInvalid},
        {tMaxCommandLength, "maxcommandlength", modGatewarden::kDefaultMaxCommandLength},
    }};
}

bool frmConfig::IsNumericBox(QObject* object) const
{
    for (const NumericKey& entry : NumericKeys())
        if (entry.box == object)
            return true;
    return object == tMaxPerAddress;
}

void frmConfig::Form_Load()
{
    tbsOptions_Click();

    const auto keys = NumericKeys();
    std::array<std::int32_t, 5> values{};
    for (std::size_t i = 0; i < keys.size(); ++i)
        values[i] = modGatewarden::NumberFromText(mcf::ReadConfigValue(keys[i].key, m_settingsPath));
    const std::int32_t perAddress = modGatewarden::NumberFromText(mcf::ReadConfigValue("maxperaddress", m_settingsPath));

    std::string policy = mcf::ReadConfigValue("policy", m_settingsPath);
    policy = mcf::ReplaceText(policy, mcf::NUL, mcf::CRLF);
    policy = mcf::TrimTrailingLineBreaks(policy, true);

    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i].box->setText(QString::number(values[i] < 1 ? keys[i].defaultValue : values[i]));
    tMaxPerAddress->setText(QString::number(perAddress < 1 ? modGatewarden::kDefaultMaxPerAddress : perAddress));

    // Decided now for the whole life of the dialog: the notice below is no policy.
    m_usingPolicyXml = mcf::GetFileSize(m_policyFilePath) != 0;
    if (m_usingPolicyXml) {
        tPolicy->setPlainText(QString::fromLatin1(kUsingPolicyXml));
        tPolicy->setEnabled(false);
        QPalette palette = tPolicy->palette();
        const QColor buttonFace = palette.color(QPalette::Active, QPalette::Button);
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::Base, buttonFace);
        tPolicy->setPalette(palette);
    } else {
        m_loadedPolicy = policy;
        QString shown = DesktopLook::ToWidgetText(policy);
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        tPolicy->setPlainText(shown);
        m_loadedPolicyShown = tPolicy->document()->toRawText();
    }

    if (m_isActive && m_isActive()) {
        for (QWidget* locked : {static_cast<QWidget*>(lblListenPort), static_cast<QWidget*>(tListenPort),
                                static_cast<QWidget*>(lblMaxConnections), static_cast<QWidget*>(tMaxConnections)})
            locked->setEnabled(false);
    }
}

void frmConfig::tbsOptions_Click()
{
    modGatewarden::RunTrapped("tbsOptions_Click", "frmConfig", "TRKERROR.LOG", [&] {
        const int selected = tbsOptions->currentIndex() + 1;
        for (int i = 0; i < tbsOptions->count(); ++i) {
            QWidget* panel = picOptions.at(static_cast<std::size_t>(i));
            const bool shown = i == selected - 1;
            panel->setVisible(shown);
            panel->setEnabled(shown);
        }
    });
}

void frmConfig::Form_KeyDown(int keyCode, Qt::KeyboardModifiers modifiers)
{
    modGatewarden::RunTrapped("Form_KeyDown", "frmConfig", "TRKERROR.LOG", [&] {
        if (keyCode != Qt::Key_Tab || modifiers != Qt::ControlModifier)
            return;
        const int selected = tbsOptions->currentIndex() + 1;
        // The tab bar's change signal runs the tab switch, as a click would.
        tbsOptions->setCurrentIndex(selected == tbsOptions->count() ? 0 : selected);
    });
}

std::string frmConfig::PolicyBoxBytes() const
{
    const QString raw = tPolicy->document()->toRawText();
    if (raw == m_loadedPolicyShown)
        return m_loadedPolicy;
    QString text = raw;
    text.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    return DesktopLook::FromWidgetText(text);
}

void frmConfig::cmdOK_Click()
{
    const bool saved = modGatewarden::RunTrapped("cmdOK_Click", "frmConfig", "ERROR.LOG", [&] {
        // Every conversion before the first write: a failure leaves the file untouched.
        const auto keys = NumericKeys();
        std::array<std::int32_t, 5> values{};
        for (std::size_t i = 0; i < keys.size(); ++i)
            values[i] = modGatewarden::NumberFromText(DesktopLook::FromWidgetText(keys[i].box->text()));
        const std::int32_t perAddress = modGatewarden::NumberFromText(DesktopLook::FromWidgetText(tMaxPerAddress->text()));
        std::string policy = m_usingPolicyXml ? std::string() : mcf::TrimSpaces(PolicyBoxBytes());

        for (std::size_t i = 0; i < keys.size(); ++i)
            if (values[i] < 1)
                values[i] = keys[i].defaultValue;
        policy = mcf::ReplaceText(policy, mcf::CRLF, mcf::NUL);

        for (std::size_t i = 0; i < keys.size(); ++i)
            mcf::WriteConfigValue(keys[i].key, std::to_string(values[i]), m_settingsPath);
        // No cap is stored as no key, so a file that never had one stays as it was.
        mcf::WriteConfigValue("maxperaddress", perAddress < 1 ? std::string() : std::to_string(perAddress),
                              m_settingsPath);
        if (!m_usingPolicyXml && mcf::GetFileSize(m_policyFilePath) == 0)
            mcf::WriteConfigValue("policy", policy, m_settingsPath);
    });
    if (saved)
        accept();
}

void frmConfig::cmdCancel_Click()
{
    reject();
}

bool frmConfig::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // Seen once, by the control that has the focus: an ignored key climbs to the
        // parents, which are watched too.
        if (watched == QApplication::focusWidget())
            Form_KeyDown(key->key(), key->modifiers());
        if (IsNumericBox(watched)) {
            // Typed characters only: control keys (backspace, Ctrl+V and the like) pass.
            for (const QChar c : key->text()) {
                if (c.unicode() >= 32 && c.unicode() != 127 && !mcf::IsNumericKey(c.unicode(), true))
                    return true;
            }
        }
        break;
    }
    case QEvent::FocusIn:
        if (watched == tPolicy)
            cmdOK->setDefault(false);
        break;
    case QEvent::FocusOut:
        if (watched == tPolicy)
            cmdOK->setDefault(true);
        break;
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}
