// SPDX-License-Identifier: MIT
// Logging, daemon start-up, uninterrupted I/O, whole files, paths, directory
// walks, one-shot commands and text helpers.
#include "util.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "internal.h"

// ===== Logging and error conventions =====

extern "C" {
__attribute__((visibility("default"))) int _TORM_DEBUG_MESSAGES = 0;
__attribute__((visibility("default"))) int _TORM_INFO_MESSAGES = 0;
__attribute__((visibility("default"))) int _TORM_WARN_MESSAGES = 1;
__attribute__((visibility("default"))) int _TORM_ERROR_MESSAGES = 1;
__attribute__((visibility("default"))) int _TORM_SYSLOG = 0;
}

TORM_EXPORT void torm_set_debug_level(int d) {
  if (d > 0) _TORM_INFO_MESSAGES = 1;
  if (d > 1) _TORM_DEBUG_MESSAGES = 1;
}

TORM_EXPORT void torm_set_error_level(int e) {
  if (e > 0) _TORM_ERROR_MESSAGES = 1;
  if (e > 1) _TORM_WARN_MESSAGES = 1;
}

TORM_EXPORT int torm_get_debug_level(void) { return _TORM_DEBUG_MESSAGES + _TORM_INFO_MESSAGES; }

TORM_EXPORT int torm_get_error_level(void) { return _TORM_ERROR_MESSAGES + _TORM_WARN_MESSAGES; }

