// SPDX-License-Identifier: MIT
// The runner's descriptor chores: /dev/null, non-blocking set-up, and the
// one write loop for a pipe whose reader may be slow, stopped or gone.
#pragma once

#include <string_view>

#include "libtorm/fd.h"

namespace runner {

// /dev/null opened read-only (close-on-exec); an empty holder after
// logging why it could not be opened.
torm::Fd open_null();

// Sets O_NONBLOCK on `fd`'s open file description. Returns 0 or -errno.
int set_nonblocking(int fd);

// Writes all of `text` to the non-blocking `fd`, waiting while the pipe is
// full. False when the reader has gone, the write failed, or the runner is
// to end.
bool write_all(int fd, std::string_view text);

}  // namespace runner
