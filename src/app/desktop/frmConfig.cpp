// The configuration dialog: its controls, loading from and saving to the settings file.
#include "frmConfig.h"

#include "DesktopLook.h"
#include "GatewardenError.h"
#include "NumberBox.h"
#include "Files.h"
#include "NumberFromText.h"
#include "ServerSettings.h"
#include "SettingsFile.h"
#include "SettingsKeys.h"
#include "TextEdits.h"
#include "DrawnUnits.h"
#include "WindowPlacement.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {

// Fonts that set only their weight: family and size come from the dialog, so a larger
// interface font reaches every control and the layouts grow with it.
QFont WeightOnly(bool bold)
{
    QFont font;
    font.setBold(bold);
    return font;
}

QGroupBox* MakeFrame(const char* caption, QWidget* parent)
{
    auto* frame = new QGroupBox(QString::fromLatin1(caption), parent);
    frame->setFont(WeightOnly(true));
    return frame;
}

// The rows of label and box in a frame: the labels' column at least as wide as drawn
// (the boxes' left edge less the gap), the boxes after it, the rest of the width empty.
QGridLayout* MakeRows(QGroupBox* frame, int boxLeft)
{
    auto* rows = new QGridLayout(frame);
    // Below the title the style already leaves room; a little more keeps the first row off it.
    rows->setContentsMargins(DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(60), DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(120));
    rows->setHorizontalSpacing(DrawnUnits::ToPixels(90));
    rows->setVerticalSpacing(DrawnUnits::ToPixels(45));
    rows->setColumnMinimumWidth(0, DrawnUnits::ToPixels(boxLeft - 120 - 90));
    rows->setColumnStretch(2, 1);
    return rows;
}

// One more row under the last: the label sizes to its text and names its box for
// keyboard and screen-reader users. The tool tip ends with the key's default.
NumberBox* AddNumberRow(QGridLayout* rows, QLabel*& label, const char* caption, int maxLength,
                        const settings::SettingsKey& key, const char* toolTip)
{
    const int row = rows->count() / 2; // the grid holds label and box pairs only
    label = new QLabel(QString::fromLatin1(caption));
    label->setFont(WeightOnly(false));
    auto* box = new NumberBox(maxLength, 735, 315);
    box->setFont(WeightOnly(false));
    box->setToolTip(QString::fromLatin1(toolTip) + QStringLiteral(" Default = ") + QString::number(key.byDefault));
    label->setBuddy(box);
    box->setAccessibleName(label->text().remove(QLatin1Char(':')).remove(QLatin1Char('&')));
    rows->addWidget(label, row, 0);
    rows->addWidget(box, row, 1);
    return box;
}

QPushButton* MakeButton(const char* caption)
{
    auto* button = new QPushButton(QString::fromLatin1(caption));
    button->setMinimumSize(DrawnUnits::Size(1095, 375));
    return button;
}

} // namespace

