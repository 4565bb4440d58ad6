// Message boxes of the desktop program: the trail's ShowMessage as a QMessageBox.
#pragma once

class QWidget;

namespace DesktopMessageBoxes {

// Installs the handler; boxes centre on owner while it is shown, else on the screen.
void Install(QWidget* owner);

} // namespace DesktopMessageBoxes
