// Logging, daemon start-up, uninterrupted I/O, whole files, paths, directory
// walks, one-shot commands and text helpers.
#include "util.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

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
  if (n < 0) {
    torm_log_error("torm_write_uninterrupted('%s') rc = %d\n", path, static_cast<int>(n));
    return static_cast<int>(n);
  }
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

// ===== Directory scanning and loaders =====

// ===== Spawning children =====

namespace {

// posix_spawn's file actions, released on every path.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_;
};

int describe_child(FileActions& fa, const torm::SpawnSpec& spec) {
  for (const torm::SpawnDup& d : spec.dups)
    if (int rc = posix_spawn_file_actions_adddup2(fa.get(), d.from, d.to)) return rc;
  for (int fd : spec.closes)
    if (int rc = posix_spawn_file_actions_addclose(fa.get(), fd)) return rc;
  if (spec.close_from < 0) return 0;
  int from = spec.close_from;
  if (spec.keep >= from) {
    for (int fd = from; fd < spec.keep; fd++)
      if (int rc = posix_spawn_file_actions_addclose(fa.get(), fd)) return rc;
    from = spec.keep + 1;
  }
  return posix_spawn_file_actions_addclosefrom_np(fa.get(), from);
}

}  // namespace

namespace torm {

// glibc's posix_spawn clones with CLONE_VM | CLONE_VFORK, blocks signals
// around the child's set-up and closes ranges with close_range: the child
// costs the same from a large caller as from a small one.
int spawn(const SpawnSpec& spec, pid_t* pid) {
  FileActions fa;
  if (!fa.ok()) return -ENOMEM;
  if (int rc = describe_child(fa, spec)) return -rc;
  if (int rc = posix_spawn(pid, spec.path, fa.get(), nullptr, spec.argv, spec.envp)) return -rc;
  return 0;
}

}  // namespace torm

// ===== One-shot commands =====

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
