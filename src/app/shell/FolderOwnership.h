// The application folder's ownership rule: no other user may steer what the program writes or serves.
#pragma once

#include <string>
#include <sys/types.h>

// Checks the application folder, the links on the way to it (each must belong to the running
// user or root: anyone else could point it elsewhere after the check), the folders above it,
// and the files the program writes or serves there (Gatewarden.ini, Gatewarden.ini.TMP,
// Gatewarden.log, policy.xml; for a link, every hop: each further link, the folders that hold
// what each one names, and the file reached at the end).
// Each must belong to the running user or root, and no other user may write it: neither
// others, nor a group other than the user's own private group (one that no other account
// holds as member or as primary group), nor a user or group an access-control list names (a
// folder's default list included, which the files made in it inherit). A folder above the application folder may be writable by others when its
// sticky bit keeps them from renaming what is not theirs (/tmp). Answers an empty text when
// everything is sound, else one sentence naming the first path at fault and why.
std::string FolderOwnershipFault(const std::string& appFolder);

// The same for the user given (tests).
std::string FolderOwnershipFault(const std::string& appFolder, uid_t user);

// FolderOwnershipFault for AppPaths::AppFolder(); when it is sound, the folder it examined
// stays open for the run (AppPaths::HoldAppFolder), so the files used later are the files
// checked, whatever happens to the path afterwards.
std::string CheckAndHoldAppFolder();

// The same judged for the user given (--check run by root judges a folder for its owner).
std::string CheckAndHoldAppFolder(uid_t user);

// The two halves of CheckAndHoldAppFolder(user), for a check that root makes for a folder's
// owner: root, who can reach any folder, opens and judges the folder and those above it, and the
// owner's own rights judge what its files lead to. The first holds the folder when it is sound
// (AppPaths::HoldAppFolder) and fills resolved with its path without links; the second judges
// the files of the folder open as folderFd, which resolved names.
std::string CheckAndHoldFolderOnly(uid_t user, std::string& resolved);
std::string FolderFilesFault(int folderFd, const std::string& resolved, uid_t user);
