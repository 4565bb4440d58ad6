// The configuration dialog's Fronts tab: the list of fronts, the boxes of one front, and the front lines it stores.
#include "frmConfig.h"

#include "DesktopLook.h"
#include "FrontSetting.h"
#include "NumberBox.h"
#include "DrawnUnits.h"
#include "NumberFromText.h"
#include "TextEdits.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A font that sets only its weight, as the dialog's others: family and size come from the
// dialog, so a larger interface font reaches these controls too.
QFont WeightOnly(bool bold)
{
    // Sets only the weight: family and size are left to the dialog's font, which the widget
    // inherits.
    QFont font;
    font.setBold(bold);
    return font;
}

// What the list shows for a front: its listening port (and address) and its game server.
QString ListText(const FrontSetting& front)
{
    // The stored line's first field, up to its first space, is the listening part and the rest is
    // the game server; the list shows the two joined by " to " in place of that space.
    const std::string text = FrontLines::Text(front);
    const std::size_t space = text.find(' ');
    return DesktopLook::ToWidgetText(text.substr(0, space) + " to " + text.substr(space + 1));
}

QLabel* AddLabel(QGridLayout* rows, int row, const char* caption, QWidget* box)
{
    // The caption keeps its '&', so the key after it becomes the label's access key.
    auto* label = new QLabel(QString::fromLatin1(caption));
    label->setFont(WeightOnly(false));
    // With the box as buddy, the label's access key (Alt+O for "Front P&ort:") moves the focus to
    // the box.
    label->setBuddy(box);
    // A screen reader gets the caption without ':' and '&': "Game Serve&r:" becomes "Game Server".
    box->setAccessibleName(label->text().remove(QLatin1Char(':')).remove(QLatin1Char('&')));
    rows->addWidget(label, row, 0);
    rows->addWidget(box, row, 1);
    return label;
}

} // namespace

