// SPDX-License-Identifier: MIT
#include "device_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libtorm/util.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace devd {
namespace {

constexpr std::string_view kMetadata = "metadata";
constexpr std::string_view kDev = "dev";
constexpr char kProperties[] = "properties";
// A properties file is the entries of one event: bounded like the event.
constexpr size_t kMaxProperties = 64 * 1024;
// The kernel's device numbers: 12 bits of major, 20 of minor.
constexpr unsigned long kMaxMajor = 0xfff, kMaxMinor = 0xfffff;

// A null `text` gives no value, so what entry_of returns can be passed straight in. The whole text
// must be digits of `base`: "660" in base 8 is 0660, while "12x" is refused. The sign is checked
// because strtoul takes one and would wrap "-1" to a huge number.
std::optional<unsigned long> whole_number(const char* text, int base, unsigned long max) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long n = strtoul(text, &end, base);
  if (errno != 0 || *end != '\0' || n > max || text[0] == '-' || text[0] == '+') return std::nullopt;
  return n;
}

// metadata/dev/DEVNAME, as parts.
std::vector<std::string_view> properties_parts(const std::vector<std::string_view>& devname) {
  // The parts are views: the string behind `devname` must outlive the result.
  std::vector<std::string_view> parts = {kMetadata, kDev};
  parts.insert(parts.end(), devname.begin(), devname.end());
  return parts;
}

std::string describe(int rc) { return strerror(-rc); }

// The entries of a properties file that an earlier run wrote.
std::vector<std::string> read_entries(int dir, const char* name) {
  // A file that is missing, empty, unreadable or a link gives no entries, which callers treat like
  // a record without the names they look for.
  torm::Fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  // The same bound that write_properties keeps to, so a file it wrote fits whole.
  std::string text(kMaxProperties, '\0');
  ssize_t n = torm_read_uninterrupted(fd.get(), text.data(), text.size());
  if (n <= 0) return {};
  text.resize(static_cast<size_t>(n));
  std::vector<std::string> entries;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    // A last line without a newline still counts. "A=1\nB=2\n" gives two entries and no empty
    // third, since `start` then equals the size.
    if (nl == std::string::npos) nl = text.size();
    entries.emplace_back(text, start, nl - start);
    start = nl + 1;
  }
  return entries;
}

}  // namespace

