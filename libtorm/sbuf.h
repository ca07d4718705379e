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

void sbuf_init(sbuf_t* s);
void sbuf_addch(sbuf_t* s, char ch);
void sbuf_addstr(sbuf_t* s, const char* data);
void sbuf_concat(sbuf_t* s, int count, ...);
void sbuf_free(sbuf_t* s);

#ifdef __cplusplus
}
#endif

#endif
