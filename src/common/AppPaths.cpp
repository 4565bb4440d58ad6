// Resolves the application folder and the executable's name from /proc/self/exe.
#include "AppPaths.h"

#include "FolderWalk.h"
#include "Files.h"
#include "TextEdits.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace {

std::string g_appFolder;
// The folder's descriptor and the folder text it stands for (AppFolder() when it was held).
int g_heldFd = -1;
std::string g_heldFolder;
// The default folder exists (made once; every later AppFolder() is a plain answer).
bool g_defaultEnsured = false;
// Why the default folder could not be made, the last time that was tried.
std::string g_defaultFault;

std::string ReadExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    // The kernel's mark on a file replaced since the start (an upgrade) is no part of its name.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    return path;
}

// Read once: after a package upgrade has replaced the executable, the link names a deleted
// file, and every later error-log line would carry that.
const std::string& ExecutablePath()
{
    static const std::string path = ReadExecutablePath();
    return path;
}

std::string WithoutTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return home;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// The default folder of this process, decided once: the executable does not move and
// the environment that names the user's folder is read at start-up only.
const std::string& DefaultAppFolder()
{
    static const std::string folder = AppPaths::ResolveAppFolder(
        false, {}, WithoutTrailingSlash(common::TrimSpaces(AppPaths::ExecutableFolder())));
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
    return common::TrimSpaces(common::GetFileName(ExecutablePath(), true));
}

bool IsInstalledCopy(const std::string& executableFolder)
{
    if (executableFolder == "/usr" || executableFolder.rfind("/usr/", 0) == 0)
        return true;
    return ::access(executableFolder.c_str(), W_OK) != 0;
}

std::string UserDataFolder()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::string base;
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    if (dataHome != nullptr && dataHome[0] == '/') {
        base = WithoutTrailingSlash(dataHome);
    } else {
        const std::string home = HomeFolder();
        if (home.empty())
            return {};
        base = WithoutTrailingSlash(home);
        base = (base == "/" ? "" : base) + "/.local/share";
    }
    return (base == "/" ? "" : base) + "/gatewarden";
}

std::string ResolveAppFolder(bool appDirGiven, const std::string& appDir, const std::string& executableFolder)
{
    const std::string given = WithoutTrailingSlash(common::TrimSpaces(appDir));
    if (appDirGiven && !given.empty())
        return given;
    if (IsInstalledCopy(executableFolder)) {
        std::string perUser = UserDataFolder();
        if (!perUser.empty())
            return perUser;
    }
    return executableFolder;
}

std::string MakePrivateFolder(const std::string& folder)
{
    if (folder.empty())
        return "no folder is named";
    const FolderWalk::Result walk =
        FolderWalk::Open(folder, {::geteuid(), FolderWalk::Missing::MakePrivate, true});
    if (walk.fd < 0)
        return walk.fault;
    ::close(walk.fd);
    return {};
}

bool EnsurePrivateFolder(const std::string& folder) { return MakePrivateFolder(folder).empty(); }

std::string DefaultAppFolderFault() { return g_appFolder.empty() && !g_defaultEnsured ? g_defaultFault : std::string(); }

std::string AppFolderWithoutCreating()
{
    return g_appFolder.empty() ? DefaultAppFolder() : g_appFolder;
}

std::string AppFolder()
{
    if (!g_appFolder.empty())
        return g_appFolder;
    const std::string& folder = DefaultAppFolder();
    // Checked until it exists, then never again: each request asks for the folder's files.
    if (!g_defaultEnsured) {
        g_defaultFault = MakePrivateFolder(folder);
        g_defaultEnsured = g_defaultFault.empty();
    }
    return folder;
}

void SetAppFolder(const std::string& folder)
{
    g_appFolder = WithoutTrailingSlash(common::TrimSpaces(folder));
    if (g_heldFd >= 0 && g_appFolder != g_heldFolder)
        HoldAppFolder(-1);
}

void HoldAppFolder(int fd)
{
    if (g_heldFd >= 0)
        ::close(g_heldFd);
    g_heldFd = fd;
    g_heldFolder = fd >= 0 ? AppFolder() : std::string();
}

int HeldAppFolder() { return g_heldFd; }

FileAt Locate(const std::string& path)
{
    if (g_heldFd >= 0 && path.size() > g_heldFolder.size() && path.compare(0, g_heldFolder.size(), g_heldFolder) == 0) {
        // "/" is the one folder whose files follow it without another slash.
        const std::size_t nameAt = g_heldFolder == "/" ? 1 : g_heldFolder.size() + 1;
        if (g_heldFolder == "/" || path[g_heldFolder.size()] == '/') {
            std::string name = path.substr(nameAt);
            if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
                return {g_heldFd, std::move(name)};
        }
    }
    return {AT_FDCWD, path};
}

std::string AppFile(const std::string& name)
{
    const std::string folder = AppFolder();
    return folder == "/" ? "/" + name : folder + "/" + name;
}

} // namespace AppPaths
