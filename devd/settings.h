// SPDX-License-Identifier: MIT
// What torm-devd reads from the configuration file itself, and the checks
// it applies to its configuration files as a compiler would: every error
// named with its file and line.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace devd {

// "true", "yes", "1", "false", "no", "0" (the words in any case); nothing
// else is a boolean.
std::optional<bool> parse_bool(std::string_view value);

// The names a file has given so far, per section: a name given a second
// time in the same section is an error.
class SeenKeys {
 public:
  // False when `name` was given before in `section`.
  bool first(std::string_view section, std::string_view name);

 private:
  std::set<std::pair<std::string, std::string>> seen_;
};

// How many runs of one action may be under way at once: 1 to kMaxWorkers
// (kWorkersRange says it in words), or nothing.
constexpr long kMaxWorkers = 256;
constexpr const char* kWorkersRange = "not a number of workers (1 to 256)";
std::optional<unsigned> parse_workers(const char* value);

// The processors online, within 1 to kMaxWorkers.
unsigned online_processors();

// "PATH:LINE: what", the form of every configuration error.
std::string at_line(const std::string& path, int line, const std::string& what);

// The daemon's own entries of the [torm-OS] section.
struct Settings {
  std::string sysfs_root = "/sys";        // sysfs: the sysfs tree, without trailing slashes
  int event_buffer = 128 * 1024 * 1024;   // event_buffer: bytes asked for the kernel socket
  mode_t umask = 022;                     // umask: octal, for the daemon and its actions
  unsigned event_group = 4;               // event_group: the netlink group of the processed events (2-32)
  size_t event_files = 4096;              // event_files: processed events kept as files (0-1000000; 0: none)
  unsigned workers = online_processors(); // workers: the actions' default number of workers
  bool fuse = false;                      // fuse: serve the tree through the view at the mount point
  std::string tree = "/run/torm-devd";    // tree: where the tree is kept while the view serves it
};

// Reads `path` for the entries above and checks the whole file for names
// given twice in a section. Returns "" or the first error, at_line form.
std::string read_settings(const std::string& path, Settings* settings);

}  // namespace devd
