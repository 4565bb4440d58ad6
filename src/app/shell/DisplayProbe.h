// Whether a window can be shown, decided before any QApplication exists (which would abort without one).
#pragma once

#include <string>

// True when QT_QPA_PLATFORM names a platform that needs no display server (offscreen,
// minimal, ...), or when the Wayland or X display named by the environment accepts a
// connection. Never opens a window.
bool DisplayAvailable();

// The display number of DISPLAY's "number[.screen]" part: digits only, and small enough that
// 6000 plus it is still a TCP port. -1 for anything else.
int DisplayNumber(const std::string& text);

// When no display can be used although one was named or one of the other kind is there:
// one sentence that says which variable to change. Empty when there is nothing to say
// (no display of either kind named, a plain server session).
std::string DisplayUnusableNote();
