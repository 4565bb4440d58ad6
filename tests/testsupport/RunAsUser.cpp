// A forked child that drops to another user before it runs a test's body.
#include "RunAsUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

uid_t NobodyUid()
{
    const passwd* entry = ::getpwnam("nobody");
    // getpwnam answers null when no "nobody" account exists, and 65534 is then used.
    return entry != nullptr ? entry->pw_uid : 65534;
}

gid_t NobodyGid()
{
    const passwd* entry = ::getpwnam("nobody");
    return entry != nullptr ? entry->pw_gid : 65534;
}

bool CanSwitchUsers() { return ::geteuid() == 0; }

int RunAsUser(uid_t user, gid_t group, const std::function<int()>& body) { return RunAsUser(user, group, {}, body); }

int RunAsUser(uid_t user, gid_t group, const std::vector<gid_t>& groups, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Groups and gid are set before the uid because setgroups and setresgid need the root
        // privilege that setresuid gives up; exit status 120 tells the parent the switch failed.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(user, user, user) != 0)
            ::_exit(120);
        ::_exit(body());
    }
    int status = 0;
    // A child ended by a signal, or a failed waitpid, answers -1; only the low 8 bits of body's
    // answer reach WEXITSTATUS, so 256 comes back as 0.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