void frmConfig::BuildFrontsPanel(QWidget* panel)
{
    auto* panelLayout = new QVBoxLayout(panel);
    // No margins, so the group box fills the whole panel.
    panelLayout->setContentsMargins(0, 0, 0, 0);

    m_fraFronts = new QGroupBox(QStringLiteral("Fronts"), panel);
    m_fraFronts->setObjectName(QStringLiteral("fraFronts"));
    m_fraFronts->setFont(WeightOnly(true));
    auto* frameLayout = new QVBoxLayout(m_fraFronts);
    frameLayout->setContentsMargins(DrawnUnits::ToPixels(120), DrawnUnits::ToPixels(60), DrawnUnits::ToPixels(120),
                                    DrawnUnits::ToPixels(120));
    frameLayout->setSpacing(DrawnUnits::ToPixels(90));

    m_lstFronts = new QListWidget;
    m_lstFronts->setObjectName(QStringLiteral("lstFronts"));
    const QFont plain = WeightOnly(false);
    m_lstFronts->setFont(plain);
    m_lstFronts->setMinimumHeight(DrawnUnits::ToPixels(1200));
    m_lstFronts->setAccessibleName(QStringLiteral("Fronts"));
    m_lstFronts->setToolTip(QStringLiteral("Ports in front of a game server: a client asking for the policy there "
                                           "is answered, every other client is passed to the game server."));
    // Stretch 1 gives the list whatever height the rows and buttons leave over.
    frameLayout->addWidget(m_lstFronts, 1);

    auto* rows = new QGridLayout;
    rows->setHorizontalSpacing(DrawnUnits::ToPixels(90));
    rows->setVerticalSpacing(DrawnUnits::ToPixels(45));
    // The empty third column takes the spare width, so the labels and boxes in columns 0 and 1
    // keep their own widths.
    rows->setColumnStretch(2, 1);
    m_tFrontPort = new NumberBox(5, 735, 315);
    m_tFrontPort->setObjectName(QStringLiteral("tFrontPort"));
    m_tFrontPort->setToolTip(QStringLiteral("The game's port, on which the front listens."));
    m_lblFrontPort = AddLabel(rows, 0, "Front P&ort:", m_tFrontPort);
    m_lblFrontPort->setObjectName(QStringLiteral("lblFrontPort"));
    m_tGameHost = new QLineEdit;
    m_tGameHost->setObjectName(QStringLiteral("tGameHost"));
    m_tGameHost->setMinimumWidth(DrawnUnits::ToPixels(2400));
    m_tGameHost->setToolTip(QStringLiteral("The game server's address or host name."));
    m_lblGameHost = AddLabel(rows, 1, "Game Serve&r:", m_tGameHost);
    m_lblGameHost->setObjectName(QStringLiteral("lblGameHost"));
    m_tGamePort = new NumberBox(5, 735, 315);
    m_tGamePort->setObjectName(QStringLiteral("tGamePort"));
    m_tGamePort->setToolTip(QStringLiteral("The game server's port."));
    m_lblGamePort = AddLabel(rows, 2, "Game Server Por&t:", m_tGamePort);
    m_lblGamePort->setObjectName(QStringLiteral("lblGamePort"));
    for (QWidget* box : {static_cast<QWidget*>(m_tFrontPort), static_cast<QWidget*>(m_tGameHost),
                         static_cast<QWidget*>(m_tGamePort)})
        box->setFont(plain);
    frameLayout->addLayout(rows);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(DrawnUnits::ToPixels(105));
    // The pointer is taken by reference so that the member itself is set; the button goes into the
    // button row with the shared font and least size.
    const auto makeButton = [&](QPushButton*& button, const char* caption, const char* name) {
        button = new QPushButton(QString::fromLatin1(caption));
        button->setObjectName(QString::fromLatin1(name));
        button->setFont(plain);
        button->setMinimumSize(DrawnUnits::Size(1095, 375));
        buttons->addWidget(button);
    };
    makeButton(m_cmdFrontAdd, "&New", "cmdFrontAdd");
    makeButton(m_cmdFrontChange, "C&hange", "cmdFrontChange");
    makeButton(m_cmdFrontRemove, "Re&move", "cmdFrontRemove");
    // The trailing stretch keeps the three buttons packed to the left.
    buttons->addStretch(1);
    frameLayout->addLayout(buttons);
    panelLayout->addWidget(m_fraFronts, 1);

    // A new current row puts that front into the boxes and enables or disables Change and Remove.
    connect(m_lstFronts, &QListWidget::currentRowChanged, this, [this] { ShowSelectedFront(); });
    connect(m_cmdFrontAdd, &QPushButton::clicked, this, &frmConfig::AddFront);
    connect(m_cmdFrontChange, &QPushButton::clicked, this, &frmConfig::ChangeFront);
    connect(m_cmdFrontRemove, &QPushButton::clicked, this, &frmConfig::RemoveFront);
}

void frmConfig::ShowFronts(int selected)
{
    // Clearing and refilling would move the current row several times and fire ShowSelectedFront
    // for each move. The blocker silences the list, and the boxes are then filled once at the end.
    const QSignalBlocker quiet(m_lstFronts);
    m_lstFronts->clear();
    for (const FrontSetting& front : m_fronts)
        m_lstFronts->addItem(ListText(front));
    // A selected of -1 leaves no row current; Change and Remove are then disabled.
    m_lstFronts->setCurrentRow(selected);
    ShowSelectedFront();
}

void frmConfig::ShowSelectedFront()
{
    const int row = m_lstFronts->currentRow();
    // The row is -1 when nothing is selected.
    const bool chosen = row >= 0 && static_cast<std::size_t>(row) < m_fronts.size();
    m_cmdFrontChange->setEnabled(chosen);
    m_cmdFrontRemove->setEnabled(chosen);
    // With no front chosen, the boxes keep what they hold, so their text can still be used for
    // New.
    if (!chosen)
        return;
    const FrontSetting& front = m_fronts[static_cast<std::size_t>(row)];
    m_tFrontPort->setText(QString::number(front.port));
    m_tGameHost->setText(DesktopLook::ToWidgetText(front.backendHost));
    m_tGamePort->setText(QString::number(front.backendPort));
}

