// Resolves the application folder and the executable's name from /proc/self/exe.
#include "AppPaths.h"

#include "modCommonFunctions.h"

#include <climits>
#include <unistd.h>

namespace {

std::string g_appFolder;

std::string ExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string WithoutTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace

namespace AppPaths {

std::string ExecutableFolder()
{
    const std::string path = ExecutablePath();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ExecutableName()
{
    return modCommonFunctions::TrimSpaces(modCommonFunctions::GetFileName(ExecutablePath(), true));
}

std::string AppFolder()
{
    if (g_appFolder.empty())
        return WithoutTrailingSlash(modCommonFunctions::TrimSpaces(ExecutableFolder()));
    return g_appFolder;
}

void SetAppFolder(const std::string& folder)
{
    g_appFolder = WithoutTrailingSlash(modCommonFunctions::TrimSpaces(folder));
}

std::string AppFile(const std::string& name)
{
    const std::string folder = AppFolder();
    return folder == "/" ? "/" + name : folder + "/" + name;
}

} // namespace AppPaths
