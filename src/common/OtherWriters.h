// Who besides its owner may write a file or folder: the mode bits and the access-control list read together (libacl).
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace OtherWriters {

// A group that only user is in: named after user's account, with no other account listed as a
// member or holding it as primary group.
bool IsPrivateGroup(gid_t group, uid_t user);

enum class Kind {
    None,       // only the owner, user, root and user's private group may write it
    EveryUser,  // the mode's bits for others
    Group,      // the owning group (mode bits, or the list's group entry under its mask) or a listed group
    User,       // a user named in the access-control list
    Unreadable  // the list could not be read, so nobody can say
};

struct Writer {
    Kind kind = Kind::None;
    unsigned id = 0;         // the group's or the user's number
    bool listed = false;     // granted by an access-control list entry rather than the plain mode bits
    bool inherited = false;  // granted by a folder's default list, to every file made in it
    int error = 0;           // Unreadable: why
};

// The first account other than user and root, and other than user's private group, that may
// write what fd refers to (any descriptor, O_PATH included; info is its fstat). With an
// access-control list the group bits of the mode show the list's mask, not the owning group's
// right: the list's own entries are judged, each under the mask, so a named user or group that
// may write counts as what it is. withDefault also judges a folder's default list, whose named
// entries every file made in the folder inherits. A file system without lists is judged by the
// mode bits alone.
Writer First(int fd, const struct stat& info, uid_t user, bool withDefault);

// "can be written by every user (mode 0777)" and the like, for a sentence that names the path.
std::string Describe(const Writer& writer, const struct stat& info);

} // namespace OtherWriters
