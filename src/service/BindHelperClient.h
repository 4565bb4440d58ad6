// Asks gatewarden-bind, the one file that may carry the right to bind port 843, for listening sockets.
#pragma once

#include "UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace BindHelperClient {

// The only port the helper binds.
constexpr std::int32_t kPort = 843;
// The system group whose members (and root) may run the installed helper: the package makes
// it and gives the helper root:gatewarden, mode 0750.
constexpr const char* kGroup = "gatewarden";

// Whether a helper file may be run at all. Whoever may write the file, or a folder on the way
// to it, could put any program there (a hard link of the executable in a user's own folder
// finds that user's "helper"), and the caller would run it as itself.
enum class Trust {
    Trusted,    // it and every folder above it belong to root, and no one else may write them
    Missing,    // no file there (or a folder on the way is missing)
    Untrusted,  // not run: fault says which file or folder and why
};

struct OpenedHelper {
    Trust trust = Trust::Missing;
    // The helper, opened O_PATH: what runs is the file judged, whatever the path names later.
    UniqueFd file;
    // Untrusted: "<path> may be written by other users", "<path> belongs to user 1000", ...
    std::string fault;
};

// Walks the absolute path from "/" without following links (a link on the way is a fault)
// and judges every folder and the file itself. Write access of others counts even in a
// sticky folder: whoever may add a name there can put a file in place before it is created.
OpenedHelper OpenTrusted(const std::string& path);
// The same walk below folder (its path shown as folderPath), with owner standing for root;
// folder itself is not judged. For tests, which cannot make files root's without being root.
OpenedHelper OpenTrustedBelow(int folder, const std::string& folderPath, const std::string& relative, uid_t owner);

// What came of asking the helper.
enum class Outcome {
    Bound,         // the sockets came back
    Missing,       // no helper where the install puts it
    Untrusted,     // it or a folder above it could be changed by others: not run
    NotPermitted,  // this user may not run it (root and group gatewarden only): EACCES
    NotRun,        // running it failed otherwise (error)
    Refused,       // it answered with the system's reason (error): port in use, no capability...
    NoAnswer,      // it ended without an answer, hung, or answered something else (detail)
};

struct Answer {
    Outcome outcome = Outcome::NoAnswer;
    // The system's reason for Refused, NotPermitted and NotRun; 0 otherwise.
    int error = 0;
    // Untrusted: the fault; NoAnswer: what happened instead.
    std::string detail;
    // Bound: listening TCP sockets on port 843, one per address asked for (one for none);
    // owned by the caller; close-on-exec, blocking.
    std::vector<int> sockets;
};

// Runs the helper file opened (any descriptor execveat can run) with an empty environment,
// default signal handling and a Unix socket as its descriptor 3, asks it for port 843 on
// addresses (numeric IPv4 or IPv6, brackets allowed; none: every address of both families)
// and waits for its answer and its end. Each socket handed back is checked to be a listening
// TCP socket on port 843 before it is accepted.
Answer Run(int helper, const std::vector<std::string>& addresses);
// OpenTrusted, then Run on the file judged.
Answer Request(const std::string& helper, const std::vector<std::string>& addresses);

// Whether the user (with its primary group and supplementary groups) may run a file of this
// kind and mode: root when any execute bit is set, else the owner's, group's or others' bit.
bool MayRun(const struct stat& file, uid_t user, gid_t group, const std::vector<gid_t>& groups);
// MayRun for user with the groups it has: this process's own when user runs it, else the
// groups the user database gives it.
bool MayRunAs(const struct stat& file, uid_t user);
// "adduser alice gatewarden" for user (NAME where the user has no name).
std::string JoinGroupCommand(uid_t user);

// The reason in words for the error log, naming the helper's path: "may not run the bind
// helper /usr/libexec/gatewarden/gatewarden-bind: only root and the members of group
// gatewarden may (adduser alice gatewarden, then log in again)".
std::string Explain(const Answer& answer, const std::string& helper);

} // namespace BindHelperClient
