// SPDX-License-Identifier: MIT
#include "settings.h"

#include <errno.h>
#include <libtorm/ini.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace devd {
namespace {

// Reads the daemon's own entries from the configuration file and checks them. read_settings hands
// ini_parse a Reading, which reaches take_entry through the user pointer and carries the target
// settings, the names seen so far and the error text. take_entry refuses repeated names in every
// section, but passes only [torm-OS] entries on to take_os_entry. Values are stored as they are
// accepted, so after an error the settings may be partly filled.
struct Reading {
  Settings* settings;
  SeenKeys seen;
  std::string error;
};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A whole decimal number in [low, high], or nothing.
std::optional<long> whole_number(const char* text, int base, long low, long high) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  long n = strtol(text, &end, base);
  // end == text means no digits, as with an empty value; a character left at end means trailing
  // text, so "64k" is refused.
  if (errno != 0 || end == text || *end != '\0' || n < low || n > high) return std::nullopt;
  return n;
}

// Returns "" or the error text, and changes a setting only after its value has passed. Names not
// listed here are accepted without effect.
std::string take_os_entry(Settings& s, std::string_view name, const char* value) {
  if (name == "sysfs") {
    std::string root = value;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The check uses the trimmed path, so "/sys//" is tested as "/sys/devices"; the message quotes
    // the value as written.
    if (!is_directory(root + "/devices"))
      return "sysfs = " + quoted(value) + ": no sysfs tree there (no devices directory)";
    s.sysfs_root = root;
  } else if (name == "event_buffer") {
    // The upper limit makes the cast to int below lossless.
    std::optional<long> bytes = whole_number(value, 10, 1, INT_MAX);
    if (!bytes) return "event_buffer = " + quoted(value) + ": not a size in bytes (1 to 2147483647)";
    s.event_buffer = static_cast<int>(*bytes);
  } else if (name == "event_group") {
    std::optional<long> group = whole_number(value, 10, 2, 32);
    if (!group) return "event_group = " + quoted(value) + ": not a netlink group of the device events (2 to 32)";
    s.event_group = static_cast<unsigned>(*group);
  } else if (name == "event_files") {
    std::optional<long> files = whole_number(value, 10, 0, 1000000);
    if (!files) return "event_files = " + quoted(value) + ": not a number of files (0 to 1000000)";
    s.event_files = static_cast<size_t>(*files);
  } else if (name == "workers") {
    std::optional<unsigned> n = parse_workers(value);
    if (!n) return "workers = " + quoted(value) + ": " + kWorkersRange;
    s.workers = *n;
  } else if (name == "fuse") {
    std::optional<bool> on = parse_bool(value);
    if (!on) return "fuse = " + quoted(value) + ": not a boolean (true, false, yes, no, 1 or 0)";
    s.fuse = *on;
  } else if (name == "tree") {
    std::string dir = value;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trimming stops at one character, so "///" becomes "/" and is refused here too.
    if (dir.empty() || dir[0] != '/' || dir == "/") return "tree = " + quoted(value) + ": not an absolute directory path";
    s.tree = dir;
  } else if (name == "umask") {
    // Base 8 reads "022" as 18, and refuses "08" because 8 is no octal digit.
    std::optional<long> mask = whole_number(value, 8, 0, 0777);
    if (!mask) return "umask = " + quoted(value) + ": not an octal file creation mask (0 to 0777)";
    s.umask = static_cast<mode_t>(*mask);
  }
  return "";
}

int take_entry(void* user, const char* section, const char* name, const char* value) {
  auto* r = static_cast<Reading*>(user);
  // This comes before the section test, so that repeats in sections not interpreted here are
  // caught too.
  if (!r->seen.first(section, name)) {
    r->error = quoted(name) + " given twice in [" + section + "]";
    return 0;
  }
  if (std::string_view(section) == "torm-OS") r->error = take_os_entry(*r->settings, name, value);
  // 1 accepts the entry; 0 tells the parser that it was refused.
  return r->error.empty();
}

}  // namespace

std::optional<unsigned> parse_workers(const char* value) {
  std::optional<long> n = whole_number(value, 10, 1, kMaxWorkers);
  if (!n) return std::nullopt;
  return static_cast<unsigned>(*n);
}

unsigned online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell, which becomes 1; 512 processors become 256.
  return static_cast<unsigned>(std::clamp<long>(n, 1, kMaxWorkers));
}

std::optional<bool> parse_bool(std::string_view value) {
  // strcasecmp needs a terminated string, which a string_view does not promise.
  std::string v(value);
  for (const char* yes : {"true", "yes", "1"})
    if (strcasecmp(v.c_str(), yes) == 0) return true;
  for (const char* no : {"false", "no", "0"})
    if (strcasecmp(v.c_str(), no) == 0) return false;
  return std::nullopt;
}

bool SeenKeys::first(std::string_view section, std::string_view name) {
  // The call also records the name, so asking twice about the same pair gives true and then false.
  return seen_.emplace(std::string(section), std::string(name)).second;
}

std::string at_line(const std::string& path, int line, const std::string& what) {
  return path + ":" + std::to_string(line) + ": " + what;
}

std::string read_settings(const std::string& path, Settings* settings) {
  Reading r{settings, {}, ""};
  int line = ini_parse(path.c_str(), take_entry, &r);
  if (line < 0) return path + ": cannot be read";
  // An empty error text means that the parser itself objected to the line, not take_entry.
  if (line > 0) return at_line(path, line, r.error.empty() ? "malformed line" : r.error);
  return "";
}

}  // namespace devd
