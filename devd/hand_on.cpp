// SPDX-License-Identifier: MIT
// The two channels that hand processed events on (see hand_on.h).
#include "hand_on.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <libtorm/util.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string_view>

#include "uevent.h"

namespace devd {

namespace {

constexpr std::string_view kSequence = "TORM_SEQUENCE=";
constexpr std::string_view kDeviceFile = "TORM_DEVICE_FILE=";
constexpr std::string_view kAction = "ACTION=";
constexpr std::string_view kDevpath = "DEVPATH=";
constexpr unsigned kKernelGroup = 1;
constexpr unsigned kLastGroup = 32;  // the family's groups are bits of one word
constexpr size_t kNameDigits = 20;   // UINT64_MAX has 20

bool reserved(std::string_view entry) { return entry.starts_with(kSequence) || entry.starts_with(kDeviceFile); }

bool one_line(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.find('\n') == std::string_view::npos;
}

bool absolute_line(std::string_view text) { return !text.empty() && text[0] == '/' && one_line(text); }

// An ACTION or DEVPATH entry must say what the event says, and only once;
// otherwise the header and the entry would tell a listener two things.
const char* check_known(std::string_view entry, std::string_view prefix, const std::string& value, bool* seen) {
  if (!entry.starts_with(prefix)) return nullptr;
  if (*seen) return "an ACTION or DEVPATH entry is repeated";
  *seen = true;
  return entry.substr(prefix.size()) == value ? nullptr : "an ACTION or DEVPATH entry differs from the event's";
}

// Why a listener could not take `event` back whole from either format, or
// null when it can.
const char* unreadable(const ProcessedEvent& event) {
  if (event.action.empty() || event.action.find('@') != std::string::npos || !one_line(event.action))
    return "its kind is empty or holds '@', a NUL or a newline";
  if (!absolute_line(event.devpath)) return "its DEVPATH does not start with '/' or holds a NUL or a newline";
  if (!event.device_file.empty() && !absolute_line(event.device_file))
    return "its device file does not start with '/' or holds a NUL or a newline";
  bool action_seen = false, devpath_seen = false;
  for (const std::string& entry : event.env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || !one_line(entry)) return "an entry is not NAME=VALUE on one line";
    if (const char* why = check_known(entry, kAction, event.action, &action_seen)) return why;
    if (const char* why = check_known(entry, kDevpath, event.devpath, &devpath_seen)) return why;
  }
  return nullptr;
}

bool has_entry(const ProcessedEvent& event, std::string_view prefix) {
  for (const std::string& entry : event.env)
    if (std::string_view(entry).starts_with(prefix)) return true;
  return false;
}

// The entries after the header, each followed by `end`.
std::string entries(uint64_t sequence, const ProcessedEvent& event, char end) {
  std::string text;
  for (const std::string& entry : event.env)
    if (!reserved(entry)) text.append(entry).push_back(end);
  text.append(kSequence).append(std::to_string(sequence)).push_back(end);
  if (!event.device_file.empty()) text.append(kDeviceFile).append(event.device_file).push_back(end);
  return text;
}

// What both channels share: the checks, so that they hand on the same
// events, and the rule that numbers only grow.
class Channel : public HandOn {
 public:
  int publish(uint64_t sequence, const ProcessedEvent& event) final {
    if (sequence <= last_) return refuse(sequence, "its number does not follow the last one handed on", -EINVAL);
    if (const char* why = unreadable(event)) return refuse(sequence, why, -EINVAL);
    std::string message = netlink_message(sequence, event);
    std::string text = event_file_text(sequence, event);
    if (message.size() > kMaxMessage || text.size() > kMaxMessage)
      return refuse(sequence, "it would be longer than 8192 bytes", -EMSGSIZE);
    last_ = sequence;
    return hand(sequence, message, text);
  }

 protected:
  virtual int hand(uint64_t sequence, const std::string& message, const std::string& text) = 0;

