// SPDX-License-Identifier: MIT
// The ACL files: who owns a device file and with which mode, in one place
// for the device tree (and, later, for the file system's view).
//
// Every regular file of the ACL directory is read, in sorted order (the
// order of torm_load_all: byte order in the C locale); hidden files and
// editors' leftovers (a name that starts with '.' or ends with '~', ".bak"
// or ".swp") and directories are skipped, a dangling link is an error. Each
// file is an INI file (libtorm/ini.h: a ';' after white space starts a
// comment) of `[acl]` sections, as many as it likes:
//
//   [acl]
//   subsystem = sound        ; the event's SUBSYSTEM (or, with ancestor, an ancestor's)
//   ancestor = false         ; true, yes, 1, false, no or 0, in any case
//   path = ^/devices/pci     ; extended regular expression on DEVPATH
//   devname = ^snd/          ; extended regular expression on DEVNAME
//   owner = root             ; a user name, or a number (0 to 4294967294)
//   group = audio            ; a group name, or a number (0 to 4294967294)
//   mode = 0660              ; octal, 0 to 07777
//
// A section matches a device when each of its match keys does; one without
// match keys matches every device. A pattern matches anywhere in the text
// unless it is anchored; devname never matches a device without DEVNAME.
// With `ancestor = true`, subsystem names a subsystem that one of the
// device's ancestors has in sysfs (not the device's own), which is false
// for a device that sysfs does not show.
//
// Sections apply in order, file after file: each matching one sets the
// keys it has, so a later section overrides an earlier one key by key, and
// what no matching section sets keeps the value the caller gave.
//
// Names are resolved when the files are loaded; an all-digit value is a
// number, taken as it is whether the user database knows it or not. A file
// is rejected, and with it the whole load, for an unknown user or group, a
// value its key does not take, a pattern that does not compile (told in the
// regular-expression library's words), a key given twice in one section, an
// unknown key, an entry before the first section, a section other than
// [acl], a section that sets none of owner, group and mode, or a malformed
// line. Every error is "FILE:LINE: what", a section's own at its [acl]
// line, or "FILE: what" for a file as a whole.
//
// The keys that say which processes may see a device belong to the same
// sections.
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

  // Loads every ACL file of `dir` in place of the sections held. Returns ""
  // or the first error, "FILE:LINE: what" (or "FILE: what" for a file, or
  // the directory, as a whole); after an error the sections held before
  // stay as they were, so a broken edit does not undo a working set.
  std::string load(const std::string& dir);

  // Applies the matching sections, in order, to `*ownership` (which holds
  // the base the caller computed).
  void apply(const DeviceFacts& device, Ownership* ownership) const;

  // Number of sections loaded.
  size_t sections() const;

 private:
  struct Section;
  struct Loader;  // the directory walk and the reading of one file
  std::vector<std::unique_ptr<Section>> sections_;
};

}  // namespace devd
