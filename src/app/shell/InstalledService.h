// The system service as the package installs it: its folders, and the port its socket unit passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace InstalledService {

// gatewarden.service keeps its settings and logs here (StateDirectory=, reached through a
// link to /var/lib/private/gatewarden when the service runs as a dynamic user) ...
inline constexpr const char* kAppFolder = "/var/lib/gatewarden";
// ... and its single-instance lock and status socket here (RuntimeDirectory=). This is the
// service's folder, not the runtime folder of whoever asks.
inline constexpr const char* kRuntimeFolder = "/run/gatewarden";

struct SocketUnit {
    // The unit file systemd uses (the first of its unit folders that holds one).
    std::string path;
    // The TCP ports of its ListenStream= lines, after its drop-ins; a path or an abstract
    // name (a local socket) gives none.
    std::vector<std::int32_t> ports;
};

// gatewarden.socket as systemd would read it on the system under root ("/" for this one):
// the unit file from /etc, /run, /usr/local/lib, /usr/lib or /lib (systemd/system), then
// its drop-ins (gatewarden.socket.d/*.conf, a name in an earlier folder hiding the same
// name in a later one, applied in the order of their names; an empty ListenStream= clears
// the list). Nothing when the unit is not installed.
std::optional<SocketUnit> FindSocketUnit(const std::string& root = "/");

// True when folder is the service's application folder under root, whichever link leads there.
bool IsServiceFolder(const std::string& folder, const std::string& root = "/");

} // namespace InstalledService
