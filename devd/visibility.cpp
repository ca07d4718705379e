// SPDX-License-Identifier: MIT
// Which entries of the device tree a process sees (see visibility.h).
#include "visibility.h"
#include "text_lines.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libtorm/fd.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <mutex>

namespace devd {

namespace {

constexpr std::string_view kMetadata = "metadata";
constexpr std::string_view kDev = "dev";
constexpr std::string_view kEvents = "events";
constexpr char kDevDir[] = "metadata/dev/";
constexpr char kProperties[] = "/properties";
constexpr size_t kMaxProperties = 64 * 1024;  // as the tree bounds them
// Devices come and go; the facts of those gone are dropped all at once
// past this many.
constexpr size_t kMaxDevices = 1 << 16;
// Deeper than any DEVNAME: a tree that goes further is not the daemon's.
constexpr int kMaxDepth = 32;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A properties line's value, "" without one.
std::string_view entry_value(std::string_view text, std::string_view key) { return line_value(text, key, '=').value_or(""); }

// The regular file `path` of the tree, at most kMaxProperties bytes of it,
// and its status; false when it is no regular file or cannot be read.
bool read_tree_file(int tree_dir, const std::string& path, struct stat* st, std::string* text) {
  torm::Fd fd(openat(tree_dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd || fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return false;
  text->assign(kMaxProperties, '\0');
  ssize_t n;
  do n = pread(fd.get(), text->data(), text->size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  text->resize(static_cast<size_t>(n));
  return true;
}

// A device's facts as its properties (or its event's entries) give them.
DeviceFacts facts_from(std::string_view text, std::string devname, const std::string& sysfs_root) {
  std::string devpath(entry_value(text, "DEVPATH"));
  return {devpath, std::string(entry_value(text, "SUBSYSTEM")), std::move(devname), sysfs_root + devpath};
}

mode_t type_of_entry(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    default: return 0;
  }
}

bool is_device_type(mode_t type) { return S_ISCHR(type) || S_ISBLK(type); }

}  // namespace

// What replaces or removes a properties file, or its directory.
constexpr uint32_t kChanges = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

TreeVisibility::TreeVisibility(int tree_dir, std::string sysfs_root, const AclFiles* acls)
    : tree_dir_(tree_dir), sysfs_root_(std::move(sysfs_root)), acls_(acls) {
  // Without inotify every device's file is looked at at every use.
  if (acls_ && acls_->judges_visibility()) changes_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
}

// The kernel queues an event before the change's call returns, so a read
// here sees every change made before it. Changes are read and applied under
// one lock: a request that comes in while another thread holds events not
// yet applied waits for them.
void TreeVisibility::refresh() {
  if (!changes_) return;
  std::lock_guard<std::mutex> taking(taking_changes_);
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(changes_.get(), buf, sizeof buf);
    if (n <= 0) return;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    changes_taken_++;
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(at);
      at += sizeof *e + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        devices_.clear();
        continue;
      }
      auto w = watched_.find(e->wd);
      if (w == watched_.end()) continue;
      devices_.erase(w->second);
      if (e->mask & IN_IGNORED) watched_.erase(w);
    }
  }
}

bool TreeVisibility::shown(std::string_view path, mode_t type, ProcessIdentity& process) {
  if (!acls_ || !acls_->judges_visibility()) return true;
  // The common case, a device file at the top (a listing of the root is
  // hundreds of them), goes straight to its device.
  if (is_device_type(type) && path.find('/') == std::string_view::npos) return device_shown(path, process);
  std::vector<std::string_view> parts = components(path);
  if (parts.empty()) return true;
  if (parts[0] == kMetadata) return metadata_shown(parts, type, process);
  std::string relative(path);
  if (!type) type = type_of(relative);
  if (is_device_type(type)) return device_shown(relative, process);
  if (S_ISDIR(type)) return holds(relative, false, 0, process) != Holds::only_hidden;
  return true;
}

// Below metadata/dev/, the first directory on the way that is a device's
// decides for everything in it.
bool TreeVisibility::metadata_shown(const std::vector<std::string_view>& parts, mode_t type,
                                    ProcessIdentity& process) {
  if (parts.size() == 3 && parts[1] == kEvents) return event_shown(std::string(parts[0]) + "/" + std::string(parts[1]) + "/" + std::string(parts[2]), process);
  if (parts.size() < 3 || parts[1] != kDev) return true;
  std::string devname;
  for (size_t i = 2; i < parts.size(); i++) {
    if (!devname.empty()) devname.push_back('/');
    devname.append(parts[i]);
    if (is_device_dir(devname)) return device_shown(devname, process);
  }
  std::string dir = kDevDir + devname;
  if (!type) type = type_of(dir);
  if (S_ISDIR(type)) return holds(dir, true, 0, process) != Holds::only_hidden;
  return true;
}

