// SPDX-License-Identifier: MIT
// What a user of the view does, one step per argument, one line of output
// per step ("ok" or the error's name), so that the view tests can run it
// under other ids and from other paths:
//   stat:PATH  owner:PATH  open:PATH  openw:PATH  read:PATH  list:DIR  openat:DIR:NAME
//   race:PATH:N  (N opens; prints how many succeeded)
//   loop:PATH    (opens until standard input ends, "looping" after the first)
//   exec:PROGRAM (the rest of the steps, run by PROGRAM in this process)
//   mkdir:P rmdir:P unlink:P create:P mknod:P truncate:P chmod:P chown:P
//   utime:P setxattr:P symlink:P link:A:B rename:A:B
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Reads errno, so callers must arrive with the value their failed call left, which is why
// functions below save it around close. It gives the symbol, as in "ENOENT", not the message text.
std::string result(int rc) { return rc == 0 ? "ok" : strerrorname_np(errno); }

// Cuts at every colon, so "openat:/dev:null" gives three parts. Even an empty text gives one empty
// part, which is why `a[0]` can be read without a check; a path that holds a colon would be cut as
// well.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon - at));
    if (colon == std::string::npos) return parts;
    at = colon + 1;
  }
}

int open_close(const char* path, int flags) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a peer, and O_NOCTTY keeps a terminal
  // from becoming this process's controlling one.
  int fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

std::string stat_of(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return result(-1);
  char text[64];
  // The mode is octal with its file type bits: a character device 1:3 with mode 0666 prints "ok
  // 20666 1:3".
  snprintf(text, sizeof text, "ok %o %u:%u", st.st_mode, major(st.st_rdev), minor(st.st_rdev));
  return text;
}

std::string owner_of(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return result(-1);
  return "ok " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

std::string list(const char* path) {
  DIR* d = opendir(path);
  if (!d) return result(-1);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string text = "ok";
  for (const std::string& n : names) text += " " + n;
  return text;
}

std::string read_some(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return result(-1);
  char buf[16];
  ssize_t n = read(fd, buf, sizeof buf);
  // close may overwrite errno, and the result below must name the read's error.
  int error = errno;
  close(fd);
  errno = error;
  return n < 0 ? result(-1) : "ok " + std::to_string(n);
}

std::string open_at(const char* dir, const char* name) {
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return result(-1);
  int fd = openat(d, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  int error = errno;
  close(d);
  if (fd >= 0) close(fd);
  errno = error;
  return result(fd < 0 ? -1 : 0);
}

std::string race(const char* path, long tries) {
  long opened = 0;
  for (long i = 0; i < tries; i++) opened += open_close(path, O_RDONLY) == 0;
  return "opened " + std::to_string(opened);
}

bool input_ended() {
  struct pollfd in = {0, POLLIN, 0};
  // A timeout of 0 makes this a look, not a wait. The read below then finds input ready: a byte is
  // consumed and the loop goes on, while 0 at the end of input stops it.
  if (poll(&in, 1, 0) != 1) return false;
  char c;
  return read(0, &c, 1) <= 0;
}

std::string loop(const char* path) {
  if (open_close(path, O_RDONLY) != 0) return result(-1);
  printf("looping\n");
  // Into a pipe, standard output is buffered in blocks; without the flush a waiting reader would
  // not see the line until the loop ended.
  fflush(stdout);
  long opened = 1;
  while (!input_ended()) opened += open_close(path, O_RDONLY) == 0;
  return "opened " + std::to_string(opened);
}

// Gives an empty string for an unknown operation or a missing second path, which step() turns into
// "bad step". It reads `a[1]` unchecked, so step() tests the size first.
std::string change(const std::string& op, const std::vector<std::string>& a) {
  const char* p = a[1].c_str();
  if (op == "mkdir") return result(mkdir(p, 0755));
  if (op == "rmdir") return result(rmdir(p));
  if (op == "unlink") return result(unlink(p));
  if (op == "create") return result(open_close(p, O_WRONLY | O_CREAT | O_EXCL));
  if (op == "mknod") return result(mknod(p, S_IFCHR | 0600, makedev(1, 3)));
  if (op == "truncate") return result(truncate(p, 0));
  if (op == "chmod") return result(chmod(p, 0777));
  if (op == "chown") return result(lchown(p, 1, 1));
  if (op == "utime") return result(utimensat(AT_FDCWD, p, nullptr, AT_SYMLINK_NOFOLLOW));
  if (op == "setxattr") return result(lsetxattr(p, "user.torm", "x", 1, 0));
  if (op == "symlink") return result(symlink("null", p));
  if (op == "link" && a.size() > 2) return result(link(p, a[2].c_str()));
  if (op == "rename" && a.size() > 2) return result(rename(p, a[2].c_str()));
  return "";
}

std::string step(const std::vector<std::string>& a) {
  const std::string& op = a[0];
  if (a.size() < 2) return "bad step";
  const char* p = a[1].c_str();
  if (op == "stat") return stat_of(p);
  if (op == "owner") return owner_of(p);
  if (op == "open") return result(open_close(p, O_RDONLY));
  if (op == "openw") return result(open_close(p, O_WRONLY));
  if (op == "read") return read_some(p);
  if (op == "list") return list(p);
  if (op == "openat" && a.size() > 2) return open_at(p, a[2].c_str());
  if (op == "race" && a.size() > 2) return race(p, atol(a[2].c_str()));
  if (op == "loop") return loop(p);
  std::string changed = change(op, a);
  return changed.empty() ? "bad step" : changed;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::vector<std::string> a = split(argv[i]);
    if (a[0] == "exec" && a.size() > 1) {
      // exec discards this process's memory, and with it any lines still held in the stdio buffer.
      fflush(stdout);
      argv[i] = argv[0];  // the remaining steps, after a program name
      // For the arguments "stat:/a", "exec:/p", "open:/b", `i` is 2 and the new program gets a
      // name and "open:/b". execv returns only on failure, so the lines after it report the error
      // and drop the remaining steps.
      execv(a[1].c_str(), argv + i);
      printf("%s\n", result(-1).c_str());
      return 1;
    }
    printf("%s\n", step(a).c_str());
  }
  return 0;
}