int DeviceTree::open(const std::string& mountpoint, const std::string& sysfs_root, const AclFiles* acls,
                     mode_t default_mode) {
  // Closing slashes go, but a lone "/" stays: "/dev//" becomes "/dev".
  mountpoint_ = mountpoint;
  while (mountpoint_.size() > 1 && mountpoint_.back() == '/') mountpoint_.pop_back();
  // A value set before open() is kept; otherwise device_file names paths below the mount point
  // itself.
  if (shown_at_.empty()) shown_at_ = mountpoint_;
  acls_ = acls;
  default_mode_ = default_mode;
  if (int rc = beneath_.open(mountpoint_)) {
    torm_log_error("open('%s') rc = %d\n", mountpoint_.c_str(), rc);
    return rc;
  }
  const std::string_view metadata[] = {kMetadata};
  torm::Fd made(beneath_.make_dirs(metadata));
  if (!made) {
    int rc = -errno;
    torm_log_error("mkdir('%s/metadata') rc = %d\n", mountpoint_.c_str(), rc);
    return rc;
  }
  // Whether device files can be made at all: without the privilege, the
  // properties and the listeners still go on.
  std::string probe = ".torm-probe-" + std::to_string(getpid());
  // Only EPERM switches device files off. After any other error they are still tried, and place()
  // counts and logs each failure.
  if (mknodat(beneath_.root(), probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    unlinkat(beneath_.root(), probe.c_str(), 0);
  } else if (errno == EPERM) {
    can_make_nodes = false;
  }
  // Comes last because it removes files through `beneath_`, which must be open by now.
  take_in_earlier_run(sysfs_root);
  return 0;
}

// What an earlier run left in metadata/dev/: the devices that sysfs still
// shows are taken in, so that their files are kept right; the files of the
// others go.
void DeviceTree::take_in_earlier_run(const std::string& sysfs_root) {
  // The names are collected first and acted on afterwards, as the second loop removes directories
  // that the walk would otherwise still be reading.
  std::vector<std::string> found;  // devname of each properties file
  std::function<void(int, const std::string&, int)> walk = [&](int dir, const std::string& rel, int depth) {
    // Each level keeps a descriptor open while it goes deeper, so the limit bounds descriptors as
    // well as recursion.
    if (depth > 64) return;
    // `dir` is an O_PATH descriptor, which cannot be listed, so the directory is opened again for
    // reading. fdopendir takes the new descriptor over and closedir closes it.
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      return;
    }
    std::vector<std::string> subdirs;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // The path below metadata/dev is the device name: input/event0/properties is found as
      // "input/event0".
      if (name == kProperties && e->d_type == DT_REG) found.push_back(rel);
      if (e->d_type == DT_DIR) subdirs.push_back(name);
    }
    closedir(d);
    for (const std::string& s : subdirs) {
      torm::Fd sub(openat(dir, s.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) walk(sub.get(), rel.empty() ? s : rel + "/" + s, depth + 1);
    }
  };
  const std::string_view top[] = {kMetadata, kDev};
  torm::Fd dev_dir(beneath_.find_dirs(top));
  if (!dev_dir) return;
  walk(dev_dir.get(), "", 0);

  for (const std::string& devname : found) {
    std::vector<std::string_view> parts = path_parts(devname);
    torm::Fd dir(beneath_.find_dirs(properties_parts(parts)));
    // A properties file directly in metadata/dev has an empty name, hence no parts, and is left
    // alone.
    if (parts.empty() || !dir) continue;
    Event earlier;
    earlier.env = read_entries(dir.get(), kProperties);
    const char* devpath = entry_of(earlier.env, "DEVPATH");
    const char* subsystem = entry_of(earlier.env, "SUBSYSTEM");
    earlier.devpath = devpath ? devpath : "";
    earlier.subsystem = subsystem ? subsystem : "";
    Node node;
    struct stat st;
    // A record counts only when it names the very directory it was found in; otherwise its DEVNAME
    // could lead to the removal of another device's file.
    bool known = !earlier.devpath.empty() && node_of(earlier, &node) && node.devname == devname;
    if (known && stat((sysfs_root + earlier.devpath).c_str(), &st) == 0) {
      // Only the record is taken in here. The file itself is compared and put right by place() at
      // the device's next event other than a removal.
      nodes_[earlier.devpath] = node;
      continue;
    }
    // Gone (or not a record of ours): its file, if still the one made for
    // it, and its properties.
    if (known) {
      // drop() works from `nodes_`, so the device is entered just to be dropped.
      nodes_[earlier.devpath] = node;
      drop(earlier.devpath);
    } else {
      // Without a usable record nothing tells which device file belonged to it, so only the
      // properties go.
      Beneath::remove_entry(dir.get(), kProperties);
      beneath_.prune(properties_parts(parts));
    }
  }
}

// False has two meanings: an event without all three entries simply has no device file, and passes
// silently; one with unusable values is counted and logged. `*node` is written only on success, so
// a record made from it always has at least one path part.
bool DeviceTree::node_of(const Event& event, Node* node) {
  const char* devname = entry_of(event.env, "DEVNAME");
  const char* major = entry_of(event.env, "MAJOR");
  const char* minor = entry_of(event.env, "MINOR");
  if (!devname || !major || !minor) return false;
  std::optional<unsigned long> maj = whole_number(major, 10, kMaxMajor), min = whole_number(minor, 10, kMaxMinor);
  // metadata/ is the daemon's own: no device may take its name.
  std::vector<std::string_view> parts = path_parts(devname);
  if (parts.empty() || parts.front() == kMetadata || !maj || !min) {
    malformed++;
    torm_log_warn("no device file for %s: DEVNAME '%.200s' MAJOR '%.20s' MINOR '%.20s' are not usable\n",
                  event.devpath.c_str(), devname, major, minor);
    return false;
  }
  node->devname = devname;
  // SUBSYSTEM=block with MAJOR=8 and MINOR=1 gives the block device 8:1; any other subsystem gives
  // a character device.
  node->type = event.subsystem == "block" ? S_IFBLK : S_IFCHR;
  node->dev = makedev(static_cast<unsigned>(*maj), static_cast<unsigned>(*min));
  return true;
}

