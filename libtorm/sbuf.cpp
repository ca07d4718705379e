// Growable, always NUL-terminated string buffer.
#include "sbuf.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

// No caller can be told that memory ran out, and writing through a null or
// lost block would corrupt the heap: stop in an orderly way instead.
[[noreturn]] void out_of_memory(size_t size) {
  fprintf(stderr, "sbuf: cannot allocate %zu bytes\n", size);
  abort();
}

void resize(sbuf_t* s, int bufsiz) {
  char* grown = static_cast<char*>(realloc(s->buf, static_cast<size_t>(bufsiz)));
  if (!grown) out_of_memory(static_cast<size_t>(bufsiz));
  s->buf = grown;
  s->bufsiz = bufsiz;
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
  if (s->len + 1 >= s->bufsiz) resize(s, 2 * s->bufsiz + 16);
  s->buf[s->len++] = ch;
  s->buf[s->len] = '\0';
}

TORM_EXPORT void sbuf_addstr(sbuf_t* s, const char* data) {
  if (!data) return;
  int n = static_cast<int>(strlen(data));
  // Grows by exactly the appended length; len + 1 <= bufsiz always holds,
  // so that is enough.
  if (s->len + n + 1 >= s->bufsiz) resize(s, s->bufsiz + n);
  memcpy(s->buf + s->len, data, static_cast<size_t>(n));
  s->len += n;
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
