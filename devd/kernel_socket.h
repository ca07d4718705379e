/* SPDX-License-Identifier: MIT */
// The kernel's device-event socket: a netlink socket of the kernel's
// object-event family, bound to the kernel's multicast group, that hands
// over only what the kernel itself sent.
#pragma once

#include <string>

#include "uevent.h"

namespace devd {

class KernelSocket {
 public:
  KernelSocket() = default;
  KernelSocket(const KernelSocket&) = delete;
  KernelSocket& operator=(const KernelSocket&) = delete;
  ~KernelSocket();

  // The receive buffer asked for unless the caller says otherwise: room for
  // a burst of some hundred thousand events while an action is slow.
  static constexpr int kDefaultBuffer = 128 * 1024 * 1024;

  // Opens the socket, non-blocking, with a receive buffer of `buffer_bytes`
  // (as root past the system limit, otherwise up to it), and joins the
  // kernel's group. 0 or a negative errno.
  int open(int buffer_bytes = kDefaultBuffer);
  // Closes the socket and opens a new one with the same buffer (after a
  // receive error); what the old one held is lost. 0 or a negative errno.
  int reopen();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The receive buffer that the kernel granted, in bytes.
  int buffer_size() const { return buffer_size_; }

  enum class Got {
    message,    // *message holds one datagram from the kernel
    forged,     // a datagram that another process sent; dropped
    truncated,  // a datagram longer than the parser takes; dropped
    overrun,    // the kernel dropped events: the receive buffer was full
    nothing,    // nothing waiting
    error,      // the socket failed; errno tells why
  };
  // Takes one datagram without blocking.
  Got receive(std::string* message);

 private:
  int fd_ = -1;
  int asked_ = kDefaultBuffer;
  int buffer_size_ = 0;
  char buffer_[kMaxMessage];
};

}  // namespace devd
