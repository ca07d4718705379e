/* SPDX-License-Identifier: MIT */
// The holder of an open descriptor, and pipes made close-on-exec. Shared by
// the library and the programs built with it; never installed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "result.h"

namespace torm {

// An open descriptor, closed when the holder goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec in this process, so no program
// started elsewhere inherits them. Returns 0 or a negative errno.
inline int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return neg_errno();
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

}  // namespace torm
