/* libtorm: growable, always NUL-terminated string buffer. */
#ifndef LIBTORM_SBUF_H
#define LIBTORM_SBUF_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sbuf {
  char* buf;   /* the text; buf[len] is NUL while in use, null after sbuf_free */
  int bufsiz;  /* size of the heap block */
  int len;     /* bytes appended, without the NUL */
} sbuf_t;

/* No operation reports a failure. The text stays below 2^31 - 1 bytes (the
 * block at most INT_MAX bytes): an append that cannot fit, like one for
 * which memory runs out, writes a line naming the size to standard error
 * and stops the process (abort), leaving nothing half written. */

/* A one-byte block holding only the NUL; whatever *s held is overwritten. */
void sbuf_init(sbuf_t* s);
/* Appends one byte; a full block grows to 2 * bufsiz + 16 bytes, or to
 * INT_MAX where that would pass it. */
void sbuf_addch(sbuf_t* s, char ch);
/* Appends the string; null appends nothing. When len + n + 1 >= bufsiz the
 * block grows by exactly its length n (at most to INT_MAX). */
void sbuf_addstr(sbuf_t* s, const char* data);
/* Appends `count` strings given after it, each as sbuf_addstr does. */
void sbuf_concat(sbuf_t* s, int count, ...);
/* Releases the block and sets buf to null; again, it does nothing. */
void sbuf_free(sbuf_t* s);

#ifdef __cplusplus
}
#endif

#endif
