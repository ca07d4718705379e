/* SPDX-License-Identifier: MIT */
// Private helpers shared by the library's areas: the export marker, the
// result helper, RAII holders for what a call takes, the growth of a
// bounded block, and the one primitive that starts child processes (the
// holders of descriptors and the spawn primitive also serve the programs,
// from fd.h and spawn.h). Never installed.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd.h"
#include "result.h"
#include "spawn.h"

// Every exported definition carries this; the version script decides the rest.
#define TORM_EXPORT extern "C" __attribute__((visibility("default")))

// An error line on behalf of `func`: for a step shared by several exported
// functions, so that the line names the one the caller called.
#define torm_log_error_for(func, fmt, ...) \
  TORM_LOG_LINE_(_TORM_ERROR_MESSAGES, "ERROR", LOG_DAEMON | LOG_ERR, func, fmt, ##__VA_ARGS__)

namespace torm {

// fork() without handing buffered stdio output to the new process, which
// would write it a second time.
inline pid_t fork_flushed() {
  fflush(nullptr);
  return fork();
}

// A broken precondition is a programming error: it stops the process in
// every build type (NDEBUG included), with the line glibc's assert prints.
[[noreturn]] __attribute__((cold, noinline)) inline void check_failed(const char* text, const char* file,
                                                                        unsigned line, const char* function) {
  fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, text);
  fflush(stderr);
  abort();
}

inline void check(bool ok, const char* text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                  const char* function = __builtin_FUNCTION()) {
  if (__builtin_expect(!ok, 0)) check_failed(text, file, line, function);
}

// Unique owner of a resource released by `Release`; `release()` hands it on.
template <class T, void (*Release)(T*)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* p) : p_(p) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Owned() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) {
    if (p_) Release(p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
inline void release_heap(T* p) {
  ::free(const_cast<void*>(static_cast<const void*>(p)));
}
inline void release_file(FILE* f) { fclose(f); }
inline void release_dir(DIR* d) { closedir(d); }

// A malloc'd block released with free.
template <class T>
using Heap = Owned<T, release_heap<T>>;
using File = Owned<FILE, release_file>;
using Dir = Owned<DIR, release_dir>;

// The sizes of a heap block that grows towards `limit` bytes (16 or more),
// counted in the unsigned type Size: the text of `len` bytes with its NUL
// lies in a block of `size` bytes, len < size <= limit. Every bound is
// checked by subtracting from what is known to be in range, never by a sum
// or product that might wrap: with a 32-bit size_t, 2 * size + 16 near the
// limit wraps to a few bytes, and the block would shrink under the text. A
// template so that the arithmetic can be checked at every width of size_t,
// not only at the width of the build.
template <class Size>
struct BlockGrowth {
  Size limit;

  // Whether `more` bytes appended to `len` still fit under the limit with
  // the NUL.
  constexpr bool fits(Size len, Size more) const { return len < limit && more < limit - len; }
  // Whether `more` bytes appended to `len` with the NUL reach `size`.
  constexpr bool reaches(Size size, Size len, Size more) const { return len >= size || more >= size - len - 1; }
  // 2 * size + 16, or the limit where that would pass it.
  constexpr Size doubled(Size size) const { return size > (limit - 16) / 2 ? limit : 2 * size + 16; }
  // size + more, or the limit where that would pass it.
  constexpr Size extended(Size size, Size more) const {
    return size > limit || more > limit - size ? limit : size + more;
  }
};

}  // namespace torm
