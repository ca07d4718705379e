// SPDX-License-Identifier: MIT
// The path text operations over arbitrary names. The input's first two
// NUL-separated words are the root and the path of a join (one word serves
// as both); each is then split into its directory part and last component.
// Results go once into a new buffer and once into a caller buffer of
// exactly the documented size, whose bytes outside the result are checked.
#include <string>

#include "fuzz_support.h"
#include "libtorm/util.h"

namespace {

constexpr unsigned char kFill = 0xAA;

bool untouched(const char* from, const char* to) {
  for (const char* p = from; p < to; p++)
    if (static_cast<unsigned char>(*p) != kFill) return false;
  return true;
}

void check_fullpath(const char* root, const char* path) {
  std::string_view r(root), p(path);
  // The documented working size, and the text the join must give.
  size_t size = r.size() + p.size() + 2;
  std::string expected(r);
  if (!r.empty()) {
    bool root_slash = r.back() == '/';
    bool path_slash = !p.empty() && p.front() == '/';
    if (!root_slash && !path_slash) {
      size++;
      expected += '/';
      expected += p;
    } else if (root_slash && path_slash) {
      expected += p.substr(1);
    } else {
      expected += p;
    }
  } else {
    expected += p;
  }

  char* fresh = torm_fullpath(root, path, nullptr);
  FUZZ_REQUIRE(fresh != nullptr);
  FUZZ_REQUIRE(expected == fresh);
  free(fresh);

  fuzz::Block dest(size, kFill);
  FUZZ_REQUIRE(torm_fullpath(root, path, dest.get()) == dest.get());
  FUZZ_REQUIRE(expected == dest.get());
  // Every byte of the working size is cleared, not only the terminator.
  for (size_t i = expected.size(); i < size; i++) FUZZ_REQUIRE(dest.get()[i] == '\0');
}

void check_dirname(const char* path) {
  std::string_view p(path);
  char* fresh = torm_dirname(path, nullptr);
  FUZZ_REQUIRE(fresh != nullptr);
  std::string_view dir(fresh);
  if (p.empty() || p == "/") {
    FUZZ_REQUIRE(dir == "/");
  } else {
    // A prefix of the path, cut at a slash (or the root slash itself).
    FUZZ_REQUIRE(dir.size() < p.size());
    FUZZ_REQUIRE(p.substr(0, dir.size()) == dir);
    if (!dir.empty() && dir != "/") FUZZ_REQUIRE(p[dir.size()] == '/');
    if (dir.empty()) FUZZ_REQUIRE(p.substr(0, p.size() - 1).find('/') == std::string_view::npos);
  }

  size_t size = p.size() + 1 < 2 ? 2 : p.size() + 1;
  fuzz::Block dest(size, kFill);
  FUZZ_REQUIRE(torm_dirname(path, dest.get()) == dest.get());
  FUZZ_REQUIRE(dir == dest.get());
  // Only the result and its terminator are written.
  FUZZ_REQUIRE(untouched(dest.get() + dir.size() + 1, dest.get() + size));
  free(fresh);
}

void check_basename(const char* path) {
  std::string_view p(path);
  size_t n = torm_basename_len(path);
  FUZZ_REQUIRE(n <= p.size());
  std::string_view base = p.substr(p.size() - n);
  // One component: a slash only as its last character, and a slash (or
  // the start) before it.
  size_t slash = base.find('/');
  FUZZ_REQUIRE(slash == std::string_view::npos || slash + 1 == base.size());
  if (n < p.size()) FUZZ_REQUIRE(p[p.size() - n - 1] == '/');

  char* fresh = torm_basename(path, nullptr);
  FUZZ_REQUIRE(fresh != nullptr);
  FUZZ_REQUIRE(base == fresh);
  free(fresh);

  fuzz::Block dest(n + 1, kFill);
  FUZZ_REQUIRE(torm_basename(path, dest.get()) == dest.get());
  FUZZ_REQUIRE(base == dest.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = fuzz::split_at_nul({data, size});
  fuzz::CText root(words.empty() ? std::string_view() : words[0]);
  fuzz::CText path(words.size() > 1 ? words[1] : words.empty() ? std::string_view() : words[0]);

  check_fullpath(root.get(), path.get());
  check_fullpath(path.get(), root.get());
  for (const char* name : {root.get(), path.get()}) {
    check_dirname(name);
    check_basename(name);
  }
  return 0;
}
