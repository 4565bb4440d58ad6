// The main window's menu commands: View Log, Configuration, Donate, About and Exit.
#include "frmMain.h"

#include "AppPaths.h"
#include "DesktopLook.h"
#include "MakerInfo.h"
#include "ServerSettings.h"
#include "frmAbout.h"
#include "frmConfig.h"
#include "modCommonFunctions.h"
#include "modGatewarden.h"

#include <QDesktopServices>
#include <QFile>

namespace {

// Modal over the main window only: an application-modal dialog would also block the tray
// icon (an X window of its own), and the tray must bring window and dialog forward.
constexpr Qt::WindowModality kDialogModality = Qt::WindowModal;

} // namespace

void frmMain::OpenUrl(const QUrl& url, const std::string& caption, const std::string& what)
{
    const bool opened = m_hooks.OpenUrl ? m_hooks.OpenUrl(url) : QDesktopServices::openUrl(url);
    // Without a launcher (xdg-open) the command would otherwise do nothing visible.
    if (!opened)
        modGatewarden::ShowMessage(NothingToOpenWith(what, url), caption, modGatewarden::MessageIcon::Information);
}

std::string frmMain::NothingToOpenWith(const std::string& what, const QUrl& url)
{
    const QString target = url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
    return "No program could be started to open " + what + " (xdg-open is not installed?). It is:\n" +
           DesktopLook::FromWidgetText(target);
}

void frmMain::mnuFileViewLog_Click()
{
    modGatewarden::RunTrapped("mnuFileViewLog_Click", "frmMain", "TRKERROR.LOG", [&] {
        const std::string path = modCommonFunctions::TrimSpaces(AppPaths::AppFolder()) + "/Gatewarden.log";
        if (modCommonFunctions::FileExists(path, false)) {
            OpenUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))), "View Log", "the log");
        } else {
            modGatewarden::ShowMessage("The log was not found.", "View Log", modGatewarden::MessageIcon::Information);
        }
    });
}

void frmMain::mnuSettingsConfig_Click()
{
    modGatewarden::RunTrapped("mnuSettingsConfig_Click", "frmMain", "TRKERROR.LOG", [&] {
        modGatewarden::DialogOpen = true;
        {
            frmConfig dialog(modGatewarden::SettingsPath(), modGatewarden::PolicyFilePath(), m_hooks.IsActive, this);
            // A stored number beyond 32 bits fails here and reaches this trap.
            dialog.Form_Load();
            dialog.setWindowModality(kDialogModality);
            dialog.exec();
        }
        modGatewarden::DialogOpen = false;
        HideIfMinimizedAfterDialog();
        if (m_hooks.ApplySettings)
            m_hooks.ApplySettings();
    });
    // Also when the dialog failed to open.
    modGatewarden::DialogOpen = false;
}

void frmMain::mnuHelpDonate_Click()
{
    modGatewarden::RunTrapped("mnuHelpDonate_Click", "frmMain", "TRKERROR.LOG", [&] {
        OpenUrl(QUrl::fromEncoded(QByteArray::fromStdString(MakerInfo::DonationUrl()), QUrl::StrictMode), "Donate",
                "the donation page");
    });
}

void frmMain::mnuHelpAbout_Click()
{
    modGatewarden::DialogOpen = true;
    {
        frmAbout about([this](const QUrl& url) { OpenUrl(url, "About GWD", "the web page"); }, this);
        about.setWindowModality(kDialogModality);
        about.exec();
    }
    modGatewarden::DialogOpen = false;
    HideIfMinimizedAfterDialog();
}

void frmMain::HideIfMinimizedAfterDialog()
{
    // Minimized while the dialog was open, the window stayed on the task bar; with the
    // dialog gone it goes into the tray as a minimize does.
    if (isMinimized() && isVisible() && TrayIconShown() && !ModalOpen())
        HideToTray();
}

void frmMain::mnuFileExit_Click()
{
    ExitProgram();
}

void frmMain::mnuTrayArray_Click(int index)
{
    if (index == 0)
        ExitProgram();
}
