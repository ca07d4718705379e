// SPDX-License-Identifier: MIT
// The reply reader over arbitrary reply bytes. The input is the whole
// content of a memory file that the reader reads from its start, so the
// file offset afterwards tells exactly how many bytes it took: it must stop
// right after the newline or at the first byte the line may not hold (or
// at the end of that bad line), and
// the value must be the line's 64-bit two's-complement value.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "fuzz_support.h"
#include "libtorm/daemonlet.h"

namespace {

struct Expected {
  int rc;
  size_t taken;     // bytes consumed
  size_t taken_alt; // also allowed: a bad line discarded up to its newline
  uint64_t value;   // stored unless rc is -EAGAIN
};

// What the reply line means: sign, digits, newline; values wrap.
Expected expected_reply(std::span<const uint8_t> reply) {
  uint64_t value = 0;
  bool negative = false;
  for (size_t i = 0; i < reply.size(); i++) {
    uint8_t c = reply[i];
    uint64_t signed_value = negative ? 0 - value : value;
    if (c == '\n') return {0, i + 1, i + 1, signed_value};
    if (c == '-' && i == 0) {
      negative = true;
    } else if (c < '0' || c > '9') {
      size_t rest = i + 1;
      while (rest < reply.size() && reply[rest] != '\n') rest++;
      return {-EINVAL, i + 1, rest < reply.size() ? rest + 1 : rest, signed_value};
    } else {
      value = value * 10 + (c - '0');
    }
  }
  return {-EAGAIN, reply.size(), reply.size(), 0};
}

int reply_file() {
  static int fd = memfd_create("reply", MFD_CLOEXEC);
  if (fd < 0) abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = reply_file();
  if (ftruncate(fd, 0) != 0) abort();
  if (pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
  if (lseek(fd, 0, SEEK_SET) != 0) abort();

  constexpr int64_t kUnwritten = 0x5A5A5A5A5A5A5A5A;
  int64_t value = kUnwritten;
  int rc = torm_daemonlet_read_int64(fd, &value);
  off_t taken = lseek(fd, 0, SEEK_CUR);

  Expected want = expected_reply({data, size});
  FUZZ_REQUIRE(rc == want.rc);
  FUZZ_REQUIRE(taken == static_cast<off_t>(want.taken) || taken == static_cast<off_t>(want.taken_alt));
  if (rc == -EAGAIN)
    FUZZ_REQUIRE(value == kUnwritten);
  else
    FUZZ_REQUIRE(static_cast<uint64_t>(value) == want.value);
  return 0;
}
