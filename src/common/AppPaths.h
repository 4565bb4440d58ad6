// Where the program keeps its files: the application folder and the running executable's name.
#pragma once

#include <string>

namespace AppPaths {

// The application folder, trimmed of spaces, without a trailing "/".
// Defaults to ResolveAppFolder(false, ...) for the running executable; the user's data
// folder of an installed copy is created (0700) the first time it is asked for.
std::string AppFolder();
// Overrides the application folder (--app-dir, tests).
void SetAppFolder(const std::string& folder);
// AppFolder() + "/" + name.
std::string AppFile(const std::string& name);
// The running executable's file name without its extension, as it was at start-up (the
// first call of this or ExecutableFolder() reads it; main() makes that call first thing).
std::string ExecutableName();
// The running executable's own folder, symlinks resolved.
std::string ExecutableFolder();

// An installed copy keeps its files in the user's own data folder rather than beside
// the executable: its folder is /usr or lies under it, or this user cannot write there.
bool IsInstalledCopy(const std::string& executableFolder);
// $XDG_DATA_HOME/gatewarden (an absolute XDG_DATA_HOME only), else
// $HOME/.local/share/gatewarden, with HOME taken from the password entry when unset.
std::string UserDataFolder();
// The application folder a start-up picks: appDir when --app-dir gave one, the user's
// data folder for an installed copy, else the executable's folder. Changes nothing.
std::string ResolveAppFolder(bool appDirGiven, const std::string& appDir, const std::string& executableFolder);
// Creates folder and any missing parents; a folder this creates gets mode 0700, made and given
// its mode through descriptors (FolderWalk), so a link swapped in meanwhile is never changed.
// Links on the way are followed only when the running user or root owns them, and every folder
// on the way must belong to the running user or root: root never makes a folder in another
// user's home (su without -, sudo -E keep that user's HOME). Answers an empty text when the
// folder exists afterwards, else one sentence saying why not.
std::string MakePrivateFolder(const std::string& folder);
// MakePrivateFolder(folder) is empty.
bool EnsurePrivateFolder(const std::string& folder);
// Why the default folder (the user's data folder of an installed copy) could not be made when
// AppFolder() last tried; empty when it exists, when another folder is set, or before any try.
std::string DefaultAppFolderFault();
// What AppFolder() answers, without creating the user's data folder (for --check).
std::string AppFolderWithoutCreating();

// Keeps fd, an open descriptor of the folder AppFolder() names, for the rest of the run (or
// until SetAppFolder names another folder): from then on every file of the folder is opened
// relative to it, so what the path names later (a link on the way replaced) cannot change
// which folder the program reads and writes. Takes the descriptor over; -1 lets go of it.
void HoldAppFolder(int fd);
// The held descriptor, or -1.
int HeldAppFolder();

// Where to open path: for a file directly in the held folder (AppFile(name)), the held
// descriptor and the bare name; for any other path, AT_FDCWD and the path as it is.
struct FileAt {
    int dir;
    std::string name;
};
FileAt Locate(const std::string& path);

} // namespace AppPaths
