/* SPDX-License-Identifier: MIT */
// The one primitive that starts a child executing a program, shared by the
// library and the programs built with it; never installed.
#pragma once

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>

#include "result.h"

namespace torm {

// One descriptor move done in the child before it executes: dup2(from, to).
struct SpawnDup {
  int from;
  int to;
};

// What a child looks like. Every array is built before the child exists;
// the child itself only moves and closes descriptors, joins or leads a
// process group when asked, and executes.
struct SpawnPlan {
  const char* path;                  // program to execute (no PATH search)
  char* const* argv;                 // null-terminated
  char* const* envp;                 // null-terminated, the whole environment
  std::span<const SpawnDup> dups;    // applied in order
  std::span<const int> closes;       // closed after the dups
  int close_from = -1;               // close every descriptor >= this; -1 closes none
  int keep = -1;                     // one descriptor >= close_from left open, under its own
                                     // number even when close-on-exec; -1 none
  const sigset_t* sigmask = nullptr;     // the child's signal mask; null keeps the caller's
  const sigset_t* sigdefault = nullptr;  // signals back to their default action; null: none
  pid_t group = -1;                      // the child's process group: -1 the caller's,
                                         // 0 a new one that the child leads, > 0 that one
};

namespace spawn_detail {

// A posix_spawn object (file actions or attributes), set up on
// construction and released on every path.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&obj_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&obj_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &obj_; }

 private:
  T obj_;
  bool ok_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using Attributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Closes every descriptor from `from` on except `keep` (> from), in four
// actions whatever the numbers: `keep` is parked on `from`, the rest closed
// in one range and `keep` moved back. A range that started above `keep`
// could not be noted when `keep` is the highest descriptor the limit allows.
inline int describe_closes_around(FileActions& fa, int from, int keep) {
  if (int rc = posix_spawn_file_actions_adddup2(fa.get(), keep, from)) return rc;
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), from + 1)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(fa.get(), from, keep)) return rc;
  return posix_spawn_file_actions_addclose(fa.get(), from);
}

// The descriptor moves and closes; a positive errno when one cannot be noted.
// A kept descriptor survives the exec even when it is close-on-exec here:
// each dup2 (onto itself too) clears the flag on its target.
inline int describe_descriptors(FileActions& fa, const SpawnPlan& plan) {
  for (const SpawnDup& d : plan.dups)
    if (int rc = posix_spawn_file_actions_adddup2(fa.get(), d.from, d.to)) return rc;
  for (int fd : plan.closes)
    if (int rc = posix_spawn_file_actions_addclose(fa.get(), fd)) return rc;
  if (plan.close_from < 0) return 0;
  if (plan.keep > plan.close_from) return describe_closes_around(fa, plan.close_from, plan.keep);
  if (plan.keep == plan.close_from) {
    if (int rc = posix_spawn_file_actions_adddup2(fa.get(), plan.keep, plan.keep)) return rc;
    return posix_spawn_file_actions_addclosefrom_np(fa.get(), plan.keep + 1);
  }
  return posix_spawn_file_actions_addclosefrom_np(fa.get(), plan.close_from);
}

// The signal mask and defaults and the process group; a positive errno
// when they cannot be noted.
inline int describe_attributes(Attributes& attr, const SpawnPlan& plan) {
  short flags = 0;
  if (plan.group >= 0) {
    // Group 0: the child's own process id names its group.
    if (int rc = posix_spawnattr_setpgroup(attr.get(), plan.group)) return rc;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (plan.sigmask) {
    if (int rc = posix_spawnattr_setsigmask(attr.get(), plan.sigmask)) return rc;
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (plan.sigdefault) {
    if (int rc = posix_spawnattr_setsigdefault(attr.get(), plan.sigdefault)) return rc;
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  return posix_spawnattr_setflags(attr.get(), flags);
}

}  // namespace spawn_detail

// THE way this project starts a child that executes a program (the library
// and the daemonlet runner alike). glibc's posix_spawn clones with
// CLONE_VM | CLONE_VFORK, blocks signals around the child's set-up and
// closes ranges with close_range: the child costs the same from a large
// caller as from a small one. Stores the child's process id and returns 0,
// or the negated errno of the step that failed, in the parent or in the
// child before it executed; a child that failed that way has already been
// reaped.
inline int spawn(const SpawnPlan& plan, pid_t* pid) {
  spawn_detail::FileActions fa;
  spawn_detail::Attributes attr;
  if (!fa.ok() || !attr.ok()) return -ENOMEM;
  if (int rc = spawn_detail::describe_descriptors(fa, plan)) return -rc;
  if (int rc = spawn_detail::describe_attributes(attr, plan)) return -rc;
  if (int rc = posix_spawn(pid, plan.path, fa.get(), attr.get(), plan.argv, plan.envp)) return -rc;
  return 0;
}

// A child that ends at once with status 1: it takes the place of a child
// that could not be set up or executed, so the caller goes on (and reaps)
// exactly as for one that ended by itself. It runs none of the caller's
// code: every signal stays blocked in it until it is gone, so no handler
// of the caller ever runs in the shared memory. Returns 0 or -errno.
__attribute__((noinline)) inline int spawn_stand_in(pid_t* pid) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = vfork();
  if (child == 0) _exit(1);
  int rc = child < 0 ? neg_errno() : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc == 0) *pid = child;
  return rc;
}

// posix_spawn reports in one number both a failure to create the child and
// a failure of the child itself (a descriptor move or the exec). Only the
// creation (the stack or clone, or the file actions' memory) fails with these
// codes; every other code is what the child would have ended with.
inline bool spawn_failed_in_child(int rc) {
  return rc < 0 && rc != -EAGAIN && rc != -ENOMEM && rc != -ENOSPC;
}

// Whether child `pid` has ended, without reaping it: its process id stays
// its own (and names its process group) until the wait that reaps it and
// decodes its status. A child that cannot be asked about counts as ended;
// that wait then reports why.
inline bool child_has_ended(pid_t pid) {
  siginfo_t info{};
  int rc = retry_interrupted([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT); });
  return rc < 0 || info.si_pid == pid;
}

}  // namespace torm