 private:
  static int refuse(uint64_t sequence, const char* why, int rc) {
    torm_log_error("event %" PRIu64 " not handed on: %s, rc = %d\n", sequence, why, rc);
    return rc;
  }

  uint64_t last_ = 0;
};

class NetlinkChannel final : public Channel {
 public:
  NetlinkChannel(int fd, unsigned group) : fd_(fd), group_(group) {}
  ~NetlinkChannel() override { close(fd_); }
  NetlinkChannel(const NetlinkChannel&) = delete;
  NetlinkChannel& operator=(const NetlinkChannel&) = delete;

 protected:
  int hand(uint64_t, const std::string& message, const std::string&) override {
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1u << (group_ - 1);  // a mask: the kernel takes its lowest bit as the group
    ssize_t n;
    do {
      n = sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(message.size())) return 0;
    int rc = n < 0 ? -errno : -EIO;
    // Without the privilege every event fails alike: one line says so.
    if (rc == -EPERM && told_unprivileged_) return rc;
    if (rc == -EPERM) told_unprivileged_ = true;
    torm_log_error("sendto(netlink group %u) rc = %d%s\n", group_, rc,
                   rc == -EPERM ? " (sending to a group needs CAP_NET_ADMIN; not told again)" : "");
    return rc;
  }

