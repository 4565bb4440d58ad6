// Capability handling through the raw capget/capset calls, and the environment a privileged start ignores.
#include "PortRights.h"

#include "modCommonFunctions.h"
#include "modGatewarden.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/capability.h>
#include <string>
#include <vector>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The process environment is walked directly because names must be matched by prefix, which getenv
// cannot do.
extern char** environ;

namespace {

constexpr std::int32_t kPolicyPort = 843;
bool g_givenUp = false;

// Variables that name folders or files from which code is loaded: Qt's plugin and QML paths,
// the toolkits and drivers Qt's platform plugins pull in, the dynamic loader. Entries ending
// in "*" are prefixes.
const char* const kSearchPaths[] = {
    "LD_*",
    "QT_PLUGIN_PATH",
    "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QML_IMPORT_PATH",
    "QML2_IMPORT_PATH",
    "QT_QUICK_CONTROLS_STYLE_PATH",
    "GTK_MODULES",
    "GTK3_MODULES",
    "GTK_PATH",
    "GTK_EXE_PREFIX",
    "GIO_EXTRA_MODULES",
    "GIO_MODULE_DIR",
    "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULEDIR",
    "GST_PLUGIN_PATH",
    "GST_PLUGIN_SYSTEM_PATH",
    "LIBGL_DRIVERS_PATH",
    "LIBGL_DRIVERS_DIR",
    "__EGL_VENDOR_LIBRARY_DIRS",
    "__EGL_VENDOR_LIBRARY_FILENAMES",
    "VK_ICD_FILENAMES",
    "VK_DRIVER_FILES",
    "VK_LAYER_PATH",
    "VK_ADD_LAYER_PATH",
    "LIBVA_DRIVERS_PATH",
    "GBM_BACKENDS_PATH",
};

// An entry ending in "*" matches any name that starts with the text before the star, so "LD_*"
// covers every LD_ variable; other entries must match the whole name.
bool IsSearchPath(const std::string& name)
{
    for (const char* entry : kSearchPaths) {
        const std::size_t length = std::strlen(entry);
        if (entry[length - 1] == '*' ? name.compare(0, length - 1, entry, length - 1) == 0 : name == entry)
            return true;
    }
    return false;
}

bool ReadCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    // The words are zeroed first; when capget fails, the callers treat the process as holding
    // nothing.
    std::memset(data, 0, sizeof data);
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool HoldsAnyCapability()
{
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (!ReadCapabilities(data))
        return false;
    for (const auto& word : data) {
        if (word.permitted != 0 || word.effective != 0)
            return true;
    }
    return false;
}

void GiveUpCapabilities()
{
    // Root is left as it is, so only a non-root process is stripped. The ambient set is cleared,
    // then capset with all-zero words empties the permitted, effective and inheritable sets
    // together. g_givenUp records success for ReopenNeeded and ReportReopen.
    if (::geteuid() == 0)
        return;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3];
    std::memset(none, 0, sizeof none);
    if (::syscall(SYS_capset, &header, none) == 0)
        g_givenUp = true;
}

std::int32_t UnprivilegedPortStart()
{
    // When the file is missing or cannot be read, the kernel's default of 1024 is assumed.
    std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    std::int32_t start = 1024;
    file >> start;
    return file ? start : 1024;
}

void NoteInErrorLog(const std::string& description)
{
    modCommonFunctions::LogError("OpenListenPort", modGatewarden::AppVersion, "frmMain", description, "ERROR.LOG");
}

} // namespace

namespace PortRights {

// The kernel marks a start that gained privileges through the executable (setuid, file
// capabilities): its environment comes from someone less privileged.
bool PrivilegedByTheExecutable() { return ::getauxval(AT_SECURE) != 0; }

bool HoldsBindRight()
{
    if (::geteuid() == 0)
        return false;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    return ReadCapabilities(data) && (data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].permitted & CAP_TO_MASK(CAP_NET_BIND_SERVICE)) != 0;
}

void ForgetSearchPathsWhenPrivileged()
{
    // Only a start that the executable privileged and that actually holds root or some capability
    // is cleaned; any other start keeps its environment.
    if (!PrivilegedByTheExecutable() || (::geteuid() != 0 && !HoldsAnyCapability()))
        return;
    // Names are gathered first and removed afterwards, because unsetenv changes the array that
    // environ points at while it is being walked.
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (IsSearchPath(name))
            names.push_back(name);
    }
    for (const std::string& name : names)
        ::unsetenv(name.c_str());
}

void BeforeFirstOpen(std::int32_t port)
{
    // Port 843 keeps the right, as does a start that did not get the right from the executable.
    // Otherwise every capability is dropped before anything is opened, and a port below the
    // kernel's start is noted in ERROR.LOG.
    if (port == kPolicyPort || !HoldsBindRight() || !PrivilegedByTheExecutable())
        return;
    GiveUpCapabilities();
    if (port < UnprivilegedPortStart())
        NoteInErrorLog("The right to bind ports below 1024 that came with the executable serves port 843 only (port "
                       + std::to_string(port) + ")");
}

void AfterFirstOpen()
{
    // After the first open, a non-root process drops any capability it still has, including the
    // one kept for 843.
    if (HoldsAnyCapability())
        GiveUpCapabilities();
}

bool ReopenNeeded(std::int32_t oldPort, std::int32_t newPort, bool listening)
{
    // A reopen is skipped only when the rights are gone, a socket is listening and the port is
    // unchanged. For example, after giving up while listening on 843, a new port of 843 keeps the
    // socket, while a new port of 80 asks for a reopen.
    return !(g_givenUp && listening && oldPort == newPort);
}

void ReportReopen(std::int32_t newPort, bool listening)
{
    // This is logged only when, after giving up, nothing is listening and the new port lies below
    // the kernel's start, which is the case the dropped right would have served.
    if (g_givenUp && !listening && newPort < UnprivilegedPortStart())
        NoteInErrorLog("The right to bind ports below 1024 was given up once the first port was open; restart the "
                       "program to listen on port " + std::to_string(newPort));
}

} // namespace PortRights
