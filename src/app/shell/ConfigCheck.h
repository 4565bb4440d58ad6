// gatewarden --check: reports on the settings file and the policy a start would serve, changing nothing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Reads the settings file of the application folder the way LoadCfg does, and the policy
// document the server would serve ("policy.xml" when it is not empty, else the stored
// policy), and writes what it finds to out, one finding per line as
// "where: error|warning|note: text", where naming file, line and column when they apply.
// Answers 0 when the server would serve a sound policy, 1 otherwise. Takes no lock and
// creates, changes or removes no file or folder (not even the per-user data folder).
// It also reports where a start would listen: each of listenAddresses (--listen) that is not
// an address of this machine is an error; with listening sockets passed by the service
// manager, a listenport they do not listen on is a warning (it would not be applied).
int RunConfigCheck(std::ostream& out, const std::vector<std::string>& listenAddresses = {});

// The check of one policy document that --check makes of the served one: findings as
// "origin:line:column: error|warning: text", then the "sound"/"NOT sound" summary line.
// True when it found no error.
bool CheckPolicyDocument(std::ostream& out, const std::string& document, const std::string& origin);

// The to-ports forms a client understands: "*", a port, a range "low-high", or a comma
// list of ports and ranges; ports are 1..65535 and a range does not run backwards.
bool IsValidToPorts(const std::string& value);
