// Centring windows by their outer frame: the main window on its screen, a dialog on its owner.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace WindowPlacement {

// Offset that centres a window on an area, both in pixels: the difference is halved in
// drawn units with truncation toward zero, so a window larger than the area lands a little
// less far off than floor would put it.
int CentredOffset(int areaPixels, int windowPixels);

// Where the outer frame's top-left goes to centre it on the area (top first, then left).
QPoint CentredOn(const QRect& area, const QSize& outer);

// Centres the window on its screen now, and again once the window manager has drawn its
// frame: only then is the outer size known, and that is the size that is centred.
void CentreOnScreen(QWidget* window);

// Centres the dialog's outer frame on its owner's each time it is shown (on the screen
// when it has no shown owner), and again once its own frame is known.
void CentreOnOwnerWhenShown(QWidget* dialog);

} // namespace WindowPlacement
