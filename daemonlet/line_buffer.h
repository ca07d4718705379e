// SPDX-License-Identifier: MIT
// The runner's one line reader: lines from a descriptor, read in large
// blocks, each line bounded.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace runner {

class LineBuffer {
 public:
  // A line longer than `max_line` bytes is handed out in pieces of that size.
  explicit LineBuffer(size_t max_line) : max_line_(max_line) {}

  enum class Read {
    kData,  // bytes came
    kNone,  // nothing now: a non-blocking descriptor would block
    kEnd,   // end of file, or the read failed (error() tells)
  };
  // One read of up to 64 KiB from `fd`, kept after what is held.
  Read read_from(int fd);
  // 0 at end of file, or the negated errno of the failed read.
  int error() const { return error_; }

  // The next line without its newline: false when no whole line is held.
  // A line that grew past the bound comes in pieces; `*cut` is true for
  // each piece but the last.
  bool next(std::string& line, bool* cut);
  // What is held of a line whose newline has not come yet.
  std::string_view partial() const { return std::string_view(buf_).substr(start_); }
  void clear();

 private:
  std::string buf_;
  size_t start_ = 0;    // where the next line begins
  size_t scanned_ = 0;  // no newline in [start_, scanned_)
  size_t max_line_;
  int error_ = 0;
};

}  // namespace runner
