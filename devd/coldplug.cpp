// SPDX-License-Identifier: MIT
// Devices and their events from a sysfs tree (see coldplug.h).
#include "coldplug.h"

#include <dirent.h>
#include <libtorm/util.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace devd {

namespace {

// The directory is added before its subdirectories are entered, which is what puts parents ahead
// of their children. One that cannot be opened, perhaps because the device has just gone, is
// passed over in silence.
void add_devices(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  if (access((dir + "/uevent").c_str(), F_OK) == 0) out.push_back(dir);
  std::vector<std::string> subdirs;
  while (struct dirent* e = readdir(d)) {
    // Links report DT_LNK and are not entered: sysfs links such as `subsystem` lead back into the
    // tree and would make the walk loop.
    if (e->d_type != DT_DIR || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    subdirs.push_back(dir + "/" + e->d_name);
  }
  // Closed before going deeper, so the walk holds one descriptor however deep the tree is.
  closedir(d);
  std::sort(subdirs.begin(), subdirs.end());
  for (const std::string& s : subdirs) add_devices(s, out);
}

std::string subsystem_of(const std::string& sys_path) {
  // readlink does not terminate what it writes; the zeroed byte beyond the 4096 it may fill does.
  char target[4097] = {};
  if (readlink((sys_path + "/subsystem").c_str(), target, 4096) < 0) return "";
  const char* slash = strrchr(target, '/');
  return slash ? slash + 1 : target;
}

bool is_ours(const char* line) {
  return strncmp(line, "ACTION=", 7) == 0 || strncmp(line, "DEVPATH=", 8) == 0 || strncmp(line, "SUBSYSTEM=", 10) == 0;
}

}  // namespace

std::vector<std::string> find_devices(const std::string& dir) {
  std::vector<std::string> out;
  add_devices(dir, out);
  return out;
}

Event describe_device(const std::string& sysfs_root, const std::string& sys_path) {
  Event event;
  event.kind = Kind::add;
  event.sys_path = sys_path;
  // `sysfs_root` must be a prefix of `sys_path` without a closing slash: "/sys" and
  // "/sys/devices/x" give "/devices/x".
  event.devpath = sys_path.substr(sysfs_root.size());
  event.subsystem = subsystem_of(sys_path);
  event.env = {"ACTION=add", "DEVPATH=" + event.devpath};
  if (!event.subsystem.empty()) event.env.push_back("SUBSYSTEM=" + event.subsystem);
  // A uevent file is at most a page; entries that repeat ours are skipped.
  char text[4097] = {};
  if (torm_read_file((sys_path + "/uevent").c_str(), text, 4096) != 0) return event;
  char* save = nullptr;
  for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save))
    if (strchr(line, '=') && !is_ours(line)) event.env.push_back(line);
  return event;
}

}  // namespace devd
