// SPDX-License-Identifier: MIT
#include "beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace devd {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Files and directories get exactly the mode asked for, whatever the
// daemon's mask: the tree's modes are the ACL files' business. The daemon
// is one thread, so the mask can be set aside for a moment.
class NoMask {
 public:
  NoMask() : old_(umask(0)) {}
  ~NoMask() { umask(old_); }
  NoMask(const NoMask&) = delete;
  NoMask& operator=(const NoMask&) = delete;

 private:
  mode_t old_;
};

// A name of our own beside the final one: ".torm-" and a number, short
// enough for any directory.
std::string temporary_name() {
  static std::atomic<unsigned long> counter{0};
  return ".torm-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// One step down: the directory `name` of `dir`, made when missing and
// replacing a non-directory in the way when `create`.
int step(int dir, const std::string& name, bool create, int* made) {
  int fd = openat(dir, name.c_str(), kDirFlags);
  if (fd >= 0 || !create) return fd >= 0 ? fd : -errno;
  int err = errno;
  // A link (of any target) or a file: the thing itself goes.
  if (err == ENOTDIR || err == ELOOP) {
    if (unlinkat(dir, name.c_str(), 0) < 0 && errno != ENOENT) return -errno;
  } else if (err != ENOENT) {
    return -err;
  }
  NoMask no_mask;
  if (mkdirat(dir, name.c_str(), 0755) == 0) {
    if (made) ++*made;
  } else if (errno != EEXIST) {
    return -errno;
  }
  fd = openat(dir, name.c_str(), kDirFlags);
  return fd >= 0 ? fd : -errno;
}

int walk(int root, std::span<const std::string_view> parts, bool create, int* made) {
  torm::Fd dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return -errno;
  for (std::string_view part : parts) {
    int next = step(dir.get(), std::string(part), create, made);
    if (next < 0) return next;
    dir.reset(next);
  }
  return dir.release();
}

bool is_node(const struct stat& st, mode_t type, dev_t dev) { return (st.st_mode & S_IFMT) == type && st.st_rdev == dev; }

}  // namespace

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.size() >= PATH_MAX || path.front() == '/') return {};
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || part.size() > NAME_MAX) return {};
    parts.push_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

int Beneath::open(const std::string& mountpoint) {
  int fd = ::open(mountpoint.c_str(), kDirFlags);
  if (fd < 0) return -errno;
  root_.reset(fd);
  return 0;
}

int Beneath::make_dirs(std::span<const std::string_view> parts, int* made) const {
  return walk(root_.get(), parts, true, made);
}

int Beneath::find_dirs(std::span<const std::string_view> parts) const { return walk(root_.get(), parts, false, nullptr); }

void Beneath::prune(std::span<const std::string_view> parts) const {
  for (size_t depth = parts.size(); depth > 0; depth--) {
    torm::Fd parent(find_dirs(parts.first(depth - 1)));
    if (!parent) return;
    if (unlinkat(parent.get(), std::string(parts[depth - 1]).c_str(), AT_REMOVEDIR) < 0) return;
  }
}

int Beneath::place_node(int dir, std::string_view name, mode_t type, dev_t dev, uid_t uid, gid_t gid, mode_t mode) {
  std::string target(name), tmp = temporary_name();
  {
    NoMask no_mask;
    if (mknodat(dir, tmp.c_str(), type | (mode & 07777), dev) < 0) return -errno;
  }
  // What is renamed into place must be the node just made: checked after
  // its owner is set, without following a link.
  struct stat st;
  int rc = 0;
  if (fchownat(dir, tmp.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) < 0 || fstatat(dir, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
    rc = -errno;
  else if (!is_node(st, type, dev))
    rc = -ESTALE;
  if (rc == 0 && renameat(dir, tmp.c_str(), dir, target.c_str()) < 0) {
    rc = -errno;
    // A directory in the way goes when it is empty.
    if ((rc == -EISDIR || rc == -ENOTEMPTY) && unlinkat(dir, target.c_str(), AT_REMOVEDIR) == 0)
      rc = renameat(dir, tmp.c_str(), dir, target.c_str()) < 0 ? -errno : 0;
  }
  if (rc != 0) unlinkat(dir, tmp.c_str(), 0);
  return rc;
}

int Beneath::place_file(int dir, std::string_view name, std::string_view text, mode_t mode) {
  std::string target(name), tmp = temporary_name();
  int fd;
  {
    NoMask no_mask;
    fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd < 0) return -errno;
  torm::Fd file(fd);
  int rc = 0;
  for (std::string_view rest = text; !rest.empty() && rc == 0;) {
    ssize_t n = write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) rc = n < 0 ? -errno : -EIO;
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
  }
  if (rc == 0 && close(file.release()) < 0) rc = -errno;
  if (rc == 0 && renameat(dir, tmp.c_str(), dir, target.c_str()) < 0) rc = -errno;
  if (rc != 0) unlinkat(dir, tmp.c_str(), 0);
  return rc;
}

int Beneath::remove_node_if(int dir, std::string_view name, mode_t type, dev_t dev) {
  std::string target(name);
  struct stat st;
  if (fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
  if (!is_node(st, type, dev)) return -ESTALE;
  return unlinkat(dir, target.c_str(), 0) < 0 ? -errno : 0;
}

int Beneath::remove_entry(int dir, std::string_view name) {
  return unlinkat(dir, std::string(name).c_str(), 0) < 0 ? -errno : 0;
}

}  // namespace devd
