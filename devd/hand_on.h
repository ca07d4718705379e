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
//
// The formats exactly, for an event of sequence N:
//
//   message  "ACTION@DEVPATH\0", then every entry of `env` in order, each
//            followed by "\0", then "TORM_SEQUENCE=N\0" (N in decimal, no
//            leading zeros), then "TORM_DEVICE_FILE=PATH\0" when the event
//            has a device file. Entries of `env` named TORM_SEQUENCE or
//            TORM_DEVICE_FILE are left out: those names are the daemon's.
//   file     named N in 20 decimal digits (00000000000000000042), mode 0644
//            less the daemon's umask; its lines, each ended by "\n":
//            "ACTION=..." and "DEVPATH=..." first when `env` lacks them,
//            then the entries of the message in their order (the same ones),
//            then TORM_SEQUENCE and TORM_DEVICE_FILE as in the message.
//
// An event is handed on by both channels alike or refused by both: with
// -EINVAL when its sequence does not exceed the last one handed on, when
// its kind is empty or holds '@', its DEVPATH or device file does not start
// with '/', an entry is not NAME=VALUE, any of them holds a NUL or a
// newline, or an ACTION or DEVPATH entry is repeated or differs from the
// event's own; with -EMSGSIZE when its message or its file would exceed
// 8192 bytes (kMaxMessage, the bound of the kernel's own messages). So a
// listener may bound what it reads at 8192 bytes and take every entry as
// one line.
//
// Netlink: sending to a multicast group needs CAP_NET_ADMIN in the user
// namespace that owns the socket's network namespace (root's, for the
// host's); without it every publish fails with -EPERM, logged the first
// time only. The kernel attaches the sending process's credentials to
// every message; a listener sees them with SO_PASSCRED. The kernel drops a
// message for a listener whose receive buffer is full (that listener gets
// ENOBUFS): nothing tells the sender.
//
// Files: every operation is made relative to a descriptor of events_dir,
// which must not be a symbolic link, and no link is followed inside it. A
// temporary file's name starts with '.', which listeners skip. The files
// of an earlier run (event files and temporary ones) are removed at open,
// since a new run numbers its events from 1 again; after that the channel
// keeps the names it wrote in memory and removes the oldest as the bound
// requires, without listing the directory again.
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

  // The netlink channel on `group` (2 to 32; 1, the kernel's, and any other
  // number give -EINVAL). 0 or a negative errno.
  static int open_netlink(unsigned group, std::unique_ptr<HandOn>* out);
  // The files channel in `events_dir` (made when missing, mode 0755 less
  // the umask), keeping at most `bound` files (at least 1). 0 or a negative
  // errno (-ELOOP: events_dir is a symbolic link).
  static int open_files(const std::string& events_dir, size_t bound, std::unique_ptr<HandOn>* out);
};

// The message a listener receives, as the netlink channel sends it; the
// files channel writes the same entries, one a line, without the header.
std::string netlink_message(uint64_t sequence, const ProcessedEvent& event);

// The text of the event's file, as the files channel writes it.
std::string event_file_text(uint64_t sequence, const ProcessedEvent& event);

// The name of the event's file: `sequence` in 20 decimal digits.
std::string event_file_name(uint64_t sequence);

}  // namespace devd
