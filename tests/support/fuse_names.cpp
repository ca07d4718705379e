// SPDX-License-Identifier: MIT
#include "support/fuse_names.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace torm_test {

namespace {

// Node ids: the root is FUSE_ROOT_ID, the file of names_[i] is kFirstFile + i.
constexpr uint64_t kFirstFile = FUSE_ROOT_ID + 1;
// The kernel refuses reads smaller than one request of max_write bytes plus
// its headers, and never less than FUSE_MIN_READ_BUFFER.
constexpr uint32_t kMaxWrite = 4096;
constexpr size_t kBufferSize = 64 * 1024;
static_assert(kBufferSize >= FUSE_MIN_READ_BUFFER);

std::string failed(const char* call) { return std::string(call) + ": " + strerror(errno); }

struct fuse_attr attr_of(uint64_t node) {
  struct fuse_attr attr = {};
  attr.ino = node;
  attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
  attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
  attr.uid = geteuid();
  attr.gid = getegid();
  attr.blksize = 4096;
  return attr;
}

// Copies the argument of a request, zero-filled where the kernel sent less.
template <typename T>
T argument(const char* arg, size_t len) {
  T value = {};
  memcpy(&value, arg, std::min(len, sizeof value));
  return value;
}

}  // namespace

FuseNames::FuseNames(std::vector<std::string> names) : names_(std::move(names)) {
  if (path().empty()) {
    failure_ = "no temporary directory for the mount point";
    return;
  }
  // Non-blocking, so that a request withdrawn between poll and read cannot
  // keep the server from seeing its stop byte.
  fuse_fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fuse_fd_ < 0) {
    failure_ = failed("open /dev/fuse");
    return;
  }
  if (pipe2(stop_, O_CLOEXEC) < 0) {
    failure_ = failed("pipe2");
    return;
  }
  std::string options = "fd=" + std::to_string(fuse_fd_) + ",rootmode=40000,user_id=" +
                        std::to_string(geteuid()) + ",group_id=" + std::to_string(getegid());
  if (mount("torm-test", path().c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) < 0) {
    failure_ = failed("mount fuse");
    return;
  }
  mounted_ = true;
  // The mount returns with INIT queued and every access waiting for its
  // answer; the server answers it before anything else.
  server_ = std::thread([this] { serve(); });
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return init_done_; });
  failure_ = init_failure_;
}

FuseNames::~FuseNames() {
  // Once nothing uses the file system any more, the kernel ends the
  // connection and the server reads ENODEV; the stop byte ends it anyway.
  if (mounted_) umount2(path().c_str(), MNT_DETACH);
  if (server_.joinable()) {
    const char byte = 0;
    ssize_t sent = write(stop_[1], &byte, 1);
    (void)sent;  // an empty pipe always takes one byte
    server_.join();
  }
  for (int fd : {fuse_fd_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
}

void FuseNames::init_answered(const std::string& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (init_done_) return;
  init_done_ = true;
  init_failure_ = failure;
  changed_.notify_all();
}

void FuseNames::serve() {
  std::vector<char> buf(kBufferSize);
  for (;;) {
    struct pollfd fds[2] = {{fuse_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = read(fuse_fd_, buf.data(), buf.size());
    if (n < 0) {
      // EAGAIN: nothing queued after all; ENOENT: the request was withdrawn.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      break;  // ENODEV: the file system is gone
    }
    if (!answer(buf.data(), static_cast<size_t>(n))) break;
  }
  init_answered("the server stopped before the kernel's INIT");
}

void FuseNames::reply(uint64_t unique, int error, const void* body, size_t size) {
  struct fuse_out_header out = {};
  out.len = static_cast<uint32_t>(sizeof out + size);
  out.error = error;
  out.unique = unique;
  struct iovec iov[2] = {{&out, sizeof out}, {const_cast<void*>(body), size}};
  // A failure means the request was withdrawn meanwhile: nobody waits for it.
  if (writev(fuse_fd_, iov, size ? 2 : 1) < 0) return;
}

bool FuseNames::answer(const char* buf, size_t len) {
  struct fuse_in_header in;
  if (len < sizeof in) return true;
  memcpy(&in, buf, sizeof in);
  const char* arg = buf + sizeof in;
  size_t arg_len = len - sizeof in;
  auto known = [this](uint64_t node) { return node >= FUSE_ROOT_ID && node < kFirstFile + names_.size(); };

  switch (in.opcode) {
    case FUSE_INIT: {
      auto init = argument<struct fuse_init_in>(arg, arg_len);
      if (init.major != FUSE_KERNEL_VERSION) {
        reply(in.unique, -EPROTO, nullptr, 0);
        init_answered("the kernel speaks FUSE " + std::to_string(init.major) + ", not " +
                      std::to_string(FUSE_KERNEL_VERSION));
        return false;
      }
      struct fuse_init_out out = {};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init.max_readahead;
      out.max_write = kMaxWrite;
      reply(in.unique, 0, &out, sizeof out);
      init_answered("");
      return true;
    }
    case FUSE_GETATTR: {
      if (!known(in.nodeid)) break;
      struct fuse_attr_out out = {};
      out.attr = attr_of(in.nodeid);
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_LOOKUP: {
      std::string_view name(arg, strnlen(arg, arg_len));
      auto found = std::find(names_.begin(), names_.end(), name);
      if (in.nodeid != FUSE_ROOT_ID || found == names_.end()) break;
      struct fuse_entry_out out = {};
      out.nodeid = kFirstFile + static_cast<uint64_t>(found - names_.begin());
      out.attr = attr_of(out.nodeid);
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_OPENDIR: {
      if (in.nodeid != FUSE_ROOT_ID) {
        reply(in.unique, -ENOTDIR, nullptr, 0);
        return true;
      }
      struct fuse_open_out out = {};
      reply(in.unique, 0, &out, sizeof out);
      return true;
    }
    case FUSE_READDIR: {
      // Entry i is ".", "..", then names_[i - 2]; an entry's offset is the
      // index of the one after it.
      auto request = argument<struct fuse_read_in>(arg, arg_len);
      std::vector<char> out;
      for (uint64_t i = request.offset; i < names_.size() + 2; i++) {
        std::string_view name = i == 0 ? "." : i == 1 ? ".." : std::string_view(names_[i - 2]);
        size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        if (out.size() + size > request.size) break;
        struct fuse_dirent head = {};
        head.ino = i < 2 ? FUSE_ROOT_ID : kFirstFile + i - 2;
        head.off = i + 1;
        head.namelen = static_cast<uint32_t>(name.size());
        head.type = i < 2 ? DT_DIR : DT_REG;
        size_t at = out.size();
        out.resize(at + size, 0);
        memcpy(out.data() + at, &head, FUSE_NAME_OFFSET);
        memcpy(out.data() + at + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      reply(in.unique, 0, out.data(), out.size());
      return true;
    }
    case FUSE_RELEASEDIR:
      reply(in.unique, 0, nullptr, 0);
      return true;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return true;  // these take no answer
    case FUSE_DESTROY:
      reply(in.unique, 0, nullptr, 0);
      return false;
    default:
      reply(in.unique, -ENOSYS, nullptr, 0);
      return true;
  }
  reply(in.unique, -ENOENT, nullptr, 0);
  return true;
}

}  // namespace torm_test
