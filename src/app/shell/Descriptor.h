// A descriptor that closes itself: client sockets of the probe and the status query, folders walked by the ownership rule.
#pragma once

#include <unistd.h>

#include <utility>

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // -1 when the descriptor could not be had.
    int Get() const { return fd_; }
    // Hands the descriptor over: the caller closes it.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held and holds fd instead.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};
