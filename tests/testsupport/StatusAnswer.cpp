// gatewarden --status as a test asks it: a copy of the program in the server's runtime folder.
#include "StatusAnswer.h"

#include "GatewardenProcess.h"

#include <sstream>

std::string StatusAnswer::Value(const std::string& key) const
{
    const auto found = values.find(key);
    return found == values.end() ? "(missing)" : found->second;
}

StatusAnswer AskStatus(const std::string& runtimeDir)
{
    GatewardenProcess query;
    query.UseRuntimeDir(runtimeDir);
    query.Start({"--status"});
    StatusAnswer answer;
    answer.exitCode = query.WaitForExit().value_or(-1);
    answer.stdoutText = query.Stdout();
    answer.stderrText = query.Stderr();
    std::istringstream lines(answer.stdoutText);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            answer.values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return answer;
}
