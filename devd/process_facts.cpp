// SPDX-License-Identifier: MIT
// The calling process's facts and the login records (see process_facts.h).
#include "process_facts.h"
#include "text_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <libtorm/fd.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <string_view>

namespace devd {

namespace {

// A status file is a few kilobytes; its Groups line grows with the groups,
// at most 65536 of them.
constexpr size_t kMaxStatus = 1 << 20;
constexpr size_t kMaxRecords = 16 << 20;

// The whole of a /proc or records file, up to `bound` bytes; false when it
// cannot be read.
bool read_all(int fd, size_t bound, std::string* text) {
  text->clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(chunk, static_cast<size_t>(n));
    if (text->size() > bound) return false;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The numbers of a status line's value, in order; false for anything else.
bool numbers(std::string_view text, std::vector<unsigned long>* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i == text.size()) break;
    unsigned long n = 0;
    size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
      if (n > (UINT32_MAX - 9) / 10) return false;
      n = n * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (i == start) return false;
    out->push_back(n);
  }
  return true;
}

// The value of the status line "NAME:\t...", or nothing.
std::optional<std::string_view> status_line(std::string_view status, std::string_view name) {
  return line_value(status, name, ':');
}

std::optional<uid_t> user_of(const char* name) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd record, *found = nullptr;
    int rc = getpwnam_r(name, &record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (!found) return std::nullopt;
    return record.pw_uid;
  }
}

}  // namespace

// ---- Login records ----

LoginRecords::LoginRecords(std::string path) : path_(path.empty() ? _PATH_UTMP : std::move(path)) {}

std::optional<bool> LoginRecords::has_session(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat now;
  if (stat(path_.c_str(), &now) != 0) {
    if (errno != ENOENT) return std::nullopt;
    known_ = false;
    return false;
  }
  if (!known_ || !same_file(now, seen_)) {
    torm::Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    if (read_records(fd.get()) != 0) {
      known_ = false;
      return std::nullopt;
    }
  }
  return std::binary_search(users_.begin(), users_.end(), uid);
}

// The stat taken is the open file's own, so a file replaced between the
// stat above and the reading is read again at the next question.
int LoginRecords::read_records(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  std::string text;
  if (!read_all(fd, kMaxRecords, &text)) return -EIO;
  std::vector<uid_t> users;
  for (size_t at = 0; at + sizeof(struct utmp) <= text.size(); at += sizeof(struct utmp)) {
    struct utmp record;
    memcpy(&record, text.data() + at, sizeof record);
    if (record.ut_type != USER_PROCESS) continue;
    std::string name(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
    if (name.empty() || name == "LOGIN") continue;
    if (std::optional<uid_t> uid = user_of(name.c_str())) users.push_back(*uid);
  }
  std::sort(users.begin(), users.end());
  users_ = std::move(users);
  seen_ = st;
  known_ = true;
  return 0;
}

// ---- The calling process ----

ProcessFacts::ProcessFacts(pid_t pid, uid_t uid, gid_t gid, LoginRecords* records, std::string proc_root)
    : pid_(pid), uid_(uid), gid_(gid), records_(records), proc_root_(std::move(proc_root)) {}

bool ProcessFacts::read_status() {
  if (status_read_) return status_ok_;
  status_read_ = true;
  if (pid_ <= 0) return false;
  std::string path = proc_root_ + "/" + std::to_string(pid_) + "/status";
  torm::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !read_all(fd.get(), kMaxStatus, &text)) return false;
  std::optional<std::string_view> uids = status_line(text, "Uid"), gids = status_line(text, "Gid"),
                                  groups = status_line(text, "Groups");
  std::vector<unsigned long> u, g, supplementary;
  if (!uids || !gids || !groups || !numbers(*uids, &u) || !numbers(*gids, &g) || !numbers(*groups, &supplementary))
    return false;
  // Real, effective, saved and file system ids: the kernel checks files
  // with the last, which is the one the request carries.
  if (u.size() != 4 || g.size() != 4 || u[3] != uid_ || g[3] != gid_) return false;
  groups_.assign(1, gid_);
  for (unsigned long id : supplementary) groups_.push_back(static_cast<gid_t>(id));
  status_ok_ = true;
  return true;
}

// The cheapest question /proc could answer, for the facts that the
// request itself carries: kill(2) takes a thread's id too.
bool ProcessFacts::alive() {
  if (!alive_) alive_ = pid_ > 0 && (kill(pid_, 0) == 0 || errno == EPERM);
  return *alive_;
}

std::optional<uid_t> ProcessFacts::uid() {
  if (!alive()) return std::nullopt;
  return uid_;
}

std::optional<gid_t> ProcessFacts::gid() {
  if (!alive()) return std::nullopt;
  return gid_;
}

const std::vector<gid_t>* ProcessFacts::groups() { return read_status() ? &groups_ : nullptr; }

std::optional<bool> ProcessFacts::has_session() {
  if (!alive() || !records_) return std::nullopt;
  if (!session_read_) session_ = records_->has_session(uid_);
  session_read_ = true;
  return session_;
}

const std::string* ProcessFacts::executable() {
  if (!alive()) return nullptr;
  if (exe_read_) return exe_ ? &*exe_ : nullptr;
  exe_read_ = true;
  std::string link = proc_root_ + "/" + std::to_string(pid_) + "/exe";
  std::string target(PATH_MAX, '\0');
  ssize_t n = readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return nullptr;
  target.resize(static_cast<size_t>(n));
  exe_ = std::move(target);
  return &*exe_;
}

}  // namespace devd
