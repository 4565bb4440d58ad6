// The main window's menu commands: View Log, Configuration, Donate, About and Exit.
#include "frmMain.h"

#include "AppPaths.h"
#include "MakerInfo.h"
#include "ServerSettings.h"
#include "frmAbout.h"
#include "frmConfig.h"
#include "modCommonFunctions.h"
#include "modGatewarden.h"

#include <QDesktopServices>
#include <QFile>

void frmMain::OpenUrl(const QUrl& url)
{
    // The result is not looked at: a missing browser or editor is not reported.
    if (m_hooks.OpenUrl)
        m_hooks.OpenUrl(url);
    else
        QDesktopServices::openUrl(url);
}

void frmMain::mnuFileViewLog_Click()
{
    modGatewarden::RunTrapped("mnuFileViewLog_Click", "frmMain", "TRKERROR.LOG", [&] {
        const std::string path = modCommonFunctions::TrimSpaces(AppPaths::AppFolder()) + "/Gatewarden.log";
        if (modCommonFunctions::FileExists(path, false)) {
            OpenUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))));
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
            dialog.exec();
        }
        modGatewarden::DialogOpen = false;
        if (m_hooks.ApplySettings)
            m_hooks.ApplySettings();
    });
    // Also when the dialog failed to open.
    modGatewarden::DialogOpen = false;
}

void frmMain::mnuHelpDonate_Click()
{
    modGatewarden::RunTrapped("mnuHelpDonate_Click", "frmMain", "TRKERROR.LOG", [&] {
        OpenUrl(QUrl::fromEncoded(QByteArray::fromStdString(MakerInfo::DonationUrl()), QUrl::StrictMode));
    });
}

void frmMain::mnuHelpAbout_Click()
{
    modGatewarden::DialogOpen = true;
    {
        frmAbout about([this](const QUrl& url) { OpenUrl(url); }, this);
        about.exec();
    }
    modGatewarden::DialogOpen = false;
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
