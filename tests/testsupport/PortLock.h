// Serializes the tests of every build tree on this machine that bind one fixed port (843).
#pragma once

#include <string>

// Holds an exclusive lock on a file named after port in the system's temporary folder while
// it lives; waits for another holder first. The packaging test takes the same lock (flock).
class PortLock {
public:
    explicit PortLock(int port);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    int fd_ = -1;
};
