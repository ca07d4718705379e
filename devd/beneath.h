// SPDX-License-Identifier: MIT
// Every file torm-devd makes, changes or removes below its mount point is
// reached through here: from a descriptor of the mount point, one path
// component at a time, never through a symbolic link and never outside it
// (no component may be empty, "." or ".."). Anything found where a
// directory is needed (a link, a file, a device) is removed and replaced,
// the thing itself, never what a link points to.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libtorm/fd.h"

namespace devd {

// The components of a relative path; empty when the path is not
// acceptable below the mount point: absolute, an empty part, "." or "..",
// or longer than PATH_MAX.
std::vector<std::string_view> path_parts(std::string_view path);

class Beneath {
 public:
  // Opens `mountpoint` (which must be a directory, reached without
  // following a link in its last component). 0 or a negative errno.
  int open(const std::string& mountpoint);
  int root() const { return root_.get(); }

  // The directory `parts` below the mount point, made where missing (mode
  // 0755) and replacing whatever else stands in the way; `*made` counts the
  // directories made. A descriptor (O_PATH) or a negative errno.
  int make_dirs(std::span<const std::string_view> parts, int* made = nullptr) const;
  // The directory `parts` when it is there as one; a negative errno (-ENOENT,
  // -ENOTDIR for a link or a file in the way) otherwise.
  int find_dirs(std::span<const std::string_view> parts) const;
  // Removes the directories `parts` from the deepest up, as long as each is
  // empty; the mount point itself stays.
  void prune(std::span<const std::string_view> parts) const;

  // A device node of `type` (S_IFCHR or S_IFBLK) and `dev`, owned by `uid`
  // and `gid` with `mode`, in place of `name` in `dir`: made under a
  // temporary name, owner and mode set, renamed over what was there (an
  // empty directory in the way is removed). 0 or a negative errno.
  static int place_node(int dir, std::string_view name, mode_t type, dev_t dev, uid_t uid, gid_t gid, mode_t mode);
  // A regular file holding `text`, in place of `name` in `dir`, written
  // whole before it is renamed into place. 0 or a negative errno.
  static int place_file(int dir, std::string_view name, std::string_view text, mode_t mode);
  // Removes `name` from `dir` when it is a node of `type` and `dev`: 0,
  // -ENOENT when nothing is there, -ESTALE when something else is.
  static int remove_node_if(int dir, std::string_view name, mode_t type, dev_t dev);
  // Removes the regular file (or whatever non-directory) `name` of `dir`.
  static int remove_entry(int dir, std::string_view name);

 private:
  torm::Fd root_;
};

}  // namespace devd
