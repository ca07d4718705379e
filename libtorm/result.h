/* SPDX-License-Identifier: MIT */
// How the project's code turns a failed call into its result: the negated
// errno, and calls repeated while a signal interrupts them. Never installed.
#pragma once

#include <errno.h>

namespace torm {

// The negated errno of the call that just failed. Take it before anything
// else runs: logging may change errno.
inline int neg_errno() { return -errno; }

// Repeats `call` while a signal interrupts it (an interruption is no
// error) and gives its last result.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace torm
