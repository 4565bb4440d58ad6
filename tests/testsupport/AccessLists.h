// Sets POSIX access-control lists on test files through libacl, so a test needs no setfacl.
#pragma once

#include <string>

// Replaces path's access list (folderDefault: a folder's default list) with the one text
// describes in the short form ("u::rwx,u:4343:rwx,g::r-x,m::rwx,o::---"). False when it cannot
// be set, errno telling why (ENOTSUP on a file system without lists).
bool SetAccessList(const std::string& path, const std::string& text, bool folderDefault = false);
