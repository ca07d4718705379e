// SPDX-License-Identifier: MIT
// Shell pipe, backgrounding, process discovery, sysfs ancestry, login
// records and small text helpers.
#include "misc.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include "internal.h"
#include "nemra/libnemra.h"
#include "sbuf.h"
#include "util.h"

// ===== Shell pipe and backgrounding =====

namespace {

// Sets errno and gives the failed call's result. Release what the call holds
// first: a close may change errno.
FILE* fail_with(int err) {
  errno = err;
  return nullptr;
}

}  // namespace

TORM_EXPORT FILE* epopen(const char* cmd, pid_t* pid) {
  if (!pid) return fail_with(EINVAL);
  *pid = -1;
  if (!cmd) return fail_with(EINVAL);
  torm::Fd err_in, err_out;
  if (int rc = torm::make_pipe(err_in, err_out)) return fail_with(-rc);

  const char* argv[] = {"sh", "-c", cmd, nullptr};
  torm::SpawnDup dups[] = {{err_out.get(), STDERR_FILENO}};
  // Either pipe end may itself be descriptor 2 when the caller had it
  // closed; that one now is the shell's standard error and stays.
  int closes[2];
  size_t close_count = 0;
  for (int fd : {err_in.get(), err_out.get()})
    if (fd != STDERR_FILENO) closes[close_count++] = fd;
  torm::SpawnPlan plan{
      .path = "/bin/sh",
      .argv = const_cast<char* const*>(argv),
      .envp = environ,
      .dups = dups,
      .closes = {closes, close_count},
  };
  pid_t child = -1;
  if (int rc = torm::spawn(plan, &child)) {
    if (!torm::spawn_failed_in_child(rc)) {
      err_in.reset();
      err_out.reset();
      return fail_with(-rc);
    }
    // The shell's message about itself arrives on the stream, as it would
    // have from its own child.
    char message[256];
    snprintf(message, sizeof message, "error invoking /bin/sh: %s\n", strerror(-rc));
    torm_write_uninterrupted(err_out.get(), message, strlen(message));
    // The caller reaps a stand-in that ends with status 1, as it would
    // have reaped the shell.
    if (int stand_in_rc = torm::spawn_stand_in(&child)) {
      err_in.reset();
      return fail_with(-stand_in_rc);
    }
  }
  err_out.reset();

  *pid = child;
  FILE* stream = fdopen(err_in.get(), "r");
  if (!stream) {
    int err = errno;
    err_in.reset();
    return fail_with(err);
  }
  err_in.release();
  return stream;
}

TORM_EXPORT void send_to_background(void) {
  pid_t pid = torm::fork_flushed();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);
  if (setsid() < 0) exit(1);
  pid = torm::fork_flushed();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);
  umask(0);
  if (chdir("/tmp") < 0) exit(1);
}

// ===== Process discovery =====

namespace {

using NemraRecord = torm::Owned<struct nemra, nemra_free>;

// The size of the fixed path buffer of kill_previous_instances.
constexpr size_t proc_path_size = 256;

// The two ways the scans build "/proc/<name>".
enum class ProcPath { fixed_buffer, string_buffer };

bool is_all_digits(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* c = name; *c != '\0'; c++)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Status of "/proc/<name>", following links; false when the entry is to be
// passed over because the path cannot be built or queried.
bool stat_proc_entry(ProcPath how, const char* name, struct stat* st) {
  if (how == ProcPath::fixed_buffer) {
    char path[proc_path_size];
    char* end = strncpy_t(path, sizeof path, "/proc/", 6);
    size_t room = static_cast<size_t>(path + sizeof path - end);
    size_t name_len = strlen(name);
    // A name that does not fit is no process id.
    if (name_len >= room) return false;
    strncpy_t(end, room, name, name_len);
    return stat(path, st) == 0;
  }
  sbuf_t path;
  sbuf_init(&path);
  sbuf_concat(&path, 2, "/proc/", name);
  bool ok = stat(path.buf, st) == 0;
  sbuf_free(&path);
  return ok;
}

bool names_program(const char* exe_path, const char* binary) {
  if (!exe_path || !binary) return false;
  const char* slash = strrchr(exe_path, '/');
  return strcmp(slash ? slash + 1 : exe_path, binary) == 0;
}

// Runs the scan of /proc for processes of `binary` that started before the
// caller and hands each one's process id to `on_older`; its lines name
// `caller`, the exported function that runs it. Only processes of
// the caller's effective user count: an instance is recognised by its file
// name alone, which any user can choose, so a foreign process must neither
// stop a daemon from starting nor draw its signal.
template <class OnOlder>
void scan_older_instances(const char* caller, const char* binary, ProcPath how, OnOlder on_older) {
  pid_t self = getpid();
  NemraRecord own(nemra_new());
  if (!own) {
    int err = errno;
    torm_log_error_for(caller, "nemra(%d) %s\n", self, strerror(err));
    exit(8);
  }
  if (nemra(self, own.get(), 0) != 0) {
    int err = errno;
    torm_log_error_for(caller, "nemra(%d) %s\n", self, strerror(err));
    own.reset();
    exit(9);
  }
  torm::Dir proc(opendir("/proc"));
  if (!proc) {
    int err = errno;
    torm_log_error_for(caller, "opendir() %s\n", strerror(err));
    own.reset();
    exit(10);
  }
  uid_t owner = geteuid();
  uint64_t own_start = nemra_get_starttime(own.get());
  while (struct dirent* entry = readdir(proc.get())) {
    const char* name = entry->d_name;
    if (!is_all_digits(name)) continue;
    struct stat st;
    if (!stat_proc_entry(how, name, &st) || !S_ISDIR(st.st_mode)) continue;
    if (st.st_uid != owner) continue;
    int pid = 0;
    int scanned = sscanf(name, "%d", &pid);
    if (scanned != 1) {
      torm_log_error_for(caller, "sscanf(%d) rc = %d\n", pid, scanned);
      continue;
    }
    if (pid == self) continue;
    char* exe_path = nullptr;
    if (nemra_get_binary_path_from_string(&exe_path, 256, name) != 0) continue;
    torm::Heap<char> exe(exe_path);
    if (!names_program(exe.get(), binary)) continue;
    NemraRecord other(nemra_new());
    if (!other) continue;
    int rc = nemra(pid, other.get(), 0);
    if (rc != 0) {
      torm_log_error_for(caller, "nemra(%d) rc = %d\n", pid, rc);
      continue;
    }
    if (nemra_get_starttime(other.get()) >= own_start) continue;
    on_older(static_cast<pid_t>(pid));
  }
}

}  // namespace

