/* SPDX-License-Identifier: MIT */
// A directory whose names no local file system can hold: a FUSE file system
// served straight from /dev/fuse by a thread of this process, so that names
// of up to 1,024 bytes reach the scans through getdents64 as they would from
// any FUSE daemon.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace torm_test {

// One directory, mounted at a fresh temporary directory: ".", ".." and one
// empty regular file for each name, listed in the order given. Needs root
// and /dev/fuse; the mount is made in the caller's mount namespace, so tests
// make it in a child with a private one (a crash then leaves no mount).
// Destruction unmounts, stops the server and closes its descriptors.
class FuseNames {
 public:
  explicit FuseNames(std::vector<std::string> names);
  ~FuseNames();
  FuseNames(const FuseNames&) = delete;
  FuseNames& operator=(const FuseNames&) = delete;

  // Empty once the directory is mounted and its server has answered the
  // kernel's INIT; otherwise what failed.
  const std::string& failure() const { return failure_; }
  const std::string& path() const { return dir_.path(); }

 private:
  void serve();
  // One request of `len` bytes in `buf`; false once the server should stop.
  bool answer(const char* buf, size_t len);
  void reply(uint64_t unique, int error, const void* body, size_t size);
  void init_answered(const std::string& failure);

  std::vector<std::string> names_;
  TempDir dir_;
  int fuse_fd_ = -1;
  int stop_[2] = {-1, -1};  // a byte on stop_[1] ends the server
  bool mounted_ = false;
  std::string failure_;
  // Set by the server once INIT is answered (or the server has given up).
  std::mutex mutex_;
  std::condition_variable changed_;
  bool init_done_ = false;
  std::string init_failure_;
  std::thread server_;
};

}  // namespace torm_test
