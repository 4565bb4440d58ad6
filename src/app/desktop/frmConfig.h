// The configuration dialog: edits the keys of the settings file, nothing in memory.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ErrorTrap.h"
#include "MessageSink.h"
#include "ServerSettings.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabBar;
class QWidget;

class frmConfig : public QDialog {
    Q_OBJECT
public:
    // settingsPath: the settings file written on OK; policyFilePath: "policy.xml", served in
    // place of the stored policy when not empty; isActive: a connection slot is in use. errors
    // takes the failures of its handlers, messages its boxes; both outlive the dialog.
    frmConfig(std::string settingsPath, std::string policyFilePath, std::function<bool()> isActive,
              logging::ErrorReporter& errors, const logging::MessageSink& messages, QWidget* parent = nullptr);
    ~frmConfig() override;

    inline static const char* const kUsingPolicyXml = "Using policy.xml.";
    // Shown when OK finds a listening port that is no port; nothing is saved then.
    inline static const char* const kPortOutOfRange = "The listening port must be a number from 1 to 65535.";
    // Why the port and connection boxes are disabled, added to their tool tips.
    inline static const char* const kLockedReason = "Cannot be changed while clients are connected.";
    // Starts the message when the front boxes, or a front of the list, cannot be served.
    inline static const char* const kFrontRefused = "This front cannot be served: ";

    // Fills the controls from one read of the settings file and gives the first box the focus.
    // Answers why it could not ("Overflow": a stored number beyond 32 bits), else empty; the
    // dialog is then not to be shown.
    std::string LoadFromFile();
    // Shows the panel of the selected tab only.
    void ShowSelectedPanel();
    // Ctrl+Tab (Ctrl alone) selects the next tab, wrapping; the key still goes on.
    void SwitchTabOnCtrlTab(int keyCode, Qt::KeyboardModifiers modifiers);
    // OK: writes every key to the settings file in one rewrite and closes. A failure (a number
    // beyond 32 bits, a file that could not be written) is logged and the dialog stays open.
    // A listening port above 65535 is refused with a message box before anything is written.
    void Save();

    // The Fronts tab (frmConfigFronts.cpp): the selected front into the boxes; a front made
    // of the boxes added, put in place of the selected one, or the selected one removed.
    void ShowSelectedFront();
    void AddFront();
    void ChangeFront();
    void RemoveFront();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The box of each number setting, in no particular order: the key table orders them.
    struct SettingBox {
        std::int32_t settings::ServerSettings::*setting;
        QLineEdit* box;
    };
    std::array<SettingBox, 6> SettingBoxes() const;
    QLineEdit* BoxOf(std::int32_t settings::ServerSettings::*setting) const;
    void BuildControls();
    QWidget* BuildTabStrip();
    void BuildGeneralPanel(QWidget* panel);
    void BuildAdvancedPanel(QWidget* panel);
    void BuildFrontsPanel(QWidget* panel);
    void ShowFronts(int selected);
    // The front the boxes describe, on the listening address of base; nullopt, after a
    // message box that says why, when the boxes describe none.
    std::optional<FrontSetting> FrontFromBoxes(const FrontSetting& base);
    // The front lines to store beside the keys: none when the list is as loaded (so lines the
    // program could not read stay as they were); false, after a message box, when a front
    // of the list cannot be served beside policyPort.
    bool FrontLinesToStore(std::int32_t policyPort, std::vector<settings::ConfigListChange>& lists);
    void LockPortAndCount();
    void FocusFirstBox();
    std::string PolicyBoxBytes() const;

    // The controls; each carries its name as its object name, by which tests find it.
    QTabBar* m_tbsOptions = nullptr;
    std::array<QWidget*, 3> m_picOptions{};
    QGroupBox* m_fraGeneral = nullptr;
    QGroupBox* m_fraPolicy = nullptr;
    QGroupBox* m_fraAdvanced = nullptr;
    QLabel* m_lblListenPort = nullptr;
    QLabel* m_lblMaxConnections = nullptr;
    QLabel* m_lblTimeoutDefault = nullptr;
    QLabel* m_lblCounterInvalid = nullptr;
    QLabel* m_lblMaxCommandLength = nullptr;
    QLabel* m_lblMaxPerAddress = nullptr;
    QLineEdit* m_tListenPort = nullptr;
    QLineEdit* m_tMaxConnections = nullptr;
    QLineEdit* m_tTimeoutDefault = nullptr;
    QLineEdit* m_tCounterInvalid = nullptr;
    QLineEdit* m_tMaxCommandLength = nullptr;
    // "maxperaddress": empty in the file and 0 in the box mean no cap.
    QLineEdit* m_tMaxPerAddress = nullptr;
    QPlainTextEdit* m_tPolicy = nullptr;
    QPushButton* m_cmdOK = nullptr;
    QPushButton* m_cmdCancel = nullptr;
    QGroupBox* m_fraFronts = nullptr;
    QListWidget* m_lstFronts = nullptr;
    QLabel* m_lblFrontPort = nullptr;
    QLabel* m_lblGameHost = nullptr;
    QLabel* m_lblGamePort = nullptr;
    QLineEdit* m_tFrontPort = nullptr;
    QLineEdit* m_tGameHost = nullptr;
    QLineEdit* m_tGamePort = nullptr;
    QPushButton* m_cmdFrontAdd = nullptr;
    QPushButton* m_cmdFrontChange = nullptr;
    QPushButton* m_cmdFrontRemove = nullptr;

    const logging::MessageSink& m_messages;
    // The dialog's handlers: its saving, and its tracking of tabs and keys.
    const logging::ErrorTrap m_trap;
    const logging::ErrorTrap m_trackingTrap;
    std::string m_settingsPath;
    std::string m_policyFilePath;
    std::function<bool()> m_isActive;
    // Decided at opening: the policy box then holds a notice, never a policy to store.
    bool m_usingPolicyXml = false;
    // The policy as loaded, and as the box showed it, to give back the same bytes when
    // the user left it alone (lone CR or LF, Latin-1 text).
    std::string m_loadedPolicy;
    QString m_loadedPolicyShown;
    // The fronts as the list shows them, and as loaded.
    std::vector<FrontSetting> m_fronts;
    std::vector<FrontSetting> m_loadedFronts;
};
