// A descriptor that closes itself: the short-lived client sockets of the probe and the status query.
#pragma once

#include <unistd.h>

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // -1 when the descriptor could not be had.
    int Get() const { return fd_; }

private:
    int fd_;
};
