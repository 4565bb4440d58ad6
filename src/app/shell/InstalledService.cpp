// Reads the installed socket unit the way systemd layers it, for --check and --status.
#include "InstalledService.h"

#include "PortNumber.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace InstalledService {

namespace {

// systemd's system unit folders, the first one winning.
const char* const kUnitFolders[] = {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                                    "/usr/lib/systemd/system", "/lib/systemd/system"};
constexpr const char* kUnitName = "gatewarden.socket";

// stat follows links, so a link to a regular file counts as a file, and a missing path counts as
// none.
bool IsFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Strips spaces, tabs and carriage returns at both ends: "  ListenStream=843 \r" gives
// "ListenStream=843", and a blank line gives an empty text.
std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    // The length runs from the first kept character to the last one inclusive, hence the + 1.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "843", "[::]:843", "0.0.0.0:843": the port; a path, an abstract name or a vsock address: none.
std::optional<std::int32_t> PortOf(const std::string& value)
{
    // A value starting with '/' or '@', or beginning with "vsock:", is a local or vsock address
    // with no TCP port.
    if (value.empty() || value[0] == '/' || value[0] == '@' || value.rfind("vsock:", 0) == 0)
        return std::nullopt;
    // The last colon is the one taken, so "[::]:843" gives "843". A value with no colon, such as
    // "843", is parsed whole.
    const auto colon = value.rfind(':');
    const auto port = ParsePort(colon == std::string::npos ? value : value.substr(colon + 1));
    if (!port)
        return std::nullopt;
    return *port;
}

// Applies one file's ListenStream= lines of its [Socket] section to listens.
void Apply(const std::string& path, std::vector<std::string>& listens)
{
    // A file that cannot be opened yields no lines and leaves listens as it was.
    std::ifstream file(path);
    std::string line;
    // Only lines under a header that reads exactly "[Socket]" count. Any other header turns
    // counting off until the next "[Socket]".
    bool inSocket = false;
    while (std::getline(file, line)) {
        line = Trimmed(line);
        // Lines starting with '#' or ';' are comments.
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            inSocket = line == "[Socket]";
            continue;
        }
        const auto equals = line.find('=');
        // The key is compared after trimming and with its case as written, so "ListenStream =843"
        // counts and "listenstream=843" does not.
        if (!inSocket || equals == std::string::npos || Trimmed(line.substr(0, equals)) != "ListenStream")
            continue;
        const std::string value = Trimmed(line.substr(equals + 1));
        // An empty value drops every value gathered so far, including those from the unit file and
        // earlier drop-ins.
        if (value.empty())
            listens.clear();
        else
            listens.push_back(value);
    }
}

} // namespace

std::optional<SocketUnit> FindSocketUnit(const std::string& root)
{
    // Root "/" becomes an empty prefix, so the paths read "/etc/systemd/system/..." and not
    // "//etc/...".
    const std::string base = root == "/" ? std::string() : root;
    std::optional<SocketUnit> unit;
    // The folders are tried in kUnitFolders order, and the first one holding the unit file wins.
    for (const char* folder : kUnitFolders) {
        const std::string path = base + folder + "/" + kUnitName;
        if (IsFile(path)) {
            unit = SocketUnit{path, {}};
            break;
        }
    }
    if (!unit)
        return std::nullopt;
    // Drop-ins by name; a name met first (in an earlier folder) stays.
    std::map<std::string, std::string> dropIns;
    for (const char* folder : kUnitFolders) {
        const std::string dropInFolder = base + folder + "/" + kUnitName + ".d";
        DIR* listing = ::opendir(dropInFolder.c_str());
        if (listing == nullptr)
            continue;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            // The size test demands something before ".conf", so a file named ".conf" alone is
            // skipped.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 && IsFile(dropInFolder + "/" + name))
                dropIns.emplace(name, dropInFolder + "/" + name);
        }
        ::closedir(listing);
    }
    std::vector<std::string> listens;
    // The unit file is applied first, then its drop-ins, so a drop-in's empty ListenStream= can
    // clear the unit's own lines.
    Apply(unit->path, listens);
    for (const auto& [name, path] : dropIns)
        Apply(path, listens);
    for (const std::string& listen : listens) {
        const auto port = PortOf(listen);
        if (port && std::find(unit->ports.begin(), unit->ports.end(), *port) == unit->ports.end())
            unit->ports.push_back(*port);
    }
    return unit;
}

// Both paths are resolved through their links before comparing. If either one cannot be resolved,
// for example because it does not exist, the answer is false.
bool IsServiceFolder(const std::string& folder, const std::string& root)
{
    const std::string service = (root == "/" ? std::string() : root) + kAppFolder;
    char* a = ::realpath(folder.c_str(), nullptr);
    char* b = ::realpath(service.c_str(), nullptr);
    const bool same = a != nullptr && b != nullptr && std::string(a) == b;
    std::free(a);
    std::free(b);
    return same;
}

} // namespace InstalledService
