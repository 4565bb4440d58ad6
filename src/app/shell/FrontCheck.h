// gatewarden --check on the fronts: malformed lines, fronts that cannot be served, ports a start could not open.
#pragma once

#include "ServerSettings.h"
#include "ServiceManager.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// One line of the report, as the rest of --check writes it.
struct FrontFinding {
    enum class Kind { Error, Warning, Note, Plain };
    Kind kind = Kind::Plain;
    std::string where;  // "path:line", or the path alone; unused for Plain
    std::string text;
};

// What a start would make of the fronts in settings (read from the file at settingsPath):
// every malformed line and every front the server would not serve (on the policy port,
// two on one port, its game server the front itself), ports below 1024 that user judged
// could not open without a socket the service manager passes (front-PORT), game servers whose
// names cannot be looked up now, and a summary. policyPorts: where the policy port listens.
// The front sockets in passed are looked at and closed.
std::vector<FrontFinding> CheckFronts(const std::string& settingsPath, const settings::ServerSettings& settings,
                                      const std::vector<std::int32_t>& policyPorts,
                                      const ServiceManager::PassedSockets& passed, uid_t judged);
