// An output stream on a file descriptor, for the commands that print and end (--status, --probe, --check).
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

// Collects what is written and writes it to the descriptor on flush and at the end. The
// standard streams are not used: including <iostream> would set up every standard stream and
// the locale machinery at start-up in every run, also in a server that never prints a line.
class DescriptorStream : public std::ostream {
public:
    explicit DescriptorStream(int fd);
    ~DescriptorStream() override;
    DescriptorStream(const DescriptorStream&) = delete;
    DescriptorStream& operator=(const DescriptorStream&) = delete;

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(int fd) : fd_(fd) {}
        int sync() override;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* text, std::streamsize count) override;

    private:
        int fd_;
        std::string pending_;
    };
    Buffer buffer_;
};
