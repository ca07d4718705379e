/* SPDX-License-Identifier: MIT */
// Shared by the fuzz targets: a check that turns a broken property into a
// crash libFuzzer records, and exact-size copies of the input so that the
// address sanitizer sees every read past the end.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  fflush(stderr);
  abort();
}

#define FUZZ_REQUIRE(cond) \
  do {                     \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

// A malloc'd NUL-terminated copy of `text`, exactly strlen + 1 bytes.
class CText {
 public:
  explicit CText(std::string_view text) : p_(static_cast<char*>(malloc(text.size() + 1))) {
    if (!p_) abort();
    if (!text.empty()) memcpy(p_, text.data(), text.size());
    p_[text.size()] = '\0';
  }
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;
  ~CText() { free(p_); }
  char* get() const { return p_; }

 private:
  char* p_;
};

// A malloc'd block of exactly `size` bytes (at least one, so that malloc
// of 0 never hands back null), filled with `fill`.
class Block {
 public:
  Block(size_t size, unsigned char fill) : p_(static_cast<char*>(malloc(size ? size : 1))), size_(size) {
    if (!p_) abort();
    memset(p_, fill, size ? size : 1);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { free(p_); }
  char* get() const { return p_; }
  size_t size() const { return size_; }

 private:
  char* p_;
  size_t size_;
};

// A read-only stream over the input bytes, NULs and all, closed with the
// holder.
class MemFile {
 public:
  explicit MemFile(std::span<const uint8_t> data)
      : f_(fmemopen(const_cast<uint8_t*>(data.data()), data.size(), "r")) {
    if (!f_) abort();
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  ~MemFile() { fclose(f_); }
  FILE* get() const { return f_; }
  void rewind() const { ::rewind(f_); }

 private:
  FILE* f_;
};

// The input cut at its NUL bytes: "a\0b" gives "a" and "b", a trailing NUL
// gives a last empty word, and the empty input no word at all.
inline std::vector<std::string_view> split_at_nul(std::span<const uint8_t> data) {
  std::vector<std::string_view> words;
  if (data.empty()) return words;
  const char* text = reinterpret_cast<const char*>(data.data());
  size_t start = 0;
  for (size_t i = 0; i <= data.size(); i++) {
    if (i == data.size() || text[i] == '\0') {
      words.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  return words;
}

}  // namespace fuzz
