// SPDX-License-Identifier: MIT
// The device tree below the mount point: for every device whose event (or,
// in the cold-plug pass, whose uevent file) carries DEVNAME, MAJOR and
// MINOR, its device file at MOUNTPOINT/DEVNAME (a block device for
// subsystem "block", a character device otherwise), owned and moded as the
// ACL files say, and its current entries in
// MOUNTPOINT/metadata/dev/DEVNAME/properties. Everything is written
// through Beneath.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "acl_files.h"
#include "actions.h"
#include "beneath.h"

namespace devd {

class DeviceTree {
 public:
  // `acls` must outlive the tree; `default_mode` is the configured
  // default_permissions (0: none). Takes in what an earlier run left
  // below the mount point, and removes what it made for devices that sysfs
  // (`sysfs_root`) no longer shows. 0 or a negative errno (logged).
  int open(const std::string& mountpoint, const std::string& sysfs_root, const AclFiles* acls, mode_t default_mode);

  // Before the actions of an event that adds or changes a device: its file
  // and properties as the event gives them (a move takes them from
  // DEVPATH_OLD first). After the actions of a remove: they go.
  void before_actions(const Event& event);
  void after_actions(const Event& event);

  // The absolute path of the event's device file as others reach it, or
  // "" without one: below the directory given to open(), or below the one
  // given here, where a view of the tree is served.
  std::string device_file(const Event& event) const;
  void show_at(const std::string& mountpoint) { shown_at_ = mountpoint; }
  // The descriptor of the directory the tree is kept in (the tree's).
  int root() const { return beneath_.root(); }

  // A file of metadata/ (which open() makes), written whole; 0 or a
  // negative errno. Removed again only while it still holds `text`.
  int write_metadata(const std::string& name, const std::string& text) const;
  void remove_metadata_if(const std::string& name, const std::string& text) const;

  // What the tree did.
  long files_made = 0;
  long files_removed = 0;
  long malformed = 0;    // events whose DEVNAME, MAJOR or MINOR is not usable
  long failures = 0;     // operations that failed (logged)
  bool can_make_nodes = true;  // false without the privilege to make device files

 private:
  struct Node {
    std::string devname;
    mode_t type = 0;
    dev_t dev = 0;
  };

  void take_in_earlier_run(const std::string& sysfs_root);
  bool node_of(const Event& event, Node* node);
  Ownership ownership_of(const Event& event, const Node& node) const;
  void place(const Event& event, const Node& node);
  void drop(const std::string& devpath);
  int write_properties(const Event& event, const Node& node);

  Beneath beneath_;
  std::string mountpoint_;
  std::string shown_at_;  // where device_file() says the files are
  const AclFiles* acls_ = nullptr;
  mode_t default_mode_ = 0;
  std::map<std::string, Node> nodes_;  // by DEVPATH
};

}  // namespace devd