// The kernel's DEVMODE, DEVUID and DEVGID where it gives them, else the
// configured default permissions (else 0600 root:root); then the ACL files.
Ownership DeviceTree::ownership_of(const Event& event, const Node& node) const {
  Ownership own;
  // Zero means that no default is configured, and the mode Ownership starts with stays.
  if (default_mode_) own.mode = default_mode_ & 07777;
  if (auto mode = whole_number(entry_of(event.env, "DEVMODE"), 8, 07777)) own.mode = static_cast<mode_t>(*mode);
  // The limit leaves out 0xffffffff, which as -1 tells chown to leave the owner unchanged.
  if (auto uid = whole_number(entry_of(event.env, "DEVUID"), 10, 0xfffffffe)) own.uid = static_cast<uid_t>(*uid);
  if (auto gid = whole_number(entry_of(event.env, "DEVGID"), 10, 0xfffffffe)) own.gid = static_cast<gid_t>(*gid);
  if (acls_) acls_->apply({event.devpath, event.subsystem, node.devname, event.sys_path}, &own);
  return own;
}

// `node` must come from node_of, as the last path part is taken without a check. The device file
// and the properties are independent: when the first fails or cannot be made, the second is still
// written.
void DeviceTree::place(const Event& event, const Node& node) {
  std::vector<std::string_view> parts = path_parts(node.devname);
  if (can_make_nodes) {
    Ownership own = ownership_of(event, node);
    int made_dirs = 0;
    // The directories are all parts but the last: "bus/usb/001/002" needs three, and "null" needs
    // none, which yields the mount point itself.
    torm::Fd dir(beneath_.make_dirs(std::span(parts).first(parts.size() - 1), &made_dirs));
    std::string name(parts.back());
    struct stat st;
    // A file that already has the right type, number, owner, group and mode is left alone, so a
    // repeated event does not replace it with a new inode under programs that are using it.
    bool in_place = dir && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    (st.st_mode & S_IFMT) == node.type && st.st_rdev == node.dev && st.st_uid == own.uid &&
                    st.st_gid == own.gid && (st.st_mode & 07777) == own.mode;
    int rc = !dir ? -errno : in_place ? 0 : Beneath::place_node(dir.get(), name, node.type, node.dev, own.uid, own.gid, own.mode);
    if (rc != 0) {
      failures++;
      torm_log_error("device file %s: %s\n", node.devname.c_str(), describe(rc).c_str());
    } else if (!in_place) {
      // Counts files made or replaced, not those found in place.
      files_made++;
    }
  }
  if (int rc = write_properties(event, node)) {
    failures++;
    torm_log_error("properties of %s: %s\n", node.devname.c_str(), describe(rc).c_str());
  }
}

int DeviceTree::write_properties(const Event& event, const Node& node) {
  std::string text;
  for (const std::string& e : event.env) text.append(e).push_back('\n');
  // Checked before any directory is made, so an oversized event leaves nothing new behind.
  if (text.size() > kMaxProperties) return -EMSGSIZE;
  torm::Fd dir(beneath_.make_dirs(properties_parts(path_parts(node.devname))));
  if (!dir) return -errno;
  return Beneath::place_file(dir.get(), kProperties, text, 0644);
}

