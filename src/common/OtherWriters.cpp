// Reads a file's mode and access-control list to tell who else may write it; groups count as the user's own only when private.
#include "OtherWriters.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <vector>

namespace {

using OtherWriters::Kind;
using OtherWriters::Writer;

std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// One entry of a list, as far as writing goes.
struct Entry {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    unsigned id = 0;  // ACL_USER and ACL_GROUP only
    bool write = false;
};

// The entries of fd's list of the given type; nothing when the file system keeps no lists
// (the mode bits then say it all). error is set when the list exists but cannot be read.
std::optional<std::vector<Entry>> ReadList(int fd, acl_type_t type, int& error)
{
    // Through the descriptor's name in /proc: libacl's acl_get_fd needs a descriptor opened for
    // reading, which an O_PATH one is not, and a path could be swapped meanwhile.
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    acl_t list = ::acl_get_file(name.c_str(), type);
    if (list == nullptr) {
        if (errno != ENOTSUP && errno != EOPNOTSUPP)
            error = errno;
        return std::nullopt;
    }
    std::vector<Entry> entries;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(list, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        Entry seen;
        acl_permset_t permissions;
        if (::acl_get_tag_type(entry, &seen.tag) != 0 || ::acl_get_permset(entry, &permissions) != 0) {
            error = errno;
            break;
        }
        seen.write = ::acl_get_perm(permissions, ACL_WRITE) == 1;
        if (seen.tag == ACL_USER || seen.tag == ACL_GROUP) {
            void* qualifier = ::acl_get_qualifier(entry);
            if (qualifier == nullptr) {
                error = errno;
                break;
            }
            seen.id = seen.tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
            ::acl_free(qualifier);
        }
        entries.push_back(seen);
    }
    ::acl_free(list);
    if (error != 0)
        return std::nullopt;
    return entries;
}

// What one entry grants beyond user, root and user's private group; the mask bounds every
// entry but the owner's and others'.
Writer Grant(const Entry& entry, bool maskWrites, bool extended, const struct stat& info, uid_t user, bool inherited)
{
    if (!entry.write || (entry.tag != ACL_OTHER && !maskWrites))
        return {};
    switch (entry.tag) {
    case ACL_OTHER:
        // A default list's others entry decides for new files no more than the umask does.
        if (!inherited)
            return {Kind::EveryUser, 0, false, false, 0};
        break;
    case ACL_GROUP_OBJ:
        if (!inherited && !OtherWriters::IsPrivateGroup(info.st_gid, user))
            return {Kind::Group, static_cast<unsigned>(info.st_gid), extended, false, 0};
        break;
    case ACL_USER:
        if (entry.id != user && entry.id != 0)
            return {Kind::User, entry.id, true, inherited, 0};
        break;
    case ACL_GROUP:
        if (!OtherWriters::IsPrivateGroup(entry.id, user))
            return {Kind::Group, entry.id, true, inherited, 0};
        break;
    default:
        break;
    }
    return {};
}

// The first writer a list names, the widest grant first, as the mode bits would name it.
Writer Judge(const std::vector<Entry>& entries, const struct stat& info, uid_t user, bool inherited)
{
    const auto mask = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.tag == ACL_MASK; });
    const bool extended = mask != entries.end();
    const bool maskWrites = !extended || mask->write;
    for (const acl_tag_t tag : {ACL_OTHER, ACL_GROUP_OBJ, ACL_USER, ACL_GROUP}) {
        for (const Entry& entry : entries) {
            if (entry.tag != tag)
                continue;
            const Writer writer = Grant(entry, maskWrites, extended, info, user, inherited);
            if (writer.kind != Kind::None)
                return writer;
        }
    }
    return {};
}

// The plain mode bits, where the file system keeps no lists.
Writer JudgeMode(const struct stat& info, uid_t user)
{
    if ((info.st_mode & S_IWOTH) != 0)
        return {Kind::EveryUser, 0, false, false, 0};
    if ((info.st_mode & S_IWGRP) != 0 && !OtherWriters::IsPrivateGroup(info.st_gid, user))
        return {Kind::Group, static_cast<unsigned>(info.st_gid), false, false, 0};
    return {};
}

} // namespace

namespace OtherWriters {

bool IsPrivateGroup(gid_t groupId, uid_t user)
{
    const passwd* account = ::getpwuid(user);
    if (account == nullptr)
        return false;
    const std::string userName = account->pw_name;
    const struct group* entry = ::getgrgid(groupId);
    if (entry == nullptr || userName != entry->gr_name)
        return false;
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (userName != *member)
            return false;
    }
    bool shared = false;
    ::setpwent();
    while (const passwd* other = ::getpwent()) {
        if (other->pw_gid == groupId && other->pw_uid != user) {
            shared = true;
            break;
        }
    }
    ::endpwent();
    return !shared;
}

Writer First(int fd, const struct stat& info, uid_t user, bool withDefault)
{
    int error = 0;
    const auto access = ReadList(fd, ACL_TYPE_ACCESS, error);
    if (error != 0)
        return {Kind::Unreadable, 0, false, false, error};
    Writer writer = access ? Judge(*access, info, user, false) : JudgeMode(info, user);
    if (writer.kind != Kind::None || !withDefault || !S_ISDIR(info.st_mode) || !access)
        return writer;
    const auto inherited = ReadList(fd, ACL_TYPE_DEFAULT, error);
    if (error != 0)
        return {Kind::Unreadable, 0, false, true, error};
    return inherited ? Judge(*inherited, info, user, true) : Writer {};
}

std::string Describe(const Writer& writer, const struct stat& info)
{
    const std::string id = std::to_string(writer.id);
    const std::string source = writer.inherited ? " through its default access-control list, which every file made "
                                                  "in it inherits"
                               : writer.listed  ? " through its access-control list"
                                                : " (mode " + Octal(info.st_mode) + ")";
    switch (writer.kind) {
    case Kind::None:
        return {};
    case Kind::EveryUser:
        return "can be written by every user" + source;
    case Kind::Group:
        return "can be written by the members of group " + id + source;
    case Kind::User:
        return "can be written by user " + id + source;
    case Kind::Unreadable:
        return std::string("has an access-control list that cannot be read (") + std::strerror(writer.error) + ")";
    }
    return {};
}

} // namespace OtherWriters
