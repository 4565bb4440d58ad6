// gatewarden --check: reports on the settings file and the policy a start would serve, changing nothing.
#pragma once

#include <ostream>
#include <string>

// Reads the settings file of the application folder the way LoadCfg does, and the policy
// document the server would serve ("policy.xml" when it is not empty, else the stored
// policy), and writes what it finds to out, one finding per line as
// "where: error|warning|note: text", where naming file, line and column when they apply.
// Answers 0 when the server would serve a sound policy, 1 otherwise. Takes no lock and
// creates, changes or removes no file or folder (not even the per-user data folder).
int RunConfigCheck(std::ostream& out);

// The to-ports forms a client understands: "*", a port, a range "low-high", or a comma
// list of ports and ranges; ports are 1..65535 and a range does not run backwards.
bool IsValidToPorts(const std::string& value);
