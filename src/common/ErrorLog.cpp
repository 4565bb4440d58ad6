// Appends one line per caught failure to an error log in the current directory.
#include "AppPaths.h"
#include "CommonInternals.h"
#include "modCommonFunctions.h"

#include <ctime>

namespace modCommonFunctions {
namespace {

// A field may come from a failure's description; a line break inside it would split the one
// line a failure gets into several.
std::string OneLine(std::string field)
{
    for (char& c : field) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return TrimSpaces(field);
}

std::string ErrorStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (::localtime_r(&now, &local) == nullptr)
        return {};
    char buffer[128];
    // %a follows the process's LC_TIME, which the application takes from the user's locale.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%a %Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

} // namespace

bool LogError(std::string procedureName, const std::string& version, std::string ownerName, std::string description,
              std::string logFile)
{
    return detail::Guarded<bool>([&] {
        logFile = TrimSpaces(logFile);
        if (logFile.empty())
            logFile = "TRKERROR.LOG";
        const std::string line = ErrorStamp() + " " + TrimSpaces(AppPaths::ExecutableName()) + " v" + version + "  "
            + OneLine(ownerName) + " " + OneLine(procedureName) + " - " + OneLine(description);
        // Regular files only and never waiting: a pipe someone put in the log's place must not
        // stall the server, so its line is lost like any line that cannot be written.
        return detail::AppendToRegularFile(logFile, line + CRLF);
    });
}

} // namespace modCommonFunctions
