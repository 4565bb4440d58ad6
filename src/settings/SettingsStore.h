// The settings store: the settings the server runs on, loaded from "Gatewarden.ini" at start-up and on every reload.
#pragma once

#include "ErrorTrap.h"
#include "ServerSettings.h"

#include <string>

namespace settings {

// Made once by the shell. Before the first Load every number is 0 and the policy empty.
class SettingsStore {
public:
    explicit SettingsStore(logging::ErrorReporter& errors);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Loads the settings file of the application folder, creating it (holding the default
    // policy) on the first run. An overflow stops the load at its key: the keys loaded before
    // it take their new values, it and the keys after it keep theirs. A file over the size
    // limit is not read and changes nothing. Either fault is written to the error log ("modGatewarden
    // LoadCfg - ..."). Answers the sentence of a file refused for its size, else empty.
    std::string Load();
    // The settings as the last Load left them.
    const ServerSettings& Current() const { return current_; }

private:
    logging::ErrorTrap trap_;
    ServerSettings current_;
};

} // namespace settings
