// The main window's status line under the console pane, and the tray tip that repeats it.
#include "frmMain.h"

#include "DesktopLook.h"
#include "Twips.h"
#include "modGatewarden.h"

#include <QLabel>
#include <QStatusBar>
#include <QTimer>

void frmMain::BuildStatusLine()
{
    // A status bar lies below the central widget, so the layout of the frame and the pane
    // keeps working on the client area above it.
    lblStatus = new QLabel(statusBar());
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setFont(DesktopLook::UiFont());
    // In line with the frame's left edge above it.
    lblStatus->setIndent(Twips::ToPixels(120));
    statusBar()->addWidget(lblStatus, 1);
    statusBar()->setSizeGripEnabled(false);

    m_statusTimer = new QTimer(this);
    m_statusTimer->setInterval(kStatusIntervalMs);
    connect(m_statusTimer, &QTimer::timeout, this, &frmMain::RefreshStatus);
    m_statusTimer->start();
}

void frmMain::RefreshStatus()
{
    modGatewarden::RunTrapped("RefreshStatus", "frmMain", "TRKERROR.LOG", [&] {
        if (!m_hooks.StatusLine)
            return;
        const QString line = DesktopLook::ToWidgetText(m_hooks.StatusLine());
        if (lblStatus->text() != line)
            lblStatus->setText(line);
        // Not cut to the 63 characters of the icon record's tip: the tray shows it whole.
        m_statusTip = QString::fromLatin1(modGatewarden::kAppTitle) + QLatin1Char('\n') + line;
        if (TrayIconShown() && m_tray->toolTip() != m_statusTip)
            m_tray->setToolTip(m_statusTip);
    });
}
