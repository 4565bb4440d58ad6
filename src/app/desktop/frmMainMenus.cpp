// The main window's menu commands: View Log, Configuration, Donate and About.
#include "frmMain.h"

#include "AppPaths.h"
#include "DesktopLook.h"
#include "MakerInfo.h"
#include "ServerSettings.h"
#include "frmAbout.h"
#include "frmConfig.h"
#include "Files.h"
#include "TextEdits.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace {

// Modal over the main window only: an application-modal dialog would also block the tray
// icon (an X window of its own), and the tray must bring window and dialog forward.
constexpr Qt::WindowModality kDialogModality = Qt::WindowModal;

} // namespace

void frmMain::OpenUrl(const QUrl& url, const std::string& caption, const std::string& what)
{
    if (m_hooks.OpenUrl) {
        if (!m_hooks.OpenUrl(url))
            m_messages.Show(NothingToOpenWith(what, url), caption, logging::MessageIcon::Information);
        return;
    }
    // The desktop's launcher, run here rather than through QDesktopServices, which reports
    // success once the launcher has started: a launcher that finds no handler (xdg-open
    // without a browser ends with status 3) must not leave the command silent.
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (launcher.isEmpty()) {
        m_messages.Show(NothingToOpenWith(what, url), caption, logging::MessageIcon::Information);
        return;
    }
    auto* process = new QProcess(this);
    process->setProgram(launcher);
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::finished, this, [this, process, url, caption, what](int status, QProcess::ExitStatus how) {
        process->deleteLater();
        if (how == QProcess::NormalExit && status == 0)
            return;
        const std::string ending = how == QProcess::NormalExit ? "ended with status " + std::to_string(status)
                                                                 : std::string("ended abnormally");
        m_messages.Show(NothingOpened(what, url, ending), caption, logging::MessageIcon::Information);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, url, caption, what](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        process->deleteLater();
        m_messages.Show(NothingToOpenWith(what, url), caption, logging::MessageIcon::Information);
    });
    process->start();
}

std::string frmMain::NothingOpened(const std::string& what, const QUrl& url, const std::string& ending)
{
    const QString target = url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
    return "Nothing could open " + what + ": xdg-open " + ending + " (no program for it is set up?). It is:\n" +
           DesktopLook::FromWidgetText(target);
}

std::string frmMain::NothingToOpenWith(const std::string& what, const QUrl& url)
{
    const QString target = url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
    return "No program could be started to open " + what + " (xdg-open is not installed?). It is:\n" +
           DesktopLook::FromWidgetText(target);
}

void frmMain::ViewLog()
{
    m_trackingTrap.Run("mnuFileViewLog_Click", [&] {
        const std::string path = common::TrimSpaces(AppPaths::AppFolder()) + "/Gatewarden.log";
        if (common::FileExists(path)) {
            OpenUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))), "View Log", "the log");
        } else {
            m_messages.Show("The log was not found.", "View Log", logging::MessageIcon::Information);
        }
    });
}

void frmMain::OpenConfiguration()
{
    m_trackingTrap.Run("mnuSettingsConfig_Click", [&] {
        m_dialogOpen = true;
        {
            frmConfig dialog(settings::SettingsPath(), settings::PolicyFilePath(), m_hooks.IsActive, m_errors, m_messages,
                             this);
            // A stored number beyond 32 bits: the dialog does not open, and the settings are
            // not applied anew.
            if (const std::string fault = dialog.LoadFromFile(); !fault.empty()) {
                m_trackingTrap.Report("mnuSettingsConfig_Click", fault);
                return;
            }
            dialog.setWindowModality(kDialogModality);
            dialog.exec();
        }
        m_dialogOpen = false;
        HideIfMinimizedAfterDialog();
        if (m_hooks.ApplySettings)
            m_hooks.ApplySettings();
    });
    // Also when the dialog failed to open.
    m_dialogOpen = false;
}

void frmMain::OpenDonationPage()
{
    m_trackingTrap.Run("mnuHelpDonate_Click", [&] {
        OpenUrl(QUrl::fromEncoded(QByteArray::fromStdString(MakerInfo::DonationUrl()), QUrl::StrictMode), "Donate",
                "the donation page");
    });
}

void frmMain::ShowAbout()
{
    m_dialogOpen = true;
    {
        frmAbout about([this](const QUrl& url) { OpenUrl(url, "About GWD", "the web page"); }, this);
        about.setWindowModality(kDialogModality);
        about.exec();
    }
    m_dialogOpen = false;
    HideIfMinimizedAfterDialog();
}

void frmMain::HideIfMinimizedAfterDialog()
{
    // Minimized while the dialog was open, the window stayed on the task bar; with the
    // dialog gone it goes into the tray as a minimize does.
    if (isMinimized() && isVisible() && TrayIconShown() && !ModalOpen())
        HideToTray();
}
