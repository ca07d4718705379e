// SPDX-License-Identifier: MIT
// What the ACL files' process keys ask about a calling process, read from
// /proc and from the login records when a key first asks, and never kept
// past the request: a process that executes another program, or changes
// its groups, is read anew at its next request.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acl_files.h"

namespace devd {

// The login records (utmp): which users have a login session. Read again
// whenever the file changes (another inode, size, or change time), so the
// reading costs one stat while it stays the same. Safe to share between
// threads. The C library's utmp calls keep one reading position for the
// whole process; this reads the file itself.
class LoginRecords {
 public:
  // `path` "" is the system's records file.
  explicit LoginRecords(std::string path = "");

  // Whether `uid` has a record of a user process; nullopt when the records
  // cannot be read. A missing file is no session at all.
  std::optional<bool> has_session(uid_t uid);

 private:
  // 0 or a negative errno.
  int read_records(int fd);

  std::mutex mutex_;
  std::string path_;
  bool known_ = false;
  struct stat seen_ {};
  std::vector<uid_t> users_;  // sorted
};

// The process that sent a request, as the kernel gave it (its uid and gid,
// the thread id) and as /proc tells the rest, each fact read once, when a
// key first asks: the uid is the request's, while the thread is there; the
// groups are its status's, which must still show the request's uid and gid
// (or the number is another thread's by now); the executable is what
// /proc/PID/exe names. A thread gone has none of them.
class ProcessFacts : public ProcessIdentity {
 public:
  ProcessFacts(pid_t pid, uid_t uid, gid_t gid, LoginRecords* records, std::string proc_root = "/proc");

  std::optional<uid_t> uid() override;
  std::optional<gid_t> gid() override;
  const std::vector<gid_t>* groups() override;
  std::optional<bool> has_session() override;
  const std::string* executable() override;

 private:
  bool read_status();
  bool alive();

  pid_t pid_;
  uid_t uid_;
  gid_t gid_;
  LoginRecords* records_;
  std::string proc_root_;
  std::optional<bool> alive_;
  bool status_read_ = false, status_ok_ = false;
  std::vector<gid_t> groups_;
  bool exe_read_ = false;
  std::optional<std::string> exe_;
  bool session_read_ = false;
  std::optional<bool> session_;
};

}  // namespace devd