TORM_EXPORT int torm_enable_syslog(void) {
  _TORM_SYSLOG = 1;
  openlog("torm", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
  return 0;
}

TORM_EXPORT unsigned long long torm_pthread_self(void) {
  union {
    pthread_t thread;
    unsigned long long value;
  } id = {};
  id.thread = pthread_self();
  return id.value;
}

TORM_EXPORT void torm_setup_global(void) {
  struct timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  uint32_t sum = static_cast<uint32_t>(mono.tv_nsec) + static_cast<uint32_t>(real.tv_nsec);
  // The seed's first three bytes are the sum's first three: its top byte
  // and the third seed word stay zero.
  unsigned short seed[3] = {0, 0, 0};
  memcpy(seed, &sum, 3);
  seed48(seed);
}

// ===== Daemonizing, log redirection and PID file =====

namespace {

// A stream on the open file `fd`, which the stream then holds. The
// descriptor is never 0, 1 or 2, so that closing those cannot take it away.
// Returns 0 or a negative errno; on failure `fd` still holds the file.
int stream_on(torm::Fd& fd, const char* mode, torm::File& stream) {
  if (fd.get() <= STDERR_FILENO) {
    torm::Fd high(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!high) return torm::neg_errno();
    fd = std::move(high);
  }
  stream.reset(fdopen(fd.get(), mode));
  if (!stream) return torm::neg_errno();
  fd.release();
  return 0;
}

// A stream on a file created with `flags` and mode 0644 (an existing file
// keeps its mode). The permission bits are given explicitly because the
// daemon runs with umask 0, where fopen would create the file 0666.
// Returns 0 or a negative errno.
int open_stream(const char* path, int flags, const char* mode, torm::File& stream) {
  torm::Fd fd(open(path, flags | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return torm::neg_errno();
  return stream_on(fd, mode, stream);
}

// Opens the PID file emptied, as open_stream would, and tells whether this
// call created it: a failure may remove only a file of the call's own. A
// name that exists is opened without O_CREAT; one removed between the two
// opens is tried once more. A name that exists but leads to nothing (a
// dangling symbolic link) is then opened with O_CREAT alone, creating the
// link's target, which counts as not created: removing the name would
// remove the link, not the file. Returns 0 or a negative errno.
int open_pidfile(const char* path, torm::Fd& fd, bool* created) {
  *created = false;
  for (int attempt = 0; attempt < 2; attempt++) {
    fd.reset(open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) {
      *created = true;
      return 0;
    }
    if (errno != EEXIST) return torm::neg_errno();
    fd.reset(open(path, O_RDWR | O_TRUNC | O_CLOEXEC));
    if (fd) return 0;
    if (errno != ENOENT) return torm::neg_errno();
  }
  fd.reset(open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd ? 0 : torm::neg_errno();
}

// Removes the PID file this call created on `fd`, but only while its name
// still leads to that file: another process may have put its own there.
void remove_created_pidfile(const char* path, int fd) {
  struct stat held, named;
  if (fstat(fd, &held) < 0 || lstat(path, &named) < 0) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  if (unlink(path) < 0) torm_log_error_for("torm_pidfile_write", "unlink('%s') rc = %d\n", path, torm::neg_errno());
}

}  // namespace

TORM_EXPORT int torm_daemonize(void) {
  pid_t pid = torm::fork_flushed();
  if (pid < 0) {
    int rc = torm::neg_errno();
    torm_log_error("fork( parent=%d ) rc = %d\n", static_cast<int>(getpid()), rc);
    return rc;
  }
  if (pid > 0) return 1;

  if (setsid() < 0) {
    int rc = torm::neg_errno();
    torm_log_error("setsid() rc = %d\n", rc);
    return rc;
  }
  pid = torm::fork_flushed();
  if (pid < 0) {
    int rc = torm::neg_errno();
    torm_log_error("fork( parent=%d ) rc = %d\n", static_cast<int>(getpid()), rc);
    return rc;
  }
  // The session leader goes at once: a copy of the caller must not run its
  // exit handlers.
  if (pid > 0) _exit(0);

  if (chdir("/") < 0) {
    int rc = torm::neg_errno();
    torm_log_error("chdir('/') rc = %d\n", rc);
    return rc;
  }
  umask(0);
  return 0;
}

TORM_EXPORT int torm_log_redirect(const char* logfile_path) {
  if (!logfile_path) return -EINVAL;
  torm::File log;
  if (int rc = open_stream(logfile_path, O_WRONLY | O_APPEND, "a", log)) {
    torm_log_error("fopen('%s') rc = %d\n", logfile_path, rc);
    return rc;
  }
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  if (dup2(fileno(log.get()), STDOUT_FILENO) < 0) {
    int rc = torm::neg_errno();
    torm_log_error("dup2(STDOUT) rc = %d\n", rc);
    return rc;
  }
  if (dup2(fileno(log.get()), STDERR_FILENO) < 0) {
    int rc = torm::neg_errno();
    torm_log_error("dup2(STDERR) rc = %d\n", rc);
    return rc;
  }
  return 0;
}

// An empty PID file left behind by a failure (a full file system, say)
// would pass for a record of the daemon: a file the call created is
// removed again. An existing file is another's (a service manager may have
// made it, with its owner and mode), so it stays, emptied.
TORM_EXPORT int torm_pidfile_write(const char* pidfile_path) {
  if (!pidfile_path) return -EINVAL;
  torm::Fd fd;
  bool created = false;
  torm::File pidfile;
  int rc = open_pidfile(pidfile_path, fd, &created);
  if (rc == 0) rc = stream_on(fd, "w+", pidfile);
  if (rc) {
    torm_log_error("fopen('%s') rc = %d\n", pidfile_path, rc);
    if (created) remove_created_pidfile(pidfile_path, fd.get());
    return rc;
  }
  int pid = static_cast<int>(getpid());
  char text[50] = {};
  snprintf(text, sizeof text, "%d\n", pid);
  // The terminating zero byte belongs to the file's content.
  ssize_t n = torm_write_uninterrupted(fileno(pidfile.get()), text, strlen(text) + 1);
  if (n < 0) {
    torm_log_error("torm_write_uninterrupted('%d') rc = %d\n", pid, static_cast<int>(n));
    if (created) remove_created_pidfile(pidfile_path, fileno(pidfile.get()));
    return static_cast<int>(n);
  }
  return 0;
}

// ===== Uninterrupted I/O and whole files =====

namespace {

// One transfer loop for both directions: an interrupted call is repeated,
// a call that moves nothing ends the transfer, any other failure is returned.
template <class Buf, class Call>
ssize_t transfer_uninterrupted(int fd, Buf buf, size_t len, Call call) {
  if (!buf) return -EINVAL;
  size_t done = 0;
  while (done < len) {
    ssize_t n = call(fd, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return torm::neg_errno();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

TORM_EXPORT ssize_t torm_write_uninterrupted(int fd, const char* buf, size_t len) {
  return transfer_uninterrupted(fd, buf, len, ::write);
}

TORM_EXPORT ssize_t torm_read_uninterrupted(int fd, char* buf, size_t len) {
  return transfer_uninterrupted(fd, buf, len, ::read);
}

TORM_EXPORT int torm_read_file(const char* path, char* buf, size_t len) {
  if (!path || !buf) return -EINVAL;
  torm::Fd fd(open(path, O_RDONLY));
  if (!fd) {
    int rc = torm::neg_errno();
    torm_log_error("open('%s') rc = %d\n", path, rc);
    return rc;
  }
  ssize_t n = torm_read_uninterrupted(fd.get(), buf, len);
  if (n < 0) {
    torm_log_error("torm_read_uninterrupted('%s') rc = %d\n", path, static_cast<int>(n));
    return static_cast<int>(n);
  }
  return 0;
}

TORM_EXPORT int torm_write_file(const char* path, const char* buf, size_t len, int flags, mode_t mode) {
  if (!path || !buf) return -EINVAL;
  torm::Fd fd(open(path, flags, mode));
  if (!fd) {
    int rc = torm::neg_errno();
    torm_log_error("open('%s') rc = %d\n", path, rc);
    return rc;
  }
  ssize_t n = torm_write_uninterrupted(fd.get(), buf, len);
  if (n < 0) torm_log_error("torm_write_uninterrupted('%s') rc = %d\n", path, static_cast<int>(n));
  return static_cast<int>(n);
}

// ===== Path names and directory trees =====

TORM_EXPORT char* torm_fullpath(const char* root, const char* path, char* dest) {
  if (!root || !path) return nullptr;
  size_t root_len = strlen(root);
  size_t path_len = strlen(path);
  size_t size = root_len + path_len + 2;
  bool insert_slash = false;
  size_t skip = 0;
  if (root_len > 0) {
    bool root_slash = root[root_len - 1] == '/';
    bool path_slash = path[0] == '/';
    if (!root_slash && !path_slash) {
      insert_slash = true;
      size++;
    } else if (root_slash && path_slash) {
      skip = 1;  // only one slash is ever removed
    }
  }
  if (!dest) {
    dest = static_cast<char*>(calloc(size, 1));
    if (!dest) return nullptr;
  } else {
    memset(dest, 0, size);
  }
  memcpy(dest, root, root_len);
  size_t at = root_len;
  if (insert_slash) dest[at++] = '/';
  memcpy(dest + at, path + skip, path_len - skip);
  return dest;
}

TORM_EXPORT char* torm_dirname(const char* path, char* dest) {
  if (!path) return nullptr;
  size_t len = strlen(path);
  if (!dest) {
    dest = static_cast<char*>(calloc(len + 1 < 2 ? 2 : len + 1, 1));
    if (!dest) return nullptr;
  }
  if (len == 0 || (len == 1 && path[0] == '/')) {
    dest[0] = '/';
    dest[1] = '\0';
    return dest;
  }
  ptrdiff_t at = static_cast<ptrdiff_t>(len) - 1;
  if (path[at] == '/') at--;  // one trailing slash is ignored
  while (at >= 0 && path[at] != '/') at--;
  size_t n = at < 0 ? 0 : at == 0 ? 1 : static_cast<size_t>(at);
  memcpy(dest, path, n);
  dest[n] = '\0';
  return dest;
}

TORM_EXPORT size_t torm_basename_len(const char* path) {
  if (!path || !*path) return 0;
  ptrdiff_t len = static_cast<ptrdiff_t>(strlen(path));
  ptrdiff_t at = len - 1;
  // A single trailing slash is stepped over for the search but stays part
  // of the component.
  if (path[at] == '/' && at != 0) at--;
  while (at >= 0 && path[at] != '/') at--;
  return static_cast<size_t>(len - (at + 1));
}

TORM_EXPORT char* torm_basename(const char* path, char* dest) {
  if (!path) return nullptr;
  size_t n = torm_basename_len(path);
  if (!dest) {
    dest = static_cast<char*>(calloc(n + 1, 1));
    if (!dest) return nullptr;
  } else {
    memset(dest, 0, n + 1);
  }
  memcpy(dest, path + strlen(path) - n, n);
  return dest;
}

namespace {

// 0 when `prefix` is a directory or could be made one, else a negative errno.
int ensure_directory(const char* prefix, mode_t mode) {
  struct stat st;
  if (stat(prefix, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  // Whatever stat said, mkdir gives the verdict; a directory that another
  // process made in between is an error like any other.
  if (mkdir(prefix, mode) < 0) return torm::neg_errno();
  return 0;
}

}  // namespace

TORM_EXPORT int torm_mkdirs(const char* dirp, int start, mode_t mode) {
  if (!dirp) return -EINVAL;
  size_t len = strlen(dirp);
  torm::Heap<char> prefix(static_cast<char*>(calloc(len + 1, 1)));
  if (!prefix) return -ENOMEM;
  // Prefixes shorter than `start` are taken to exist; a negative start is a
  // huge index and examines nothing.
  for (size_t i = static_cast<unsigned>(start); i <= len; i++) {
    if (dirp[i] != '/' && i != len) continue;
    // At index 0 the prefix is the first character: "/" for an absolute path.
    size_t n = i > 0 ? i : len > 0 ? 1 : 0;
    memcpy(prefix.get(), dirp, n);
    prefix.get()[n] = '\0';
    if (int rc = ensure_directory(prefix.get(), mode)) return rc;
  }
  return 0;
}

TORM_EXPORT int torm_rmdirs(const char* dirp) {
  if (!dirp) return -EINVAL;
  torm::Heap<char> name(strdup(dirp));
  if (!name) return -ENOMEM;
  // A relative chain ends when its directory part runs empty; an absolute
  // one always ends in a failed removal, at the latest at "/".
  while (name.get()[0] != '\0') {
    if (rmdir(name.get()) < 0) return torm::neg_errno();
    char* parent = torm_dirname(name.get(), nullptr);
    if (!parent) return -ENOMEM;
    name.reset(parent);
  }
  return 0;
}

// ===== Directory scanning and loaders =====

namespace {

// Releases a list of heap entries: every non-null slot among the first
// `num_entries`, then the array.
void torm_dirents_free(struct dirent** dirents, int num_entries) {
  if (!dirents) return;
  for (int i = 0; i < num_entries; i++) {
    free(dirents[i]);
    dirents[i] = nullptr;
  }
  free(dirents);
}

// Owns an entry list as the scans hand it out, until `release()`.
class DirentList {
 public:
  DirentList() = default;
  DirentList(struct dirent** items, int count) : items_(items), count_(count) {}
  DirentList(const DirentList&) = delete;
  DirentList& operator=(const DirentList&) = delete;
  ~DirentList() { torm_dirents_free(items_, count_); }

  struct dirent** get() const { return items_; }
  int size() const { return count_; }
  struct dirent* operator[](int i) const { return items_[i]; }

  // Room for one more entry and the null after it: capacities run 2, 4, 8,
  // ... plus one slot. On failure the list stays as it was.
  int reserve_one() {
    if (count_ < capacity_) return 0;
    int capacity = (capacity_ == 0 ? 1 : capacity_) * 2;
    void* grown = realloc(items_, (static_cast<size_t>(capacity) + 1) * sizeof *items_);
    if (!grown) return -ENOMEM;
    items_ = static_cast<struct dirent**>(grown);
    capacity_ = capacity;
    return 0;
  }
  // Stores `entry` (owned from now on) after the last one; reserve_one first.
  void push(struct dirent* entry) {
    items_[count_++] = entry;
    items_[count_] = nullptr;
  }
  struct dirent** release() {
    struct dirent** items = items_;
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
    return items;
  }

 private:
  struct dirent** items_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

using DirentCompare = int (*)(const struct dirent**, const struct dirent**);

int compare_through(const void* a, const void* b, void* compar) {
  // qsort hands out the addresses of two slots of the array.
  auto slot = [](const void* p) {
    return const_cast<const struct dirent**>(static_cast<const struct dirent* const*>(p));
  };
  return (*static_cast<DirentCompare*>(compar))(slot(a), slot(b));
}

// A zero-filled copy of the record readdir handed out: full size, or as long
// as the name needs where it does not fit (FUSE hands out names of up to
// 1,024 bytes), and never shorter than the record length it carries, so a
// caller that copies d_reclen bytes stays inside it. The record readdir
// handed out may end right after the name, so only that much of it is read.
struct dirent* copy_entry(const struct dirent* from) {
  size_t used = offsetof(struct dirent, d_name) + strlen(from->d_name) + 1;
  size_t size = std::max({sizeof(struct dirent), used, static_cast<size_t>(from->d_reclen)});
  auto* entry = static_cast<struct dirent*>(calloc(1, size));
  if (!entry) return nullptr;
  memcpy(entry, from, used);
  return entry;
}

// Reads every entry that `filter` keeps into `list`; 0 or a negative errno.
int read_entries(DIR* dir, int (*filter)(const struct dirent*), DirentList& list) {
  for (;;) {
    errno = 0;
    const struct dirent* scratch = readdir(dir);
    if (!scratch) return errno ? torm::neg_errno() : 0;
    if (filter && !filter(scratch)) continue;
    if (list.reserve_one() < 0) return -ENOMEM;
    struct dirent* entry = copy_entry(scratch);
    if (!entry) return -ENOMEM;
    list.push(entry);
  }
}

}  // namespace

TORM_EXPORT int torm_portable_scandirat(int dirfd, const char* dirp, struct dirent*** namelist,
                                        int (*filter)(const struct dirent*), DirentCompare compar) {
  if (!dirp || !namelist) return -EINVAL;
  torm::Fd fd(openat(dirfd, dirp, O_RDONLY | O_DIRECTORY));
  if (!fd) return torm::neg_errno();
  torm::Dir dir(fdopendir(fd.get()));
  if (!dir) return torm::neg_errno();
  fd.release();  // the stream owns it now; dirfd itself is never closed
  DirentList list;
  int rc = read_entries(dir.get(), filter, list);
  dir.reset();
  if (rc < 0) return rc;
  if (compar && list.size() > 1)
    qsort_r(list.get(), static_cast<size_t>(list.size()), sizeof(struct dirent*), compare_through,
            &compar);
  int count = list.size();
  *namelist = list.release();
  return count;
}

TORM_EXPORT int torm_load_all_at(int dirfd, torm_dirent_loader_at_t loader_at, void* cls) {
  if (!loader_at) return -EINVAL;
  struct dirent** entries = nullptr;
  int n = torm_portable_scandirat(dirfd, ".", &entries, nullptr, alphasort);
  if (n < 0) {
    torm_log_error("scandirat(%d) rc = %d\n", dirfd, n);
    return n;
  }
  DirentList list(entries, n);
  for (int i = 0; i < list.size(); i++) {
    if (int rc = loader_at(dirfd, list[i], cls)) {
      torm_log_error("loader_at(%d, '%s') rc = %d\n", dirfd, list[i]->d_name, rc);
      return rc;
    }
  }
  return 0;
}

TORM_EXPORT int torm_load_all(const char* dir_path, torm_dirent_loader_t loader, void* cls) {
  if (!dir_path || !loader) return -EINVAL;
  struct dirent** entries = nullptr;
  int n = scandir(dir_path, &entries, nullptr, alphasort);
  if (n < 0) {
    int rc = torm::neg_errno();
    torm_log_error("scandir('%s') rc = %d\n", dir_path, rc);
    return rc;
  }
  DirentList list(entries, n);
  for (int i = 0; i < list.size(); i++) {
    torm::Heap<char> full(torm_fullpath(dir_path, list[i]->d_name, nullptr));
    if (!full) return -ENOMEM;
    if (int rc = loader(full.get(), cls)) {
      torm_log_error("loader('%s') rc = %d\n", full.get(), rc);
      return rc;
    }
  }
  return 0;
}

// ===== One-shot commands =====

namespace {

// 0 with the child's wait status, or a negative errno. A wait that a
// signal interrupts is repeated.
int wait_for_child(pid_t pid, int* status) {
  if (torm::retry_interrupted([&] { return waitpid(pid, status, 0); }) < 0) return torm::neg_errno();
  return 0;
}

// Gives up on a command whose child may still run, with result `rc`. The
// pipe is closed first, so a command that still writes fails at once
// instead of blocking, then the child (if one runs) is reaped, so that none
// is left behind.
int give_up(torm::Fd& pipe_in, torm::Fd& pipe_out, pid_t pid, int rc) {
  pipe_in.reset();
  pipe_out.reset();
  int status;
  if (pid > 0) wait_for_child(pid, &status);
  return rc;
}

// What the child executes: the shell with the command line, or the program
// at path `cmd` with `cmd` as its only argument.
struct Command {
  const char* path;
  const char* argv[4];
};

Command command_of(const char* cmd, bool use_shell) {
  if (use_shell) return {"/bin/sh", {"sh", "-c", cmd, nullptr}};
  return {cmd, {cmd, nullptr, nullptr, nullptr}};
}

// The child's descriptors: standard output into the pipe, standard error
// from `stderr_fd` or closed, standard input closed, and every descriptor
// from 3 on closed except an inheritable `stderr_fd` itself.
struct ChildFds {
  torm::SpawnDup dups[2];
  int closes[2];
  size_t dup_count = 0;
  size_t close_count = 0;
};

ChildFds child_fds(int pipe_out, int stderr_fd) {
  ChildFds fds{};
  fds.dups[fds.dup_count++] = {pipe_out, STDOUT_FILENO};
  if (stderr_fd >= 0) fds.dups[fds.dup_count++] = {stderr_fd, STDERR_FILENO};
  if (stderr_fd != STDIN_FILENO) fds.closes[fds.close_count++] = STDIN_FILENO;
  if (stderr_fd < 0) fds.closes[fds.close_count++] = STDERR_FILENO;
  return fds;
}

// Whether the command keeps `stderr_fd` under its own number too. The
// spawn plan's kept descriptor survives the exec even when it is
// close-on-exec, so a caller's close-on-exec is honoured here: such a
// descriptor is closed in the command, as any exec would close it. One
// that is not open is not kept either; moving it onto 2 then fails.
int kept_stderr_fd(int stderr_fd) {
  if (stderr_fd <= STDERR_FILENO) return -1;
  int flags = fcntl(stderr_fd, F_GETFD);
  return flags >= 0 && !(flags & FD_CLOEXEC) ? stderr_fd : -1;
}

// Without a process descriptor, how often a quiet pipe is left to ask
// whether the child has ended.
constexpr int kEndCheckMs = 10;

// Reads and drops what the command writes beyond the capture, so that it
// never blocks on a full pipe, until it ends. A process it leaves behind
// holding the pipe does not keep the call waiting: the child's end is
// watched through a process descriptor. While the call still holds the
// write end (nothing was captured), the pipe never reports its end, so the
// call wakes only for output and for the child's end, not once more when
// the command closes its output on the way out. Where no process
// descriptor can be had (an old kernel, a seccomp profile, valgrind), the
// end of the output is the usual sign of the child's end, and the child is
// asked about between reads and whenever the pipe stays quiet for a while.
void discard_output(int pipe_in, torm::Fd& pipe_out, pid_t pid) {
  // Called directly: this C library's header does not declare the wrapper
  // for C++.
  torm::Fd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!ended) pipe_out.reset();
  // poll skips the second entry when there is no process descriptor.
  struct pollfd watch[2] = {{pipe_in, POLLIN, 0}, {ended.get(), POLLIN, 0}};
  int timeout = ended ? -1 : kEndCheckMs;
  char sink[16384];
  for (;;) {
    if (!ended && torm::child_has_ended(pid)) return;
    if (torm::retry_interrupted([&] { return poll(watch, 2, timeout); }) < 0) return;
    if (watch[1].revents) return;
    if (!watch[0].revents) continue;
    ssize_t n = read(pipe_in, sink, sizeof sink);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// The exit code of a command that ended, the raw wait status of one that a
// signal ended, -1 otherwise.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return status;
  return -1;
}

char* const no_environment[] = {nullptr};

}  // namespace

TORM_EXPORT int torm_subprocess(const char* cmd, const char** env, char** output, size_t max_output,
                                int stderr_fd, int* exit_status, bool use_shell) {
  if (!cmd || !exit_status) return -EINVAL;
  torm::Fd pipe_in, pipe_out;
  if (int rc = torm::make_pipe(pipe_in, pipe_out)) {
    torm_log_error("pipe() rc = %d\n", rc);
    return rc;
  }

  Command command = command_of(cmd, use_shell);
  ChildFds fds = child_fds(pipe_out.get(), stderr_fd);
  torm::SpawnPlan plan{
      .path = command.path,
      .argv = const_cast<char* const*>(command.argv),
      .envp = env ? const_cast<char* const*>(env) : no_environment,
      .dups = {fds.dups, fds.dup_count},
      .closes = {fds.closes, fds.close_count},
      .close_from = STDERR_FILENO + 1,
      .keep = kept_stderr_fd(stderr_fd),
  };
  // A child that could not execute the command has already been reaped;
  // its errno is the exit status it would have ended with.
  pid_t pid = -1;
  int child_errno = 0;
  if (int rc = torm::spawn(plan, &pid)) {
    if (!torm::spawn_failed_in_child(rc)) {
      torm_log_error("fork() rc = %d\n", rc);
      return rc;
    }
    pid = -1;
    child_errno = -rc;
  }
  bool capture = output && max_output > 0;
  // The capture ends early when the command closes its output: the call
  // gives up its own write end for it.
  if (capture) pipe_out.reset();
  torm::Heap<char> allocated;
  if (capture && !*output) {
    allocated.reset(static_cast<char*>(calloc(max_output, 1)));
    if (!allocated) return give_up(pipe_in, pipe_out, pid, -ENOMEM);
  }
  size_t captured = 0;
  if (capture) {
    ssize_t n = torm_read_uninterrupted(pipe_in.get(), allocated ? allocated.get() : *output, max_output);
    if (n < 0) {
      torm_log_error("torm_read_uninterrupted rc = %zd\n", n);
      return give_up(pipe_in, pipe_out, pid, static_cast<int>(n));
    }
    captured = static_cast<size_t>(n);
  }
  // A capture that ended short has seen the end of the output already.
  if (!child_errno && (!capture || captured == max_output)) discard_output(pipe_in.get(), pipe_out, pid);

  if (child_errno) {
    *exit_status = child_errno;
  } else {
    int status = 0;
    if (int rc = wait_for_child(pid, &status)) {
      torm_log_error("waitpid(%d) rc = %d\n", static_cast<int>(pid), rc);
      return rc;
    }
    if (WIFSIGNALED(status)) torm_log_error("WARN: command '%s' failed with signal %d\n", cmd, WTERMSIG(status));
    *exit_status = decode_status(status);
  }
  if (allocated) *output = allocated.release();
  return 0;
}

// ===== Text conversions =====

TORM_EXPORT uint64_t torm_parse_uint64(const char* uint64_str, bool* success) {
  if (!uint64_str || !success) return static_cast<uint64_t>(-EINVAL);
  // The signed conversion on purpose: negatives come back in two's
  // complement and out-of-range values clamped.
  char* end = nullptr;
  long long value = strtoll(uint64_str, &end, 10);
  *success = end != uint64_str;
  return static_cast<uint64_t>(value);
}

TORM_EXPORT int torm_keyvalue_next(char* keyvalue, char** key, char** value) {
  if (!keyvalue || !key || !value) return -EINVAL;
  int len = static_cast<int>(strlen(keyvalue));
  char* eq = strchr(keyvalue, '=');
  if (!eq) return -EINVAL;
  *eq = '\0';
  *key = keyvalue;
  *value = eq + 1;
  return len;
}

TORM_EXPORT int torm_make_env_str(const char* key, const char* value, char** ret) {
  if (!key || !value || !ret) return -EINVAL;
  size_t key_len = strlen(key);
  size_t value_len = strlen(value);
  char* entry = static_cast<char*>(calloc(key_len + value_len + 2, 1));
  if (!entry) return -ENOMEM;
  memcpy(entry, key, key_len);
  entry[key_len] = '=';
  memcpy(entry + key_len + 1, value, value_len);
  *ret = entry;
  return 0;
}
