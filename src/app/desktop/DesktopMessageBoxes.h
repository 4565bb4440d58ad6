// Message boxes of the desktop program: the message sink's messages as QMessageBoxes.
#pragma once

#include "MessageSink.h"

class QWidget;

namespace DesktopMessageBoxes {

// Installs the boxes as sink's handler; boxes centre on owner while it is shown, else on the
// screen.
void Install(logging::MessageSink& sink, QWidget* owner);

} // namespace DesktopMessageBoxes
