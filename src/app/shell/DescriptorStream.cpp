// Writes what the stream collected, whole, retrying after interruptions and short writes.
#include "DescriptorStream.h"

#include <cerrno>
#include <unistd.h>

// The base is built without a buffer because buffer_ is constructed only after it; rdbuf attaches
// buffer_ once it exists.
DescriptorStream::DescriptorStream(int fd) : std::ostream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

// What is still collected is written out here; a failed write cannot be reported from a
// destructor, so its result is not checked.
DescriptorStream::~DescriptorStream() { buffer_.pubsync(); }

int DescriptorStream::Buffer::sync()
{
    std::size_t at = 0;
    while (at < pending_.size()) {
        const ssize_t n = ::write(fd_, pending_.data() + at, pending_.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        // On an error or a zero-byte write the unwritten rest is discarded and -1 reported, so a
        // later flush does not resend old text.
        if (n <= 0) {
            pending_.clear();
            return -1;
        }
        at += static_cast<std::size_t>(n);
    }
    pending_.clear();
    return 0;
}

DescriptorStream::Buffer::int_type DescriptorStream::Buffer::overflow(int_type c)
{
    // EOF is not a character to store; not_eof tells the stream the call still succeeded.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    return c;
}

std::streamsize DescriptorStream::Buffer::xsputn(const char* text, std::streamsize count)
{
    pending_.append(text, static_cast<std::size_t>(count));
    return count;
}
