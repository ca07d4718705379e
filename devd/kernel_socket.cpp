// SPDX-License-Identifier: MIT
// The kernel's device-event socket (see kernel_socket.h).
#include "kernel_socket.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devd {

namespace {

// The group of the kernel's own messages (user-space managers use others).
constexpr unsigned kKernelGroup = 1;
// The root user may pass the system limit; anyone else gets up to it.
void set_receive_buffer(int fd, int size) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // capped at the limit
}

int granted_buffer(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : 0;
}

// The kernel sends from port 0 with the credentials of root and no process;
// anything else came from a process that sent to the group itself.
bool sent_by_kernel(const sockaddr_nl& from, msghdr& header) {
  if (from.nl_pid != 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    const auto* cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    return cred->uid == 0 && cred->pid == 0;
  }
  return false;  // no credentials: not to be trusted
}

}  // namespace

KernelSocket::~KernelSocket() {
  if (fd_ >= 0) close(fd_);
}

int KernelSocket::reopen() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return open(asked_);
}

int KernelSocket::open(int buffer_bytes) {
  asked_ = buffer_bytes;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -errno;
  set_receive_buffer(fd, buffer_bytes);
  int on = 1;
  sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kKernelGroup;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int rc = -errno;
    close(fd);
    return rc;
  }
  fd_ = fd;
  buffer_size_ = granted_buffer(fd);
  return 0;
}

KernelSocket::Got KernelSocket::receive(std::string* message) {
  iovec iov = {buffer_, sizeof buffer_};
  sockaddr_nl from = {};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr header = {};
  header.msg_name = &from;
  header.msg_namelen = sizeof from;
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;

  ssize_t n;
  do {
    n = recvmsg(fd_, &header, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::nothing;
    return errno == ENOBUFS ? Got::overrun : Got::error;
  }
  if (!sent_by_kernel(from, header)) return Got::forged;
  if (header.msg_flags & MSG_TRUNC) return Got::truncated;
  message->assign(buffer_, static_cast<size_t>(n));
  return Got::message;
}

}  // namespace devd
