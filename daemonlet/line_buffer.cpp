// SPDX-License-Identifier: MIT
#include "line_buffer.h"

#include <errno.h>
#include <unistd.h>

namespace runner {

LineBuffer::Read LineBuffer::read_from(int fd) {
  // What the lines handed out left behind goes before more is appended.
  if (start_ > 0) {
    buf_.erase(0, start_);
    // scanned_ is never below start_, so this cannot wrap below zero.
    scanned_ -= start_;
    start_ = 0;
  }
  char block[65536];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n > 0) {
      buf_.append(block, static_cast<size_t>(n));
      return Read::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Read::kNone;
    error_ = n < 0 ? -errno : 0;
    return Read::kEnd;
  }
}

bool LineBuffer::next(std::string& line, bool* cut) {
  size_t nl = buf_.find('\n', scanned_);
  size_t len = nl == std::string::npos ? buf_.size() - start_ : nl - start_;
  // Tested before a newline is required, so a line still coming in is cut too. With max_line_ 4,
  // "abcdefghij\n" comes as "abcd" and "efgh", both cut, then "ij".
  if (len > max_line_) {
    line.assign(buf_, start_, max_line_);
    start_ += max_line_;
    scanned_ = start_;
    *cut = true;
    return true;
  }
  if (nl == std::string::npos) {
    // The bytes held so far have no newline; the next call searches only what is appended after
    // them.
    scanned_ = buf_.size();
    return false;
  }
  line.assign(buf_, start_, len);
  start_ = scanned_ = nl + 1;
  *cut = false;
  return true;
}

void LineBuffer::clear() {
  buf_.clear();
  start_ = scanned_ = 0;
}

}  // namespace runner
