// Entry of the desktop program: the window and tray around the same core, or headless without a display.
#include "DesktopMain.h"
#include "ProgramMain.h"
#include "ServerShell.h"

int main(int argc, char** argv)
{
    return RunProgram(argc, argv, Program::Desktop,
                      [argc, argv](const StartOptions& options) { return RunDesktop(argc, argv, options); });
}