 private:
  int fd_;
  unsigned group_;
  bool told_unprivileged_ = false;
};

bool is_event_name(std::string_view name) {
  if (name.size() != kNameDigits) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// What an earlier run left: its event files and its temporary files.
bool left_by_a_run(std::string_view name) {
  return is_event_name(name) || (name.size() == kNameDigits + 1 && name[0] == '.' && is_event_name(name.substr(1)));
}

class FilesChannel final : public Channel {
 public:
  FilesChannel(int dir, std::string path, size_t bound) : dir_(dir), path_(std::move(path)), bound_(bound) {}
  ~FilesChannel() override { close(dir_); }
  FilesChannel(const FilesChannel&) = delete;
  FilesChannel& operator=(const FilesChannel&) = delete;

  // Removes what an earlier run left. 0 or a negative errno.
  int clear() {
    int copy = fcntl(dir_, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy < 0 ? nullptr : fdopendir(copy);
    if (!listing) {
      int rc = -errno;
      if (copy >= 0) close(copy);
      torm_log_error("fdopendir('%s') rc = %d\n", path_.c_str(), rc);
      return rc;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
      if (left_by_a_run(entry->d_name)) names.emplace_back(entry->d_name);
    closedir(listing);
    for (const std::string& name : names) remove(name);
    return 0;
  }

 protected:
  int hand(uint64_t sequence, const std::string&, const std::string& text) override {
    std::string name = event_file_name(sequence);
    std::string temporary = "." + name;
    int rc = write_whole(temporary, text);
    if (rc == 0 && renameat(dir_, temporary.c_str(), dir_, name.c_str()) != 0) {
      rc = -errno;
      torm_log_error("renameat('%s/%s', '%s') rc = %d\n", path_.c_str(), temporary.c_str(), name.c_str(), rc);
    }
    if (rc != 0) {
      unlinkat(dir_, temporary.c_str(), 0);
      return rc;
    }
    kept_.push_back(sequence);
    while (kept_.size() > bound_) {
      remove(event_file_name(kept_.front()));
      kept_.pop_front();
    }
    return 0;
  }

 private:
  // A file of this run's own (O_EXCL, after a stale one of the same name is
  // gone), so that nothing is written through a link planted there.
  int write_whole(const std::string& name, const std::string& text) {
    if (unlinkat(dir_, name.c_str(), 0) != 0 && errno != ENOENT) {
      int rc = -errno;
      torm_log_error("unlinkat('%s/%s') rc = %d\n", path_.c_str(), name.c_str(), rc);
      return rc;
    }
    int fd = openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      int rc = -errno;
      torm_log_error("openat('%s/%s') rc = %d\n", path_.c_str(), name.c_str(), rc);
      return rc;
    }
    ssize_t n = torm_write_uninterrupted(fd, text.data(), text.size());
    int rc = n < 0 ? static_cast<int>(n) : n == static_cast<ssize_t>(text.size()) ? 0 : -EIO;
    if (rc != 0) torm_log_error("torm_write_uninterrupted('%s/%s') rc = %d\n", path_.c_str(), name.c_str(), rc);
    if (close(fd) != 0 && rc == 0) {
      rc = -errno;
      torm_log_error("close('%s/%s') rc = %d\n", path_.c_str(), name.c_str(), rc);
    }
    return rc;
  }

  // A file that is gone already (a listener or an administrator removed
  // it) needs no removal.
  void remove(const std::string& name) {
    if (unlinkat(dir_, name.c_str(), 0) != 0 && errno != ENOENT)
      torm_log_error("unlinkat('%s/%s') rc = %d\n", path_.c_str(), name.c_str(), -errno);
  }

  int dir_;
  std::string path_;
  size_t bound_;
  std::deque<uint64_t> kept_;  // this run's files, oldest first
};

// The directory `name` below `parent`, made when missing; never a link.
int open_events_dir(int parent, const std::string& path, const std::string& name) {
  bool made = mkdirat(parent, name.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) {
    int rc = -errno;
    torm_log_error("mkdirat('%s') rc = %d\n", path.c_str(), rc);
    return rc;
  }
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  int rc = -errno;
  struct stat st;
  // O_DIRECTORY answers a link with ENOTDIR; the cause deserves its name.
  if (rc == -ENOTDIR && fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    rc = -ELOOP;
  torm_log_error("openat('%s') rc = %d\n", path.c_str(), rc);
  return rc;
}

}  // namespace

std::string netlink_message(uint64_t sequence, const ProcessedEvent& event) {
  std::string message = event.action + "@" + event.devpath;
  message.push_back('\0');
  return message + entries(sequence, event, '\0');
}

std::string event_file_text(uint64_t sequence, const ProcessedEvent& event) {
  std::string text;
  if (!has_entry(event, kAction)) text.append(kAction).append(event.action).push_back('\n');
  if (!has_entry(event, kDevpath)) text.append(kDevpath).append(event.devpath).push_back('\n');
  return text + entries(sequence, event, '\n');
}

std::string event_file_name(uint64_t sequence) {
  char name[kNameDigits + 1];
  snprintf(name, sizeof name, "%020" PRIu64, sequence);
  return name;
}

int HandOn::open_netlink(unsigned group, std::unique_ptr<HandOn>* out) {
  if (!out) return -EINVAL;
  if (group <= kKernelGroup || group > kLastGroup) {
    torm_log_error("open_netlink(group %u: not 2 to 32) rc = %d\n", group, -EINVAL);
    return -EINVAL;
  }
  // Non-blocking: the daemon never waits for a listener.
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    int rc = -errno;
    torm_log_error("socket(NETLINK_KOBJECT_UEVENT) rc = %d\n", rc);
    return rc;
  }
  *out = std::make_unique<NetlinkChannel>(fd, group);
  return 0;
}

int HandOn::open_files(const std::string& events_dir, size_t bound, std::unique_ptr<HandOn>* out) {
  if (!out || bound == 0) return -EINVAL;
  std::string path = events_dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string parent_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -EINVAL;

  int parent = open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    int rc = -errno;
    torm_log_error("open('%s') rc = %d\n", parent_path.c_str(), rc);
    return rc;
  }
  int dir = open_events_dir(parent, path, name);
  close(parent);
  if (dir < 0) return dir;
  auto channel = std::make_unique<FilesChannel>(dir, path, bound);
  int rc = channel->clear();
  if (rc != 0) return rc;
  *out = std::move(channel);
  return 0;
}

}  // namespace devd