TORM_EXPORT void kill_previous_instances(const char* binary) {
  scan_older_instances(__func__, binary, ProcPath::fixed_buffer, [](pid_t pid) { kill(pid, SIGTERM); });
}

TORM_EXPORT bool is_running(const char* binary) {
  bool found = false;
  scan_older_instances(__func__, binary, ProcPath::string_buffer, [&found](pid_t) { found = true; });
  return found;
}

// ===== Device ancestry in sysfs =====

namespace {

// Fixed path buffers: 4096 characters and the NUL.
constexpr size_t sysfs_path_size = 4097;
constexpr char uevent_suffix[] = "/uevent";

}  // namespace

TORM_EXPORT int sysfs_get_parent_device(const char* dev_path, char** ret_parent_device,
                                        size_t* ret_parent_device_len) {
  if (!dev_path || !ret_parent_device || !ret_parent_device_len) return -EINVAL;
  size_t len = strlen(dev_path);
  // Room for "/uevent" and the NUL after the longest shortened path.
  torm::Heap<char> work(static_cast<char*>(calloc(len + 8, 1)));
  if (!work) return -ENOMEM;
  char* path = work.get();
  memcpy(path, dev_path, len);
  while (path[0] != '\0') {
    char* cut = strrchr(path, '/');
    if (!cut) return -EINVAL;
    if (cut == path) return -ENOENT;
    *cut = '\0';
    while (cut > path + 1 && cut[-1] == '/') *--cut = '\0';
    size_t parent_len = static_cast<size_t>(cut - path);
    // Only the leading '/' is left: the root directory is no device.
    if (parent_len == 1 && path[0] == '/') return -ENOENT;
    memcpy(path + parent_len, uevent_suffix, sizeof uevent_suffix);
    struct stat st;
    bool is_device = stat(path, &st) == 0;
    path[parent_len] = '\0';
    if (is_device) {
      *ret_parent_device = work.release();
      *ret_parent_device_len = parent_len;
      return 0;
    }
  }
  *ret_parent_device = work.release();
  *ret_parent_device_len = 0;
  return 0;
}

TORM_EXPORT bool sysfs_get_parent_with_subsystem(const char* device_path,
                                                 const char* subsystem_name) {
  if (!device_path || !subsystem_name) return false;
  char current[sysfs_path_size];
  char link[sysfs_path_size];
  char target[sysfs_path_size];
  size_t len = strnlen(device_path, sizeof current);
  if (len == sizeof current) return false;
  memcpy(current, device_path, len + 1);
  for (;;) {
    char* found = nullptr;
    size_t parent_len = 0;
    if (sysfs_get_parent_device(current, &found, &parent_len) != 0) return false;
    torm::Heap<char> parent(found);
    // The empty path has itself as parent; it names no device.
    if (parent_len == 0) return false;
    int link_len = snprintf(link, sizeof link, "%s/subsystem", parent.get());
    if (link_len < 0 || static_cast<size_t>(link_len) >= sizeof link) return false;
    memset(target, 0, sizeof target);
    if (readlink(link, target, sizeof target - 1) < 0) {
      int err = errno;
      if (err != ENOENT) fprintf(stderr, "[WARN]: readlink('%s') errno = %d\n", link, -err);
      return false;
    }
    const char* last_slash = strrchr(target, '/');
    if (!last_slash) return false;
    if (strcmp(last_slash + 1, subsystem_name) == 0) return true;
    memcpy(current, parent.get(), parent_len + 1);
  }
}

// ===== Login sessions =====

TORM_EXPORT int get_user_sessions(void) {
  int count = 0;
  setutent();
  while (struct utmp* record = getutent()) {
    // Boot and run-level records, empty slots and terminals waiting for a
    // login are no sessions.
    if (record->ut_line[0] == '~') continue;
    if (record->ut_user[0] == '\0') continue;
    if (strncmp(record->ut_user, "LOGIN", sizeof record->ut_user) == 0) continue;
    count++;
  }
  endutent();
  return count;
}

// ===== Text helpers =====

TORM_EXPORT void itoa10_safe(int val, char* str) {
  bool negative = val < 0;
  // Work on the magnitude; the most negative int's is 2147483648.
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(val) : static_cast<unsigned>(val);
  size_t n = 0;
  do {
    str[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) str[n++] = '-';
  for (size_t i = 0, j = n - 1; i < j; i++, j--) {
    char c = str[i];
    str[i] = str[j];
    str[j] = c;
  }
  str[n] = '\0';
}

TORM_EXPORT char* strncpy_t(char* out, size_t outsz, const char* in, size_t insz) {
  torm::check(outsz > 0, "outsz > 0");
  size_t n = 0;
  while (n < outsz - 1 && n < insz && in[n] != '\0') {
    out[n] = in[n];
    n++;
  }
  out[n] = '\0';
  return out + n;
}