// The device's file, while it is still the one made for it, its properties
// and the directories left empty.
void DeviceTree::drop(const std::string& devpath) {
  auto it = nodes_.find(devpath);
  if (it == nodes_.end()) return;
  // Copied because erasing the record destroys the original.
  Node node = it->second;
  nodes_.erase(it);
  std::vector<std::string_view> parts = path_parts(node.devname);
  std::span<const std::string_view> dirs = std::span(parts).first(parts.size() - 1);
  if (torm::Fd dir(beneath_.find_dirs(dirs)); dir) {
    // If another node has since taken the name, its type or number differs and it stays. The
    // properties below are removed all the same.
    int rc = Beneath::remove_node_if(dir.get(), parts.back(), node.type, node.dev);
    if (rc == 0) files_removed++;
    // For "bus/usb/001/002" this tries 001, then usb, then bus, and stops at the first that still
    // holds something.
    beneath_.prune(dirs);
  }
  std::vector<std::string_view> props = properties_parts(parts);
  if (torm::Fd dir(beneath_.find_dirs(props)); dir) {
    Beneath::remove_entry(dir.get(), kProperties);
    beneath_.prune(props);
  }
}

void DeviceTree::before_actions(const Event& event) {
  // Left to after_actions, so that the file and its properties are still there until that call.
  if (event.kind == Kind::remove) return;
  if (event.kind == Kind::move) {
    const char* old = entry_of(event.env, "DEVPATH_OLD");
    // Looked up with count first, since indexing would create an empty record for an unknown path.
    if (old && nodes_.count(old)) {
      Node moved = nodes_[old];
      Node now;
      // The same file under the new path needs nothing but its record.
      if (node_of(event, &now) && now.devname == moved.devname && now.type == moved.type && now.dev == moved.dev) {
        // Control still goes on to place() below, which leaves the file if its owner and mode
        // still fit and writes the properties from the new event.
        nodes_.erase(old);
        nodes_[event.devpath] = moved;
      } else {
        drop(old);
      }
    }
  }
  Node node;
  // An event that names no device file leaves any earlier record for the path as it is.
  if (!node_of(event, &node)) return;
  auto it = nodes_.find(event.devpath);
  // The old file must go before the record is overwritten, because drop() learns from the record
  // what to remove. A path whose number changes from 8:1 to 8:17 loses the old node first.
  if (it != nodes_.end() && (it->second.devname != node.devname || it->second.type != node.type || it->second.dev != node.dev))
    drop(event.devpath);
  nodes_[event.devpath] = node;
  place(event, node);
}

void DeviceTree::after_actions(const Event& event) {
  if (event.kind != Kind::remove) return;
  Node node;
  // A device this run never saw: what its event names, if ours.
  if (!nodes_.count(event.devpath) && node_of(event, &node)) nodes_[event.devpath] = node;
  drop(event.devpath);
}

int DeviceTree::write_metadata(const std::string& name, const std::string& text) const {
  const std::string_view metadata[] = {kMetadata};
  torm::Fd dir(beneath_.find_dirs(metadata));
  if (!dir) return -errno;
  // Renamed into place whole, so a reader sees the old text or the new, never a part.
  return Beneath::place_file(dir.get(), name, text, 0644);
}

void DeviceTree::remove_metadata_if(const std::string& name, const std::string& text) const {
  const std::string_view metadata[] = {kMetadata};
  torm::Fd dir(beneath_.find_dirs(metadata));
  if (!dir) return;
  std::vector<std::string> lines = read_entries(dir.get(), name.c_str());
  std::string held;
  // read_entries strips the newlines, so they are put back before comparing; a non-empty `text`
  // must therefore end in one to match. A file that holds something else by now is left.
  for (const std::string& line : lines) held += line + "\n";
  if (held == text) Beneath::remove_entry(dir.get(), name);
}

// The path is only put together, not looked up: "/dev" and DEVNAME "input/event0" give
// "/dev/input/event0" whether or not the file exists.
std::string DeviceTree::device_file(const Event& event) const {
  const char* devname = entry_of(event.env, "DEVNAME");
  if (!devname || path_parts(devname).empty()) return "";
  return shown_at_ + "/" + devname;
}

}  // namespace devd
