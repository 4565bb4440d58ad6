// Whether a window can be shown, decided before any QApplication exists (which would abort without one).
#pragma once

// True when QT_QPA_PLATFORM names a platform that needs no display server (offscreen,
// minimal, ...), or when the Wayland or X display named by the environment accepts a
// connection. Never opens a window.
bool DisplayAvailable();
