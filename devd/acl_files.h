// SPDX-License-Identifier: MIT
// The ACL files: who owns a device file and with which mode, and which
// processes see it, in one place for the device tree and the view.
//
// Every regular file of the ACL directory is read, in sorted order (the
// order of torm_load_all: byte order in the C locale); hidden files and
// editors' leftovers (a name that starts with '.' or ends with '~', ".bak"
// or ".swp") and directories are skipped, a dangling link is an error. Each
// file is an INI file (libtorm/ini.h: a ';' after white space starts a
// comment) of `[acl]` sections, as many as it likes:
//
//   [acl]
//   ; match keys: which devices
//   subsystem = sound        ; the event's SUBSYSTEM (or, with ancestor, an ancestor's)
//   ancestor = false         ; true, yes, 1, false, no or 0, in any case
//   path = ^/devices/pci     ; extended regular expression on DEVPATH
//   devname = ^snd/          ; extended regular expression on DEVNAME
//   ; process keys: which processes (the view's callers)
//   users = alice, 1001      ; user names or numbers, among which the process's
//   groups = audio           ; group names or numbers, one among the process's groups
//   session = true           ; whether the process's user has a login session
//   programs = ^/usr/bin/a ^/opt/b/   ; patterns on the executable's path
//   ; set keys: what the section gives the devices it matches
//   owner = root             ; a user name, or a number (0 to 4294967294)
//   group = audio            ; a group name, or a number (0 to 4294967294)
//   mode = 0660              ; octal, 0 to 07777
//   visible = false          ; whether the view shows the device (a boolean)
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
// Visibility. A device is visible unless the sections say otherwise: for a
// calling process, every section that matches the device and the process
// and has `visible` sets it, in the same order. A section with process keys
// applies to a process only when every one of them matches it; one without
// them applies to every process. users and groups take lists, separated by
// commas or white space; programs takes extended regular expressions
// (REG_NEWLINE, libtorm/match.h), separated by white space, of which one
// must match the path of the process's executable (as /proc/PID/exe
// names it). groups matches when one of the process's groups (its file
// system group and its supplementary groups) is listed; session = true
// matches a process whose user has a login record of a user process (the
// login records, utmp), session = false one whose user has none. A fact
// that cannot be read (the process is gone) matches no process key, so
// such a process gets what the sections without process keys give it.
//
// Owners and modes are the same for every process (the kernel checks them
// against the one device file): a section with process keys sets only
// `visible`, and giving it owner, group or mode is an error.
//
// Names are resolved when the files are loaded; an all-digit value is a
// number, taken as it is whether the user database knows it or not. A file
// is rejected, and with it the whole load, for an unknown user or group, a
// value its key does not take, a pattern that does not compile (told in the
// regular-expression library's words), a key given twice in one section, an
// unknown key, an entry before the first section, a section other than
// [acl], a section that sets none of owner, group, mode and visible, owner,
// group or mode beside a process key, or a malformed line. Every error is
// "FILE:LINE: what", a section's own at its [acl] line, or "FILE: what" for
// a file as a whole.
#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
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

// What the process keys ask of a calling process. Each fact is read when a
// key first asks for it (most requests need none of them); null or nullopt
// when it cannot be read. One identity stands for one request: the
// judgement keeps each section's answer in it, so that a listing asks each
// section once however many devices it shows.
class ProcessIdentity {
 public:
  virtual ~ProcessIdentity() = default;
  virtual std::optional<uid_t> uid() = 0;
  // Its file system group, which the request carries: cheaper than all of
  // its groups, which cost a reading of /proc.
  virtual std::optional<gid_t> gid() = 0;
  // Its groups: the file system group and the supplementary ones.
  virtual const std::vector<gid_t>* groups() = 0;
  virtual std::optional<bool> has_session() = 0;
  virtual const std::string* executable() = 0;

 private:
  friend class AclFiles;
  std::vector<int8_t> answers_;  // by section: 2 not asked yet, else its match's result
};

enum class Sight {
  shown,
  hidden,
  failed,  // an evaluation failed (logged once per section): treat as hidden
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

  // Whether a section has `visible`: without one every device is shown
  // to every process and there is nothing to judge.
  bool judges_visibility() const;

  // The sections that set `visible` and match `device`, in order: the
  // device's side of a judgement, which a caller may keep for as long as
  // the device's facts stay the same.
  std::vector<uint32_t> visibility_sections(const DeviceFacts& device) const;

  // Whether the device that `sections` (from visibility_sections) belong to
  // is visible to `process`.
  Sight judge(std::span<const uint32_t> sections, ProcessIdentity& process) const;
  Sight judge(const DeviceFacts& device, ProcessIdentity& process) const;

  // Number of sections loaded.
  size_t sections() const;

 private:
  struct Section;
  struct Loader;  // the directory walk and the reading of one file
  std::vector<std::unique_ptr<Section>> sections_;
  bool judges_visibility_ = false;
};

}  // namespace devd
