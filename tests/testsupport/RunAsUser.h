// Runs a piece of a test in a child process as another user, so permission faults are real under root.
#pragma once

#include <functional>
#include <sys/types.h>
#include <vector>

// The uid and gid of "nobody" (65534 when the account is missing).
uid_t NobodyUid();
gid_t NobodyGid();
// True when this process may switch users (it runs as root).
bool CanSwitchUsers();

// Forks; the child drops to user and group (no supplementary groups), runs body and exits with
// its answer. Answers that exit status, or -1 when the child did not exit normally.
int RunAsUser(uid_t user, gid_t group, const std::function<int()>& body);
// The same, a member of these supplementary groups.
int RunAsUser(uid_t user, gid_t group, const std::vector<gid_t>& groups, const std::function<int()>& body);
