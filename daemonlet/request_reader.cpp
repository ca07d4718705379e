// SPDX-License-Identifier: MIT
#include "request_reader.h"

#include <libtorm/util.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include "signals.h"

namespace runner {
namespace {

// The daemon writes a request one line per write. Woken by the first line,
// a runner that went back to sleep at once would be woken again for every
// further line (and, on the daemon's processor, take it from the daemon
// each time): while a request is coming in, the runner first gives up the
// processor a few times and looks again, so that the rest of the request
// comes in one read.
constexpr int kYields = 4;

bool more_came_after_yielding() {
  struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
  for (int i = 0; i < kYields; i++) {
    sched_yield();
    if (poll(&pfd, 1, 0) == 1) return true;
  }
  return false;
}

}  // namespace

RequestReader::Got RequestReader::next(std::vector<std::string>& entries) {
  entries.clear();
  size_t size = 0;
  bool too_large = false;
  for (std::string line;;) {
    bool cut;
    while (!lines_.next(line, &cut)) {
      if (!fill(size > 0 || too_large)) return Got::kEnd;
    }
    if (!cut && line == "done" && !too_large) return Got::kRequest;
    if (!cut && line == "done") return Got::kTooLarge;
    size += line.size() + 1;
    too_large = too_large || cut || size > kMaxRequest;
    if (too_large)
      entries.clear();
    else
      entries.push_back(std::move(line));
  }
}

bool RequestReader::fill(bool in_request) {
  for (;;) {
    if (ending) return false;
    if (!(in_request && more_came_after_yielding())) {
      struct pollfd in = {STDIN_FILENO, POLLIN, 0};
      int rc = wait_for({&in, 1});
      if (rc < 0) {
        torm_log_error("ppoll(stdin) rc = %d\n", rc);
        failed_ = true;
        return false;
      }
      if (rc == 0) continue;
    }
    switch (lines_.read_from(STDIN_FILENO)) {
      case LineBuffer::Read::kData:
        return true;
      case LineBuffer::Read::kNone:
        continue;
      case LineBuffer::Read::kEnd:
        if (lines_.error() == 0) return false;
        torm_log_error("read(stdin) rc = %d\n", lines_.error());
        failed_ = true;
        return false;
    }
  }
}

}  // namespace runner