bool TreeVisibility::device_shown(std::string_view name, ProcessIdentity& process) {
  // A device whose directory is watched is as it was kept until an event
  // says otherwise.
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = devices_.find(name);
    if (it != devices_.end() && it->second->watch >= 0) return acls_->judge(it->second->sections, process) == Sight::shown;
  }
  std::shared_ptr<const Device> d = device(std::string(name));
  return d && acls_->judge(d->sections, process) == Sight::shown;
}

// The device's matching sections, matched again only when its properties
// file is another than the one they were matched from (the tree replaces
// the file whole); null when it cannot be read.
std::shared_ptr<const TreeVisibility::Device> TreeVisibility::device(const std::string& devname) {
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = devices_.find(devname);
    if (it != devices_.end() && it->second->watch >= 0) return it->second;
  }
  std::string properties = kDevDir + devname + kProperties;
  struct stat now;
  if (fstatat(tree_dir_, properties.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) return nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = devices_.find(devname);
    if (it != devices_.end() && same_file(it->second->properties, now)) return it->second;
  }
  return read_device(devname, properties);
}

std::shared_ptr<const TreeVisibility::Device> TreeVisibility::read_device(const std::string& devname,
                                                                          const std::string& properties) {
  auto d = std::make_shared<Device>();
  // Watched before it is read: a change in between is an event, and one
  // that another thread takes before these facts are kept keeps them out.
  uint64_t taken_before;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    taken_before = changes_taken_;
  }
  if (changes_) {
    std::string dir = "/proc/self/fd/" + std::to_string(tree_dir_) + "/" + kDevDir + devname;
    d->watch = inotify_add_watch(changes_.get(), dir.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
  }
  std::string text;
  if (!read_tree_file(tree_dir_, properties, &d->properties, &text)) return nullptr;
  d->sections = acls_->visibility_sections(facts_from(text, devname, sysfs_root_));
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (d->watch >= 0) watched_[d->watch] = devname;
  if (changes_taken_ != taken_before) return d;
  if (devices_.size() >= kMaxDevices) devices_.clear();
  devices_[devname] = d;
  return d;
}

// An event file that cannot be read is hidden; anything else in events/
// (none of the daemon's) is shown.
bool TreeVisibility::event_shown(const std::string& path, ProcessIdentity& process) {
  struct stat now;
  if (fstatat(tree_dir_, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(now.st_mode)) return true;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = events_.find(path);
    if (it != events_.end() && same_file(it->second.file, now))
      return acls_->judge(it->second.sections, process) == Sight::shown;
  }
  Event e;
  std::string text;
  if (!read_tree_file(tree_dir_, path, &e.file, &text)) return false;
  e.sections = acls_->visibility_sections(facts_from(text, std::string(entry_value(text, "DEVNAME")), sysfs_root_));
  bool shown = acls_->judge(e.sections, process) == Sight::shown;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (events_.size() >= kMaxDevices) events_.clear();
  events_[path] = std::move(e);
  return shown;
}

// What a directory holds, as far as it must be read to tell: the first
// device shown ends the walk.
TreeVisibility::Holds TreeVisibility::holds(const std::string& dir, bool metadata_side, int depth,
                                            ProcessIdentity& process) {
  if (depth > kMaxDepth) return Holds::only_hidden;
  int fd = openat(tree_dir_, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Holds::nothing;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return Holds::nothing;
  }
  Holds found = Holds::nothing;
  while (struct dirent* e = readdir(listing)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string child = dir + "/" + e->d_name;
    mode_t type = type_of_entry(e->d_type);
    if (!type) type = type_of(child);
    Holds here = Holds::nothing;
    if (metadata_side && S_ISDIR(type)) {
      std::string devname = child.substr(strlen(kDevDir));
      if (is_device_dir(devname))
        here = device_shown(devname, process) ? Holds::something_shown : Holds::only_hidden;
      else
        here = holds(child, true, depth + 1, process);
    } else if (!metadata_side && is_device_type(type)) {
      here = device_shown(child, process) ? Holds::something_shown : Holds::only_hidden;
    } else if (!metadata_side && S_ISDIR(type)) {
      here = holds(child, false, depth + 1, process);
    }
    if (here == Holds::something_shown) {
      found = here;
      break;
    }
    if (here == Holds::only_hidden) found = here;
  }
  closedir(listing);
  return found;
}

bool TreeVisibility::is_device_dir(const std::string& devname) const {
  struct stat st;
  std::string properties = kDevDir + devname + kProperties;
  return fstatat(tree_dir_, properties.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

mode_t TreeVisibility::type_of(const std::string& path) const {
  struct stat st;
  if (fstatat(tree_dir_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

}  // namespace devd
