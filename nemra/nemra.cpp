// SPDX-License-Identifier: MIT
// Process status read from /proc: executable path and start time.
#include "libnemra.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

struct nemra {
  pid_t pid;
  uint64_t starttime;  // clock ticks since boot, field 22 of the stat line
};

namespace {

constexpr std::string_view deleted_suffix = " (deleted)";
// The stat line up to the start time: pid, a command name of at most 64
// characters in parentheses, and nineteen numbers.
constexpr size_t stat_prefix_size = 1024;
// Field 22 (start time) is the 20th field after the command name.
constexpr int fields_before_starttime = 19;

int fail(int err) {
  errno = err;
  return -err;
}

bool is_pid_text(const char* text) {
  size_t n = 0;
  for (; text[n] != '\0'; n++)
    if (text[n] < '0' || text[n] > '9' || n >= 19) return false;
  return n > 0;
}

// Reads the beginning of /proc/<pid>/stat into buf; returns its length or
// a negative errno.
ssize_t read_stat(pid_t pid, char* buf, size_t size) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -(errno == ENOENT ? ESRCH : errno);
  size_t len = 0;
  while (len < size) {
    ssize_t n = read(fd, buf + len, size - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return -err;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(len);
}

// The start time from a stat line. The command name may hold spaces and
// parentheses, so the fields are counted from its last ')'.
bool parse_starttime(std::string_view line, uint64_t* starttime) {
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string_view::npos) return false;
  // remove_prefix, not substr: substr checks its bound by a call into
  // libstdc++, which this library must not need.
  std::string_view rest = line;
  rest.remove_prefix(close_paren + 1);
  for (int field = 0; field < fields_before_starttime; field++) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
  }
  size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  uint64_t value = 0;
  size_t digits = 0;
  for (size_t i = start; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; i++, digits++)
    value = value * 10 + static_cast<uint64_t>(rest[i] - '0');
  if (digits == 0) return false;
  *starttime = value;
  return true;
}

}  // namespace

NEMRA_API struct nemra* nemra_new(void) {
  return static_cast<struct nemra*>(calloc(1, sizeof(struct nemra)));
}

NEMRA_API int nemra(pid_t pid, struct nemra* record, int flags) {
  if (!record || flags != 0 || pid <= 0) return fail(EINVAL);
  char line[stat_prefix_size];
  ssize_t len = read_stat(pid, line, sizeof line);
  if (len < 0) return fail(static_cast<int>(-len));
  uint64_t starttime = 0;
  if (!parse_starttime(std::string_view(line, static_cast<size_t>(len)), &starttime))
    return fail(EINVAL);
  record->pid = pid;
  record->starttime = starttime;
  return 0;
}

NEMRA_API int nemra_get_binary_path_from_string(char** path, size_t bound, const char* pid_text) {
  if (!path || bound == 0 || !pid_text || !is_pid_text(pid_text)) return fail(EINVAL);
  char link[48];
  snprintf(link, sizeof link, "/proc/%s/exe", pid_text);
  // Room for a path of bound - 1 characters followed by the kernel's
  // " (deleted)", and one byte more to see that a longer one was cut.
  size_t size = bound + deleted_suffix.size() + 1;
  char* target = static_cast<char*>(malloc(size));
  if (!target) return fail(ENOMEM);
  ssize_t n = readlink(link, target, size);
  if (n < 0) {
    int err = errno;
    free(target);
    return fail(err);
  }
  size_t len = static_cast<size_t>(n);
  // An older instance whose binary was upgraded or removed is still that
  // program: report the path it was started from.
  if (std::string_view(target, len).ends_with(deleted_suffix)) len -= deleted_suffix.size();
  if (len >= bound || static_cast<size_t>(n) == size) {
    free(target);
    return fail(ENAMETOOLONG);
  }
  target[len] = '\0';
  *path = target;
  return 0;
}

NEMRA_API uint64_t nemra_get_starttime(const struct nemra* record) {
  return record ? record->starttime : 0;
}

NEMRA_API void nemra_free(struct nemra* record) { free(record); }
