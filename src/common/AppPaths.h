// Where the program keeps its files: the application folder and the running executable's name.
#pragma once

#include <string>

namespace AppPaths {

// The application folder, trimmed of spaces, without a trailing "/".
// Defaults to the folder of the running executable (symlinks resolved).
std::string AppFolder();
// Overrides the application folder (--app-dir, tests).
void SetAppFolder(const std::string& folder);
// AppFolder() + "/" + name.
std::string AppFile(const std::string& name);
// The running executable's file name without its extension.
std::string ExecutableName();
// The running executable's own folder, symlinks resolved.
std::string ExecutableFolder();

} // namespace AppPaths
