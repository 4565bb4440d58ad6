// The listening report of --check: whether and where a start would listen, as the shell decides it.
#pragma once

#include "CheckReport.h"
#include "InstalledService.h"
#include "ServiceManager.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Whether listenport can be listened on by the user judged (who runs the server): a port that
// is no port, a port below 1024 without root, and port 843 through the bind helper.
// portFromUnit: the service's socket unit passes the listening socket, so listenport binds
// nothing. path names the settings file.
void ReportListenPort(CheckReport& report, const std::string& path, std::int32_t port, bool portFromUnit,
                      uid_t judged);

// Where a start would listen: on the sockets the service manager passed (refused ones named,
// closed here), on those of the service's socket unit, on each of listenAddresses (--listen;
// one that is not an address of this machine is an error), or on every address. A listenport
// that passed sockets leave unused is a warning.
void ReportListening(CheckReport& report, const std::string& path, std::int32_t port,
                     const std::vector<std::string>& listenAddresses, const ServiceManager::PassedSockets& passed,
                     const std::optional<InstalledService::SocketUnit>& serviceUnit);
