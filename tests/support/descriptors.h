// SPDX-License-Identifier: MIT
// File descriptors that are closed with their owner.
#pragma once

#include <string>

namespace brandinfo_test {

// A file descriptor, closed with its owner.
class owned_fd {
  public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd() { reset(); }
    owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
    owned_fd& operator=(owned_fd&& other) noexcept;
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Both ends of a pipe, closed on exec; neither is open when the pipe could not be made.
struct owned_pipe {
    owned_fd read;
    owned_fd write;
};
owned_pipe make_pipe();

// A file that both outputs of a program are appended to; not open when it cannot be made.
owned_fd open_log(const std::string& path);

} // namespace brandinfo_test
