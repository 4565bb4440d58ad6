// Opens a folder one name at a time: only trusted links are followed, and missing folders can be made private on the way.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace FolderWalk {

// The most links one walk follows, as the kernel's own limit for one lookup.
inline constexpr int kMostLinks = 40;

// What a name on the way that does not exist means.
enum class Missing { Fail, MakePrivate };

struct Options {
    // Links that this user or root owns are followed; a link of anyone else is a fault, as that
    // user could point it elsewhere at any moment.
    uid_t user = 0;
    // MakePrivate: each missing folder is made 0700 (whatever the umask) with mkdirat on the
    // folder above, held open, and given its mode through a descriptor opened without
    // following links, so nothing swapped in meanwhile is ever changed.
    Missing missing = Missing::Fail;
    // Every folder reached must belong to user or root: a folder the program makes or uses as
    // its own must not lie beneath one that another user controls. For root this means root's
    // folders only, so root never makes a folder in another user's home.
    bool ownFoldersOnly = false;
};

struct Result {
    int fd = -1;           // an O_RDONLY descriptor of the folder, the caller's to close; -1 on a fault
    std::string resolved;  // the folder's path without links
    std::string fault;     // one sentence naming the path at fault and why, when fd is -1
};

// Walks to folder (a relative path starts at the current folder) from the root down.
Result Open(const std::string& folder, const Options& options);

// The folder part of path ("." when it has none, "/" for a name in the root).
std::string ParentOf(const std::string& path);
// folder + "/" + name, with a single slash after the root.
std::string Joined(const std::string& folder, const std::string& name);

// Tests only: called right after MakePrivate has made a folder (parent is the folder above,
// name the one made), before it is opened and given its mode. Empty to remove.
void SetMadeFolderSeam(std::function<void(int parent, const std::string& name)> seam);

} // namespace FolderWalk
