// SPDX-License-Identifier: MIT
// The text conversions: torm_keyvalue_next and torm_parse_uint64 over the
// input as a NUL-terminated text, and strncpy_t with sizes taken from the
// input's first four bytes. The source of strncpy_t is exactly `insz` bytes
// without a terminator whenever the input holds that many, so any read past
// its bound is seen by the address sanitizer; the destination is exactly
// `outsz` bytes.
#include <algorithm>
#include <cerrno>
#include <string>

#include "fuzz_support.h"
#include "libtorm/misc.h"
#include "libtorm/util.h"

namespace {

void check_keyvalue(std::string_view text) {
  fuzz::CText entry(text);
  std::string before(entry.get());
  char* key = reinterpret_cast<char*>(1);
  char* value = reinterpret_cast<char*>(2);
  int rc = torm_keyvalue_next(entry.get(), &key, &value);
  size_t eq = before.find('=');
  if (eq == std::string::npos) {
    FUZZ_REQUIRE(rc == -EINVAL);
    FUZZ_REQUIRE(before == entry.get());
    FUZZ_REQUIRE(key == reinterpret_cast<char*>(1) && value == reinterpret_cast<char*>(2));
    return;
  }
  FUZZ_REQUIRE(rc == static_cast<int>(before.size()));
  FUZZ_REQUIRE(key == entry.get());
  FUZZ_REQUIRE(value == entry.get() + eq + 1);
  FUZZ_REQUIRE(std::string_view(key) == std::string_view(before).substr(0, eq));
  FUZZ_REQUIRE(std::string_view(value) == std::string_view(before).substr(eq + 1));
}

void check_parse_uint64(std::string_view text) {
  fuzz::CText number(text);
  bool success = false;
  uint64_t value = torm_parse_uint64(number.get(), &success);
  // The signed conversion decides both results.
  char* end = nullptr;
  long long expected = strtoll(number.get(), &end, 10);
  FUZZ_REQUIRE(success == (end != number.get()));
  FUZZ_REQUIRE(value == static_cast<uint64_t>(expected));
  if (!success) FUZZ_REQUIRE(value == 0);
}

void check_strncpy_t(std::span<const uint8_t> data) {
  if (data.size() < 4) return;
  size_t outsz = 1 + ((data[0] | data[1] << 8) % 600);
  bool unbounded = data[3] & 0x80;
  size_t insz = unbounded ? SIZE_MAX : ((data[2] | (data[3] & 0x7f) << 8) % 600);
  auto rest = data.subspan(4);
  // Exactly `insz` bytes and no terminator when the input holds them;
  // otherwise the whole rest and a terminator.
  bool exact = !unbounded && insz <= rest.size();
  size_t in_len = exact ? insz : rest.size() + 1;
  fuzz::Block in(in_len, 0);
  if (!rest.empty()) memcpy(in.get(), rest.data(), std::min(rest.size(), exact ? insz : rest.size()));

  fuzz::Block out(outsz, 0xAA);
  char* end = strncpy_t(out.get(), outsz, in.get(), insz);

  size_t limit = std::min(outsz - 1, insz);
  size_t copied = strnlen(in.get(), std::min(limit, in_len));
  FUZZ_REQUIRE(end == out.get() + copied);
  FUZZ_REQUIRE(*end == '\0');
  FUZZ_REQUIRE(memcmp(out.get(), in.get(), copied) == 0);
  // Nothing is written after the terminator.
  for (size_t i = copied + 1; i < outsz; i++) FUZZ_REQUIRE(static_cast<unsigned char>(out.get()[i]) == 0xAA);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  check_keyvalue(text);
  check_parse_uint64(text);
  check_strncpy_t({data, size});
  return 0;
}
