// Access-control lists for test fixtures, set with libacl.
#include "AccessLists.h"

#include <sys/acl.h>

bool SetAccessList(const std::string& path, const std::string& text, bool folderDefault)
{
    acl_t list = ::acl_from_text(text.c_str());
    if (list == nullptr)
        return false;
    const bool set = ::acl_set_file(path.c_str(), folderDefault ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, list) == 0;
    ::acl_free(list);
    return set;
}
