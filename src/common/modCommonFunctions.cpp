// Placeholder implementations; replaced by the real module.
#include "modCommonFunctions.h"

namespace modCommonFunctions {

std::string TrimSpaces(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    // An empty or all-space text has no kept byte and answers empty, so find_last_not_of below
    // always finds one.
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string GetFileName(std::string path, bool noExtension)
{
    path = TrimSpaces(path);
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (noExtension) {
        // Only the name after the last "/" is searched, from its last dot: "a/b.tar.gz" gives
        // "b.tar", and ".profile" gives an empty name.
        const auto dot = name.rfind('.');
        if (dot != std::string::npos)
            name.erase(dot);
    }
    return name;
}

} // namespace modCommonFunctions
