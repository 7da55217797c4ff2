// SPDX-License-Identifier: MIT
#include "descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace brandinfo_test {

// Keeps a descriptor with one owner: a move empties the source through release() before reset()
// closes what the target held, and a negative number means nothing to close.
owned_fd& owned_fd::operator=(owned_fd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int owned_fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void owned_fd::reset(int fd)
{
    if (fd_ >= 0)
        (void)close(fd_);
    fd_ = fd;
}

owned_pipe make_pipe()
{
    int ends[2];
    // pipe2 sets close-on-exec atomically, leaving no gap for another thread's fork and exec.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {};
    return {owned_fd(ends[0]), owned_fd(ends[1])};
}

owned_fd open_log(const std::string& path)
{
    return owned_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

} // namespace brandinfo_test
