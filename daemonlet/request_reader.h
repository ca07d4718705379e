// SPDX-License-Identifier: MIT
// Reading the daemon's requests from descriptor 0: NAME=VALUE lines, one
// per entry, up to the line "done".
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "line_buffer.h"

namespace runner {

class RequestReader {
 public:
  // Everything a request may hold: a larger one is read to its end and
  // refused.
  static constexpr size_t kMaxRequest = 1 << 20;

  RequestReader() : lines_(kMaxRequest) {}

  enum class Got {
    kRequest,   // `entries` holds one request
    kTooLarge,  // a request past the bound was read and dropped
    kEnd,       // the input ended, the runner is to end, or the read failed
  };
  Got next(std::vector<std::string>& entries);
  // Whether the input could not be read (logged).
  bool failed() const { return failed_; }

 private:
  bool fill(bool in_request);

  LineBuffer lines_;
  bool failed_ = false;
};

}  // namespace runner
