// Plain local stream sockets at a path, for tests that stand in for the program's local channel or talk to it.
#pragma once

#include "UniqueFd.h"

#include <string>

// A local stream socket bound at path; listening with backlog unless that is below 0 (a
// socket file nobody listens on). Invalid when it could not be made.
UniqueFd LocalSocketAt(const std::string& path, int backlog);
// A connection to the local socket at path; invalid when connect failed.
UniqueFd ConnectLocal(const std::string& path);