frmConfig::frmConfig(std::string settingsPath, std::string policyFilePath, std::function<bool()> isActive,
                     logging::ErrorReporter& errors, const logging::MessageSink& messages, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      m_messages(messages), m_trap(errors, "frmConfig", logging::ErrorLog::Main),
      m_trackingTrap(errors, "frmConfig", logging::ErrorLog::Tracking), m_settingsPath(std::move(settingsPath)),
      m_policyFilePath(std::move(policyFilePath)),
      m_isActive(std::move(isActive))
{
    setObjectName(QStringLiteral("frmConfig"));
    setWindowTitle(QStringLiteral("GWD Configuration"));
    setFont(DesktopLook::UiFont());
    BuildControls();
    WindowPlacement::CentreOnOwnerWhenShown(this);
}

frmConfig::~frmConfig() = default;

void frmConfig::BuildControls()
{
    auto* dialogLayout = new QVBoxLayout(this);
    dialogLayout->setContentsMargins(DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(120),
                                     DrawnUnits::ToPixels(120));
    dialogLayout->setSpacing(DrawnUnits::ToPixels(105));
    // As drawn at the least; as large as the font needs, and not resizable by the user.
    dialogLayout->setSizeConstraint(QLayout::SetFixedSize);
    dialogLayout->addWidget(BuildTabStrip());

    m_cmdOK = MakeButton("OK");
    m_cmdOK->setDefault(true);
    m_cmdCancel = MakeButton("Cancel");
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(DrawnUnits::ToPixels(105));
    buttons->addStretch(1);
    buttons->addWidget(m_cmdOK);
    buttons->addWidget(m_cmdCancel);
    dialogLayout->addLayout(buttons);

    m_tListenPort->setObjectName(QStringLiteral("tListenPort"));
    m_tMaxConnections->setObjectName(QStringLiteral("tMaxConnections"));
    m_tTimeoutDefault->setObjectName(QStringLiteral("tTimeoutDefault"));
    m_tCounterInvalid->setObjectName(QStringLiteral("tCounterInvalid"));
    m_tMaxCommandLength->setObjectName(QStringLiteral("tMaxCommandLength"));
    m_tMaxPerAddress->setObjectName(QStringLiteral("tMaxPerAddress"));
    m_tPolicy->setObjectName(QStringLiteral("tPolicy"));
    m_cmdOK->setObjectName(QStringLiteral("cmdOK"));
    m_cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    m_fraGeneral->setObjectName(QStringLiteral("fraGeneral"));
    m_fraPolicy->setObjectName(QStringLiteral("fraPolicy"));
    m_fraAdvanced->setObjectName(QStringLiteral("fraAdvanced"));
    m_lblListenPort->setObjectName(QStringLiteral("lblListenPort"));
    m_lblMaxConnections->setObjectName(QStringLiteral("lblMaxConnections"));
    m_lblTimeoutDefault->setObjectName(QStringLiteral("lblTimeoutDefault"));
    m_lblCounterInvalid->setObjectName(QStringLiteral("lblCounterInvalid"));
    m_lblMaxCommandLength->setObjectName(QStringLiteral("lblMaxCommandLength"));
    m_lblMaxPerAddress->setObjectName(QStringLiteral("lblMaxPerAddress"));

    QWidget* const order[] = {m_tListenPort,     m_tMaxConnections, m_tPolicy,        m_tTimeoutDefault,
                              m_tCounterInvalid, m_tMaxCommandLength, m_tMaxPerAddress, m_lstFronts,
                              m_tFrontPort,      m_tGameHost,       m_tGamePort,      m_cmdFrontAdd,
                              m_cmdFrontChange,  m_cmdFrontRemove,  m_cmdOK,          m_cmdCancel,
                              m_tbsOptions};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(m_tbsOptions, &QTabBar::currentChanged, this, [this] { ShowSelectedPanel(); });
    connect(m_cmdOK, &QPushButton::clicked, this, &frmConfig::Save);
    connect(m_cmdCancel, &QPushButton::clicked, this, &QDialog::reject);

    // Key preview: the dialog sees every key before the focused control does.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

QWidget* frmConfig::BuildTabStrip()
{
    auto* strip = new QWidget;
    strip->setMinimumSize(DrawnUnits::Size(5415, 4695));
    auto* stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    stripLayout->setSpacing(0);

    m_tbsOptions = new QTabBar;
    m_tbsOptions->setObjectName(QStringLiteral("tbsOptions"));
    m_tbsOptions->addTab(QStringLiteral("&General"));
    m_tbsOptions->addTab(QStringLiteral("&Advanced"));
    m_tbsOptions->addTab(QStringLiteral("&Fronts"));
    m_tbsOptions->setDrawBase(false);
    m_tbsOptions->setExpanding(false);
    m_tbsOptions->setAccessibleName(QStringLiteral("Options"));
    stripLayout->addWidget(m_tbsOptions, 0, Qt::AlignLeft);

    // The strip's body: every panel in one cell, each keeping its room while hidden, so
    // the dialog is as large as the larger of them whichever tab shows.
    auto* body = new QFrame;
    body->setFrameShape(QFrame::StyledPanel);
    auto* pages = new QGridLayout(body);
    pages->setContentsMargins(DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(120),
                              DrawnUnits::ToPixels(120));
    for (std::size_t i = 0; i < m_picOptions.size(); ++i) {
        m_picOptions[i] = new QWidget;
        m_picOptions[i]->setObjectName(QStringLiteral("picOptions%1").arg(i));
        QSizePolicy policy = m_picOptions[i]->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        m_picOptions[i]->setSizePolicy(policy);
        pages->addWidget(m_picOptions[i], 0, 0);
    }
    stripLayout->addWidget(body, 1);

    BuildGeneralPanel(m_picOptions[0]);
    BuildAdvancedPanel(m_picOptions[1]);
    BuildFrontsPanel(m_picOptions[2]);
    return strip;
}

void frmConfig::BuildGeneralPanel(QWidget* panel)
{
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(DrawnUnits::ToPixels(105));

    m_fraGeneral = MakeFrame("General", panel);
    QGridLayout* rows = MakeRows(m_fraGeneral, 1920);
    m_tListenPort = AddNumberRow(rows, m_lblListenPort, "Server Listening &Port:", 5,
                               settings::KeyOf(&settings::ServerSettings::listenPort),
                               "The port to listen for incoming connections.");
    m_tMaxConnections = AddNumberRow(rows, m_lblMaxConnections, "Maximum &Connections:", 3,
                                   settings::KeyOf(&settings::ServerSettings::maxConnections),
                                   "The maximum number of connections allowed at one time.");
    panelLayout->addWidget(m_fraGeneral);

    m_fraPolicy = MakeFrame("Policy", panel);
    m_tPolicy = new QPlainTextEdit;
    // The tab strip holds the drawn size; the policy takes what its frame leaves, and at
    // least ten lines of its 9 pt text, so a larger interface font makes the dialog taller
    // rather than the policy smaller.
    m_tPolicy->setMinimumHeight(DrawnUnits::ToPixels(2160));
    m_tPolicy->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_tPolicy->setFont(DesktopLook::FixedFont());
    m_tPolicy->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_tPolicy->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_tPolicy->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_tPolicy->setTabChangesFocus(true);
    m_tPolicy->setToolTip(QStringLiteral("The policy to submit when requested."));
    m_tPolicy->setAccessibleName(QStringLiteral("Policy"));
    auto* policyLayout = new QVBoxLayout(m_fraPolicy);
    policyLayout->setContentsMargins(DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(60), DrawnUnits::ToPixels(120),
                                     DrawnUnits::ToPixels(120));
    policyLayout->addWidget(m_tPolicy);
    // The policy takes whatever height the panel has to spare.
    panelLayout->addWidget(m_fraPolicy, 1);
}

void frmConfig::BuildAdvancedPanel(QWidget* panel)
{
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);

    m_fraAdvanced = MakeFrame("Advanced", panel);
    QGridLayout* rows = MakeRows(m_fraAdvanced, 2040);
    m_tTimeoutDefault = AddNumberRow(rows, m_lblTimeoutDefault, "&Default Timeout:", 3,
                                   settings::KeyOf(&settings::ServerSettings::timeoutSeconds),
                                   "The number of seconds before an inactive connection is terminated.");
    m_tCounterInvalid = AddNumberRow(rows, m_lblCounterInvalid, "Max. &Invalid Commands:", 3,
                                   settings::KeyOf(&settings::ServerSettings::invalidLimit),
                                   "The number of invalid commands accepted before the connection is terminated.");
    m_tMaxCommandLength = AddNumberRow(rows, m_lblMaxCommandLength, "Max. Command &Length:", 4,
                                     settings::KeyOf(&settings::ServerSettings::maxCommandLength),
                                     "The number of bytes accepted before the connection is terminated.");
    m_tMaxPerAddress = AddNumberRow(rows, m_lblMaxPerAddress, "Max. Per Addr&ess:", 3,
                                  settings::KeyOf(&settings::ServerSettings::maxPerAddress),
                                  "The number of connections one client address may hold at one time; "
                                  "0 allows any number.");
    panelLayout->addWidget(m_fraAdvanced);
    // Room below the frame for rows still to come.
    panelLayout->addStretch(1);
}

std::array<frmConfig::SettingBox, 6> frmConfig::SettingBoxes() const
{
    return {{
        {&settings::ServerSettings::listenPort, m_tListenPort},
        {&settings::ServerSettings::maxConnections, m_tMaxConnections},
        {&settings::ServerSettings::timeoutSeconds, m_tTimeoutDefault},
        {&settings::ServerSettings::invalidLimit, m_tCounterInvalid},
        {&settings::ServerSettings::maxCommandLength, m_tMaxCommandLength},
        {&settings::ServerSettings::maxPerAddress, m_tMaxPerAddress},
    }};
}

QLineEdit* frmConfig::BoxOf(std::int32_t settings::ServerSettings::*setting) const
{
    for (const SettingBox& entry : SettingBoxes())
        if (entry.setting == setting)
            return entry.box;
    throw GatewardenError("no box shows this setting");
}

std::string frmConfig::LoadFromFile()
{
    ShowSelectedPanel();

    // One read for every key. A file over the size limit reads as an empty one.
    const settings::SettingsLoad load = settings::LoadSettings(m_settingsPath);
    if (load.outcome == settings::LoadOutcome::Stopped)
        return load.fault;
    for (const settings::SettingsKey& key : settings::kSettingsKeys)
        if (key.read == settings::KeyRead::Number)
            BoxOf(key.number)->setText(QString::number(load.settings.*key.number));

    std::string policy = common::ReplaceText(load.StoredPolicy(), common::NUL, common::CRLF);
    policy = common::TrimTrailingLineBreaks(policy, true);

    // Decided now for the whole life of the dialog: the notice below is no policy.
    m_usingPolicyXml = common::GetFileSize(m_policyFilePath) != 0;
    if (m_usingPolicyXml) {
        m_tPolicy->setPlainText(QString::fromLatin1(kUsingPolicyXml));
        m_tPolicy->setEnabled(false);
        QPalette palette = m_tPolicy->palette();
        const QColor buttonFace = palette.color(QPalette::Active, QPalette::Button);
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setColor(group, QPalette::Base, buttonFace);
        m_tPolicy->setPalette(palette);
    } else {
        m_loadedPolicy = policy;
        QString shown = DesktopLook::ToWidgetText(policy);
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        m_tPolicy->setPlainText(shown);
        m_loadedPolicyShown = m_tPolicy->document()->toRawText();
    }

    // Numbered afresh by the list: the lines they came from mean nothing once edited.
    m_loadedFronts = load.settings.fronts.fronts;
    for (FrontSetting& front : m_loadedFronts)
        front.line = 0;
    m_fronts = m_loadedFronts;
    ShowFronts(m_fronts.empty() ? -1 : 0);

    if (m_isActive && m_isActive())
        LockPortAndCount();
    FocusFirstBox();
    return {};
}

void frmConfig::LockPortAndCount()
{
    const QString reason = QString::fromLatin1(kLockedReason);
    for (QLineEdit* box : {m_tListenPort, m_tMaxConnections}) {
        box->setEnabled(false);
        box->setToolTip(box->toolTip() + QLatin1Char('\n') + reason);
        box->setAccessibleDescription(reason);
        QWidget* label = box == m_tListenPort ? m_lblListenPort : m_lblMaxConnections;
        label->setEnabled(false);
        label->setToolTip(reason);
    }
}

void frmConfig::FocusFirstBox()
{
    // The first control that takes typing, rather than the tab strip.
    for (QWidget* candidate : {static_cast<QWidget*>(m_tListenPort), static_cast<QWidget*>(m_tMaxConnections),
                               static_cast<QWidget*>(m_tPolicy), static_cast<QWidget*>(m_cmdOK)}) {
        if (candidate->isEnabled()) {
            candidate->setFocus(Qt::TabFocusReason);
            if (auto* box = qobject_cast<QLineEdit*>(candidate))
                box->selectAll();
            return;
        }
    }
}

void frmConfig::ShowSelectedPanel()
{
    m_trackingTrap.Run("tbsOptions_Click", [&] {
        const int selected = m_tbsOptions->currentIndex() + 1;
        for (int i = 0; i < m_tbsOptions->count(); ++i) {
            QWidget* panel = m_picOptions.at(static_cast<std::size_t>(i));
            const bool shown = i == selected - 1;
            panel->setVisible(shown);
            panel->setEnabled(shown);
        }
        // The panel's first box takes the keyboard (hiding the other panel would leave it
        // wherever the focus chain led, the OK button).
        if (selected == 1)
            FocusFirstBox();
        else if (selected == 2 && m_tTimeoutDefault)
            m_tTimeoutDefault->setFocus(Qt::TabFocusReason);
        else if (selected == 3 && m_lstFronts)
            m_lstFronts->setFocus(Qt::TabFocusReason);
    });
}

void frmConfig::SwitchTabOnCtrlTab(int keyCode, Qt::KeyboardModifiers modifiers)
{
    m_trackingTrap.Run("Form_KeyDown", [&] {
        if (keyCode != Qt::Key_Tab || modifiers != Qt::ControlModifier)
            return;
        const int selected = m_tbsOptions->currentIndex() + 1;
        // The tab bar's change signal runs the tab switch, as a click would.
        m_tbsOptions->setCurrentIndex(selected == m_tbsOptions->count() ? 0 : selected);
    });
}

std::string frmConfig::PolicyBoxBytes() const
{
    const QString raw = m_tPolicy->document()->toRawText();
    if (raw == m_loadedPolicyShown)
        return m_loadedPolicy;
    QString text = raw;
    text.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    return DesktopLook::FromWidgetText(text);
}

void frmConfig::Save()
{
    bool refused = false;
    const bool saved = m_trap.Run("cmdOK_Click", [&] {
        // Every conversion before the write: a failure leaves the file untouched.
        std::vector<settings::ConfigChange> changes;
        std::int32_t port = 0;
        for (const settings::SettingsKey& key : settings::kSettingsKeys) {
            if (key.read == settings::KeyRead::StoredText) {
                // With "policy.xml" in use (at opening or now) the stored policy stays as it was.
                if (!m_usingPolicyXml && common::GetFileSize(m_policyFilePath) == 0)
                    changes.emplace_back(key.name,
                                         common::ReplaceText(common::TrimSpaces(PolicyBoxBytes()), common::CRLF, common::NUL));
                continue;
            }
            std::int32_t value = settings::NumberFromText(DesktopLook::FromWidgetText(BoxOf(key.number)->text()));
            if (value < 1)
                value = key.byDefault;
            if (key.number == &settings::ServerSettings::listenPort)
                port = value;
            // No cap is stored as no key, so a file that never had one stays as it was.
            changes.emplace_back(key.name, key.belowOne == settings::BelowOne::NoCap && value < 1 ? std::string()
                                                                                               : std::to_string(value));
        }

        // Saved, such a port would leave the server not listening at all.
        if (port > settings::KeyOf(&settings::ServerSettings::listenPort).highest) {
            refused = true;
            m_messages.Show(kPortOutOfRange, "GWD Configuration", logging::MessageIcon::Information);
            m_tbsOptions->setCurrentIndex(0);
            m_tListenPort->setFocus(Qt::OtherFocusReason);
            m_tListenPort->selectAll();
            return;
        }

        std::vector<settings::ConfigListChange> lists;
        if (!FrontLinesToStore(port, lists)) {
            refused = true;
            return;
        }

        // One rewrite for every key: the file holds all of the changes or none of them.
        const std::string failure = settings::WriteConfigValues(changes, m_settingsPath, lists);
        if (!failure.empty())
            throw GatewardenError(failure + " (the settings file was not saved)");
    });
    if (saved && !refused)
        accept();
}

bool frmConfig::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // Seen once, by the control that has the focus: an ignored key climbs to the
        // parents, which are watched too.
        if (watched == QApplication::focusWidget())
            SwitchTabOnCtrlTab(key->key(), key->modifiers());
        break;
    }
    case QEvent::FocusIn:
        if (watched == m_tPolicy)
            m_cmdOK->setDefault(false);
        break;
    case QEvent::FocusOut:
        if (watched == m_tPolicy)
            m_cmdOK->setDefault(true);
        break;
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}
