// gatewarden --status run as a second copy of the real program, its key=value lines read into a map.
#pragma once

#include <map>
#include <string>

struct StatusAnswer {
    int exitCode = -1;
    std::map<std::string, std::string> values;
    std::string stdoutText;
    std::string stderrText;
    // The value of key, or "(missing)".
    std::string Value(const std::string& key) const;
};

// Runs gatewarden --status in runtimeDir (a running copy's GatewardenProcess::RuntimeDir()).
StatusAnswer AskStatus(const std::string& runtimeDir);