std::optional<FrontSetting> frmConfig::FrontFromBoxes(const FrontSetting& base)
{
    std::string host = common::TrimSpaces(DesktopLook::FromWidgetText(m_tGameHost->text()));
    // An IPv6 address is shown and may be typed without its brackets; the line adds them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // A copy of base, so every field without a box (such as the listening address) keeps its
    // value.
    FrontSetting front = base;
    // The numbers are not checked here; the round trip through Parse below decides whether they
    // make a front.
    front.port = settings::NumberFromText(DesktopLook::FromWidgetText(m_tFrontPort->text()));
    front.backendHost = host;
    front.backendPort = settings::NumberFromText(DesktopLook::FromWidgetText(m_tGamePort->text()));
    // Read back as the server will read the line it becomes, so the list never holds a
    // front the server would leave out.
    std::string why;
    if (host.empty())
        why = "the game server's address or host name is missing";
    // Blanks would split the line into other fields than the boxes meant.
    else if (host.find_first_of(" \t") != std::string::npos)
        why = "the game server \"" + host + "\" is not an address or a host name";
    else if (const std::optional<FrontSetting> read = FrontLines::Parse(FrontLines::Text(front), why))
        return front;
    // Reached by each of the three refusals, with why set by the branch that refused.
    m_messages.Show(kFrontRefused + why + ".", "GWD Configuration", logging::MessageIcon::Information);
    return std::nullopt;
}

void frmConfig::AddFront()
{
    m_trap.Run("cmdFrontAdd_Click", [&] {
        // A new front listens on every address; the file may name one, which the list keeps.
        const std::optional<FrontSetting> front = FrontFromBoxes(FrontSetting {});
        if (!front)
            return;
        m_fronts.push_back(*front);
        // Selects the new front, which is the last row.
        ShowFronts(static_cast<int>(m_fronts.size()) - 1);
    });
}

void frmConfig::ChangeFront()
{
    m_trap.Run("cmdFrontChange_Click", [&] {
        const int row = m_lstFronts->currentRow();
        if (row < 0 || static_cast<std::size_t>(row) >= m_fronts.size())
            return;
        // The selected front is the base, so its listening address carries over to the changed
        // front.
        const std::optional<FrontSetting> front = FrontFromBoxes(m_fronts[static_cast<std::size_t>(row)]);
        if (!front)
            return;
        m_fronts[static_cast<std::size_t>(row)] = *front;
        ShowFronts(row);
    });
}

void frmConfig::RemoveFront()
{
    m_trap.Run("cmdFrontRemove_Click", [&] {
        const int row = m_lstFronts->currentRow();
        if (row < 0 || static_cast<std::size_t>(row) >= m_fronts.size())
            return;
        m_fronts.erase(m_fronts.begin() + row);
        // Keeps a row selected near the removed one. Removing row 2 of 3 leaves 2 fronts and
        // selects min(2, 1) = 1; removing the only front gives -1, so nothing is selected.
        ShowFronts(std::min(row, static_cast<int>(m_fronts.size()) - 1));
    });
}

bool frmConfig::FrontLinesToStore(std::int32_t policyPort, std::vector<settings::ConfigListChange>& lists)
{
    // Only the first clashing front is reported; the check stops there and nothing is stored.
    for (std::size_t k = 0; k < m_fronts.size(); ++k) {
        // Checks front k against the rest of the list and the policy port; an empty answer means
        // no clash.
        const std::string clash = FrontLines::Clash(m_fronts, k, {policyPort});
        if (clash.empty())
            continue;
        m_messages.Show(kFrontRefused + FrontLines::Text(m_fronts[k]) + ": " + clash + ".",
                                   "GWD Configuration", logging::MessageIcon::Information);
        // Switches to the third tab, where the list is, so the user sees the front that was named
        // in the message.
        m_tbsOptions->setCurrentIndex(2);
        ShowFronts(static_cast<int>(k));
        m_lstFronts->setFocus(Qt::OtherFocusReason);
        return false;
    }
    // The four-iterator form also compares lengths, so one front added or removed counts as a
    // change. Fronts are compared with SameAs, not ==.
    const bool same = std::equal(m_fronts.begin(), m_fronts.end(), m_loadedFronts.begin(), m_loadedFronts.end(),
                                 [](const FrontSetting& a, const FrontSetting& b) { return a.SameAs(b); });
    if (same)
        return true;
    // One change under the front key holds the line of every front, in the order of the list.
    settings::ConfigListChange change {FrontLines::kFrontKey, {}};
    for (const FrontSetting& front : m_fronts)
        change.values.push_back(FrontLines::Text(front));
    lists.push_back(std::move(change));
    return true;
}
