// SPDX-License-Identifier: MIT
// Growable, always NUL-terminated string buffer.
#include "sbuf.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

// The record's sizes are ints: a block holds at most INT_MAX bytes, so the
// text stays below that by its NUL.
constexpr size_t kMaxSize = INT_MAX;
constexpr torm::BlockGrowth<size_t> kGrowth{kMaxSize};

// No caller can be told that memory ran out, and writing through a null or
// lost block would corrupt the heap: stop in an orderly way instead.
[[noreturn]] void out_of_memory(size_t size) {
  fprintf(stderr, "sbuf: cannot allocate %zu bytes\n", size);
  abort();
}

// Likewise for a text that the record's ints cannot count. The size is
// summed at 64 bits, where a 32-bit size_t would wrap.
[[noreturn]] void past_limit(unsigned long long size) {
  fprintf(stderr, "sbuf: cannot grow to %llu bytes, past the limit of %zu bytes\n", size, kMaxSize);
  abort();
}

void resize(sbuf_t* s, size_t bufsiz) {
  char* grown = static_cast<char*>(realloc(s->buf, bufsiz));
  if (!grown) out_of_memory(bufsiz);
  s->buf = grown;
  s->bufsiz = static_cast<int>(bufsiz);
}

size_t size_of(int n) { return static_cast<size_t>(n); }

// Resizes the block to `bufsiz` bytes, the growth rule's size already held
// to the limit, when `more` bytes are appended to the text. Where the rule
// would pass the limit but the text still fits, the block grows to the
// limit; a block already there stays as it is.
void grow(sbuf_t* s, size_t more, size_t bufsiz) {
  if (!kGrowth.fits(size_of(s->len), more)) past_limit(static_cast<unsigned long long>(s->len) + more + 1);
  if (bufsiz != size_of(s->bufsiz)) resize(s, bufsiz);
}

}  // namespace

TORM_EXPORT void sbuf_init(sbuf_t* s) {
  s->buf = static_cast<char*>(malloc(1));
  if (!s->buf) out_of_memory(1);
  s->buf[0] = '\0';
  s->bufsiz = 1;
  s->len = 0;
}

TORM_EXPORT void sbuf_addch(sbuf_t* s, char ch) {
  if (s->len + 1 >= s->bufsiz) grow(s, 1, kGrowth.doubled(size_of(s->bufsiz)));
  s->buf[s->len++] = ch;
  s->buf[s->len] = '\0';
}

TORM_EXPORT void sbuf_addstr(sbuf_t* s, const char* data) {
  if (!data) return;
  size_t n = strlen(data);
  // Grows by exactly the appended length; len + 1 <= bufsiz always holds,
  // so that is enough.
  if (kGrowth.reaches(size_of(s->bufsiz), size_of(s->len), n)) grow(s, n, kGrowth.extended(size_of(s->bufsiz), n));
  memcpy(s->buf + s->len, data, n);
  s->len += static_cast<int>(n);
  s->buf[s->len] = '\0';
}

TORM_EXPORT void sbuf_concat(sbuf_t* s, int count, ...) {
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; i++) sbuf_addstr(s, va_arg(ap, const char*));
  va_end(ap);
}

TORM_EXPORT void sbuf_free(sbuf_t* s) {
  if (!s->buf) return;
  free(s->buf);
  s->buf = nullptr;
}
