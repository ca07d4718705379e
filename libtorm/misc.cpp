// Shell pipe, backgrounding, process discovery, sysfs ancestry, login
// records and small text helpers.
#include "misc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "sbuf.h"
#include "util.h"

// ===== Shell pipe and backgrounding =====

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets errno and gives the failed call's result. Release what the call holds
// first: a close may change errno.
FILE* fail_with(int err) {
  errno = err;
  return nullptr;
}

// Stands in for the shell's child when the shell could not be executed: a
// process that ends at once with status 1, for the caller to reap as it
// would have reaped the shell. It runs none of the caller's code.
pid_t exited_stand_in() {
  pid_t pid = fork();
  if (pid == 0) _exit(1);
  return pid;
}

// fork() without handing buffered stdio output to the new process, which
// would write it a second time.
pid_t fork_flushed() {
  fflush(nullptr);
  return fork();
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
  torm::SpawnSpec spec{
      .path = "/bin/sh",
      .argv = const_cast<char* const*>(argv),
      .envp = environ,
      .dups = dups,
      .closes = {closes, close_count},
  };
  pid_t child = -1;
  if (int rc = torm::spawn(spec, &child)) {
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
    err_out.reset();
    child = exited_stand_in();
    if (child < 0) {
      int err = errno;
      err_in.reset();
      return fail_with(err);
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
  pid_t pid = fork_flushed();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);
  if (setsid() < 0) exit(1);
  pid = fork_flushed();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);
  umask(0);
  if (chdir("/tmp") < 0) exit(1);
}

// ===== Process discovery =====

// ===== Device ancestry in sysfs =====

// ===== Login sessions =====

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
