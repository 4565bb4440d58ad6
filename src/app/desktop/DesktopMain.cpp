// FALLBACK until the desktop windows land: RunDesktop runs the headless server. Replaced by the real window code.
#include "DesktopMain.h"

#include "HeadlessMain.h"

int RunDesktop(int argc, char** argv, const std::vector<std::string>& arguments)
{
    return RunHeadless(argc, argv, arguments);
}
