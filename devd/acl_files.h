// SPDX-License-Identifier: MIT
// The ACL files: who owns a device file and with which mode, in one place
// for the device tree (and, later, for the file system's view).
//
// Every regular file of the ACL directory, in sorted order (hidden files
// and editors' leftovers skipped, as for actions), is an INI file of
// `[acl]` sections. A section matches devices with the action files' keys
// and a pattern for the device file's name, and sets any of owner, group
// and mode:
//
//   [acl]
//   subsystem = sound        ; the event's subsystem (or, with ancestor, an ancestor's)
//   ancestor = false
//   path = ^/devices/pci     ; extended regular expression on DEVPATH
//   devname = ^snd/          ; extended regular expression on DEVNAME
//   owner = root             ; a user name or number
//   group = audio            ; a group name or number
//   mode = 0660              ; octal
//
// A section without any match key matches every device. Sections apply in
// the files' order, a later one overriding an earlier one key by key.
// Names are resolved when the files are loaded: an unknown user or group
// rejects its file. Every error is "FILE:LINE: what". The keys that say
// which processes may see a device belong to the same sections.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devd {

// What a device is, as the sections match it.
struct DeviceFacts {
  std::string devpath;    // DEVPATH, relative to the sysfs root
  std::string subsystem;  // the event's SUBSYSTEM
  std::string devname;    // DEVNAME: the device file's name below the mount point
  std::string sys_path;   // the device's directory in the sysfs tree, for ancestor
};

// Owner, group and mode of a device file.
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
};

class AclFiles {
 public:
  AclFiles();
  ~AclFiles();
  AclFiles(const AclFiles&) = delete;
  AclFiles& operator=(const AclFiles&) = delete;

  // Loads every ACL file of `dir`. Returns "" or the first error,
  // "FILE:LINE: what" (or "FILE: what" for a file as a whole).
  std::string load(const std::string& dir);

  // Applies the matching sections, in order, to `*ownership` (which holds
  // the base the caller computed).
  void apply(const DeviceFacts& device, Ownership* ownership) const;

  // Number of sections loaded.
  size_t sections() const;

 private:
  struct Section;
  std::vector<std::unique_ptr<Section>> sections_;
};

}  // namespace devd
