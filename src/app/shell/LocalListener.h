// The listening socket of the single-instance channel: bound here in a private folder, or passed by the service manager.
#pragma once

#include "UniqueFd.h"

#include <string>
#include <sys/types.h>

// Plain AF_UNIX stream listener; knows nothing of the requests. A socket bound here is made
// with mode 0600 and re-made when its file is gone; a passed one (the service's status
// socket, made by systemd with the group and mode of its socket unit) is served as it is:
// never removed, re-made or given another mode.
class LocalListener {
public:
    // Takes a listening socket the service manager passed over (it is made non-blocking).
    void Adopt(int fd);
    // (Re)binds path, replacing whatever lies there (the caller holds the lock of its folder,
    // so a file there is left by an instance that has ended). False with errno set.
    bool Bind(const std::string& path);
    bool Passed() const { return passed_; }
    bool IsListening() const { return fd_.Get() >= 0; }
    int Fd() const { return fd_.Get(); }
    // Whether the socket can still be reached where it was bound: its path names the same
    // socket file. Always true for a passed socket, which is not this program's to re-make.
    bool PathIntact() const;
    // One waiting client (non-blocking, close-on-exec), or -1 with errno: EAGAIN when none
    // waits, EMFILE and the like when the client must wait in the backlog for a descriptor.
    int Accept();

private:
    UniqueFd fd_;
    std::string path_;
    bool passed_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
