// gatewarden --check: reports on the settings, the listening and the policy a start would serve, changing nothing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Reaches the application folder as a start would (root judges a folder for its owner, and
// reads it with the owner's rights), then writes what it finds to out, one finding per line
// as "where: error|warning|note: text", where naming file, line and column when they apply:
// the settings file as the store would load it (SettingsReport), where a start would listen
// (ListeningReport: each of listenAddresses, --listen, that is not an address of this machine
// is an error), and the policy document the server would serve ("policy.xml" when it is not
// empty, else the stored policy; PolicyLint). Answers 0 when the server would serve a sound
// policy, 1 otherwise. Takes no lock and creates, changes or removes no file or folder (not
// even the per-user data folder).
int RunConfigCheck(std::ostream& out, const std::vector<std::string>& listenAddresses = {});
