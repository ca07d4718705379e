// SPDX-License-Identifier: MIT
// Which entries of the device tree a process sees, as the ACL files judge
// it (see acl_files.h): what the view asks for every lookup, attribute
// request and listing entry.
//
//  - A device file (a character or block device outside metadata/) is
//    shown when its device is visible to the process. Its device's facts
//    (DEVPATH, SUBSYSTEM) are those of metadata/dev/DEVNAME/properties; a
//    device whose properties cannot be read is hidden (fail closed).
//  - metadata/dev/DEVNAME, and everything below it, is shown exactly when
//    the device DEVNAME is.
//  - A file of metadata/events/ (an event handed on to listeners) is shown
//    when its event's device (its DEVPATH, SUBSYSTEM and DEVNAME) is: the
//    events of a hidden device do not tell that it exists.
//  - A directory that holds devices (snd/, or metadata/dev/snd/) is hidden
//    when every device below it is hidden from the process: its name
//    alone would tell that such devices exist. One that holds none is
//    shown.
//  - Everything else (the root, metadata/ and its other files, the actions'
//    output among them, which their modes guard) is shown to every process.
//
// Without a `visible` key in the ACL files everything is shown, and
// nothing is read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acl_files.h"
#include "libtorm/fd.h"

namespace devd {

class TreeVisibility {
 public:
  // `tree_dir` (the tree's root directory) and `acls` stay the caller's and
  // must outlive this; `sysfs_root` is where the devices' DEVPATHs are
  // (for the ancestor key). Safe to use from several threads at once.
  TreeVisibility(int tree_dir, std::string sysfs_root, const AclFiles* acls);

  // Takes in the changes to the devices' properties made since the last
  // call: the view calls it at the start of every request, so that what
  // changed before a request began is what the request is judged by.
  void refresh();

  // Whether the entry `path` (relative to the tree's root, components
  // separated by '/', "" for the root itself) is shown to `process`.
  // `type` is the entry's S_IFMT bits when the caller knows them, else 0.
  bool shown(std::string_view path, mode_t type, ProcessIdentity& process);

 private:
  enum class Holds { nothing, only_hidden, something_shown };
  struct Device {
    struct stat properties;  // the file the sections were matched from
    int watch = -1;          // of its directory; without one, its file is looked at every time
    std::vector<uint32_t> sections;
  };

  bool metadata_shown(const std::vector<std::string_view>& parts, mode_t type, ProcessIdentity& process);
  bool device_shown(std::string_view devname, ProcessIdentity& process);
  bool event_shown(const std::string& path, ProcessIdentity& process);
  std::shared_ptr<const Device> device(const std::string& devname);
  std::shared_ptr<const Device> read_device(const std::string& devname, const std::string& properties);
  Holds holds(const std::string& dir, bool metadata_side, int depth, ProcessIdentity& process);
  bool is_device_dir(const std::string& devname) const;
  mode_t type_of(const std::string& path) const;

  int tree_dir_;
  std::string sysfs_root_;
  const AclFiles* acls_;
  // The devices' directories watched for changes (inotify), so that a
  // device's facts cost nothing while they stay the same.
  torm::Fd changes_;
  std::mutex taking_changes_;  // held while changes are read and applied
  std::shared_mutex mutex_;    // of the two maps
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const Device>, Hash, std::equal_to<>> devices_;  // by DEVNAME
  std::map<int, std::string> watched_;  // DEVNAME by watch
  uint64_t changes_taken_ = 0;          // batches of changes applied so far
  // The event files' matching sections: a file is written whole before it
  // gets its name, so its identity stands for its text.
  struct Event {
    struct stat file;
    std::vector<uint32_t> sections;
  };
  std::unordered_map<std::string, Event> events_;  // by path
};

}  // namespace devd
