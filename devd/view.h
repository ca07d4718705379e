// SPDX-License-Identifier: MIT
// The view: the device tree served through FUSE at the mount point, read
// only, each caller seeing the devices the ACL files let it see (see
// visibility.h). The daemon opens the mount point's directory before it
// mounts there, keeps writing the tree through that descriptor (which the
// mount then hides from everyone else), and hands the descriptor here.
//
// The mount: read only (every change fails with EROFS), device files
// usable (dev), no set-user-ID (nosuid), other users allowed (allow_other)
// and the kernel checking the owners and modes shown
// (default_permissions); the daemon's -d and -o options reach it, -s
// serves on one thread. Nothing is cached in the kernel: entries,
// attributes and negative entries time out at once and listings are made
// anew, so no process sees what was judged for another, and a process is
// judged at every request as it is then (see process_facts.h).
//
// The root of the view shows the mount point's own owner and mode (the
// tree's directory may be one that only its owner enters); every other
// entry shows the tree's.
//
// The view serves on threads of its own, which block every signal; it
// installs no signal handlers. A daemon that died leaves a mount that
// fails with ENOTCONN: mount() (or clear_dead_mount() before the tree's
// directory is opened) detaches it first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "acl_files.h"

namespace devd {

struct ViewSetup {
  // The tree's root, opened before the mount hides it; duplicated, the
  // caller keeps its own. -1: the view opens the mount point itself, before
  // it mounts there.
  int tree_dir = -1;
  std::string mountpoint;
  std::string sysfs_root = "/sys";
  // Must outlive the mount, and stay as loaded while it lasts: the serving
  // threads judge with it, and keep what its sections matched.
  const AclFiles* acls = nullptr;
  std::vector<std::string> fuse_options;   // -d, -s, -o ARG (-f is the daemon's, and skipped)
  std::string utmp_path;                   // "" for the system's login records
};

class View {
 public:
  View();
  ~View();  // unmounts
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Mounts and serves until unmount(). 0 or a negative errno (logged):
  // -ENOTSUP in a build without FUSE, -EBUSY while mounted, -EINVAL for an
  // option FUSE does not take.
  int mount(const ViewSetup& setup);
  // Stops serving and unmounts (lazily: files still open through the view
  // fail from then on). Does nothing when not mounted.
  void unmount();
  bool mounted() const;

  // The options of a FUSE argument vector as torm_config_load_from_args
  // fills it (program name first, mount point last).
  static std::vector<std::string> options_of(int fuse_argc, char* const* fuse_argv);
  // Detaches a dead FUSE mount (one that fails with ENOTCONN) from
  // `mountpoint`. 0 when there is none or it is gone, else a negative errno
  // (logged).
  static int clear_dead_mount(const std::string& mountpoint);

  struct Served;  // what a mount serves with; view.cpp's own

 private:
  std::unique_ptr<Served> served_;
};

}  // namespace devd
