// SPDX-License-Identifier: MIT
// What the benchmarks of torm-devd share: the clock, where the build tree
// is, small file helpers, a bare listener of the kernel's device events,
// and reading a program's output up to a line.
#pragma once

#include <limits.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace torm_bench {

inline double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The build tree this benchmark was built in (it runs from build/bench).
inline std::string build_dir() {
  char exe[PATH_MAX] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return ".";
  std::string path = exe;
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/'));
}

inline void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The kernel's group of the device-event family, as a bare listener with
// a buffer large enough for a burst; -1 when it cannot be opened.
inline int open_listener() {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  int size = 128 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads `fd` up to a line holding `text`; false at its end.
inline bool read_until(int fd, const char* text) {
  std::string got;
  char c;
  while (read(fd, &c, 1) == 1) {
    got.push_back(c);
    if (c == '\n' && got.find(text) != std::string::npos) return true;
  }
  return false;
}

// Waits until `done` holds for the text of `path`, woken by every change
// in `dir` (the file's directory); false after a minute without a change.
inline bool wait_for_file(const std::string& dir, const std::string& path,
                          const std::function<bool(const std::string& text)>& done) {
  int in = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  bool reached = false;
  for (;;) {
    if (done(read_file(path))) {
      reached = true;
      break;
    }
    pollfd p = {in, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) break;
    char buf[4096];
    if (read(in, buf, sizeof buf) < 0) break;
  }
  close(in);
  return reached;
}

}  // namespace torm_bench
