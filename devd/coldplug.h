/* SPDX-License-Identifier: MIT */
// The cold-plug pass's view of a sysfs tree: its devices and the "add"
// event of each.
#pragma once

#include <string>
#include <vector>

#include "actions.h"

namespace devd {

// Every device below `dir` (a directory that holds a uevent file), parents
// before their children, siblings in sorted order.
std::vector<std::string> find_devices(const std::string& dir);

// The "add" event of the device at `sys_path`: ACTION, DEVPATH (relative to
// `sysfs_root`), SUBSYSTEM (from its subsystem link), then its uevent
// file's entries.
Event describe_device(const std::string& sysfs_root, const std::string& sys_path);

}  // namespace devd
