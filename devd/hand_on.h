// SPDX-License-Identifier: MIT
// Handing processed events on to listeners: every event whose actions have
// run and whose device file and properties are in place, in the order the
// events were processed, through one of two channels:
//
// - netlink: a multicast group of the kernel's device-event family (not the
//   kernel's group 1), in the kernel's message format
//     ACTION@DEVPATH \0 KEY=VALUE \0 ... \0
//   with the daemon's entries appended; listeners tell the daemon's messages
//   from anyone else's by the sender's credentials (the daemon's process id,
//   which metadata/daemon holds, and user 0);
// - files: one file per event in metadata/events/, named by its sequence
//   number (20 digits, so that names sort as the numbers do), one KEY=VALUE
//   a line, written complete under a temporary name and renamed into place;
//   past the bound the oldest are removed.
//
// The daemon's entries: TORM_SEQUENCE (its own number of the event, from
// 1), TORM_DEVICE_FILE (the device file's absolute path below the mount
// point, when the event has one).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace devd {

struct ProcessedEvent {
  std::string action;            // the kind: "add", "remove", ...
  std::string devpath;
  std::vector<std::string> env;  // the event's entries, NAME=VALUE
  std::string device_file;       // absolute path, or "" without one
};

class HandOn {
 public:
  virtual ~HandOn() = default;
  // Hands `event` on as number `sequence`. 0, or a negative errno (logged
  // by the channel; the event counts as not handed on).
  virtual int publish(uint64_t sequence, const ProcessedEvent& event) = 0;

  // The netlink channel on `group` (1 to 32, not 1). 0 or a negative errno.
  static int open_netlink(unsigned group, std::unique_ptr<HandOn>* out);
  // The files channel in `events_dir` (made when missing), keeping at most
  // `bound` files. 0 or a negative errno.
  static int open_files(const std::string& events_dir, size_t bound, std::unique_ptr<HandOn>* out);
};

// The message a listener receives, as the netlink channel sends it; the
// files channel writes the same entries, one a line, without the header.
std::string netlink_message(uint64_t sequence, const ProcessedEvent& event);

}  // namespace devd
