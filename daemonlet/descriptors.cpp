// SPDX-License-Identifier: MIT
#include "descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <poll.h>
#include <unistd.h>

#include "signals.h"

namespace runner {

torm::Fd open_null() {
  torm::Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) torm_log_error("open('/dev/null') rc = %d\n", -errno);
  return null;
}

int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // F_SETFL replaces all the status flags, so those already set are read first and kept.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
  return 0;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n >= 0) {
      // After a short write, say 4 of 10 bytes, the loop goes on with the other 6.
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    struct pollfd room = {fd, POLLOUT, 0};
    // `ending` counts only once the pipe is full: text that fits still goes out whole.
    if (wait_for({&room, 1}) < 0 || ending) return false;
  }
  return true;
}

}  // namespace runner
