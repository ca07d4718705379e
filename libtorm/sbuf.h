/* SPDX-License-Identifier: MIT */
/**
 * @file
 * @brief The string buffer: a growable text on the heap, always NUL-terminated
 *
 * A string is built piece by piece in an sbuf_t: single bytes, whole strings, or a counted list
 * of strings in one call. The record belongs to the caller (usually a local variable); only its
 * text block lives on the heap. The life of a buffer: sbuf_init(), any number of appends, then
 * sbuf_free(); after that only sbuf_init() may be applied to the record again.
 *
 * No operation reports a failure or logs anything. The text stays below 2^31 - 1 bytes (the
 * block holds at most INT_MAX bytes): an append that cannot fit, like an allocation for which
 * memory runs out, writes a line naming the size to standard error and stops the process
 * (abort), before anything is written into the buffer.
 */
#ifndef LIBTORM_SBUF_H
#define LIBTORM_SBUF_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief A growable, always NUL-terminated string buffer
 *
 * The caller reads the text from `buf` and its length from `len` at any time, and never writes
 * the fields itself. While the buffer is in use, 0 <= `len` < `bufsiz` and `buf[len]` is a NUL.
 *
 * @see sbuf_init, sbuf_addstr, sbuf_free
 */
typedef struct sbuf {
  char* buf;   /**< The text, in a heap block: `buf[len]` is a NUL while the buffer is in use, null
                    after sbuf_free(). Every append that grows the block may move it, so a
                    pointer into the text holds only until the next append. */
  int bufsiz;  /**< Size of the heap block in bytes, 1 to INT_MAX. */
  int len;     /**< Bytes appended so far, without the terminating NUL: 0 to `bufsiz` - 1, so
                    at most INT_MAX - 1. Bytes appended as NUL count too. */
} sbuf_t;

/**
 * @brief Makes a record an empty buffer
 *
 * Allocates a one-byte block holding only the NUL and sets `bufsiz` to 1 and `len` to 0.
 * Whatever `*s` held before is overwritten, not released.
 *
 * @param[out] s  The record to set up. Must not be null; its fields may hold garbage.
 *
 * @return Nothing.
 *
 * @par Ownership
 * The caller owns the block through `s->buf` and releases it with sbuf_free(). Calling this on a
 * buffer in use leaks its block: release it first.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * When memory runs out, the call writes "sbuf: cannot allocate %zu bytes" (the size asked for,
 * then a newline) to standard error and aborts (SIGABRT: no exit handlers run). The buffer is
 * never written through a null or lost block.
 *
 * @see sbuf_free
 */
void sbuf_init(sbuf_t* s);

/**
 * @brief Appends one byte
 *
 * When the block has no room left for the byte and the NUL (`len` + 1 >= `bufsiz`), it grows to
 * 2 * `bufsiz` + 16 bytes, or to INT_MAX where that would pass it; from a fresh buffer the sizes
 * run 1, 18, 52, 120, 256 and so on. Then `ch` is stored at `buf[len]`, `len` grows by one and a
 * NUL follows.
 *
 * @param[in,out] s   A buffer in use (set up by sbuf_init()). Must not be null.
 * @param[in]     ch  The byte, any value: a NUL counts in `len`, while the text read as a C
 *                    string ends at it.
 *
 * @return Nothing.
 *
 * @par Ownership
 * The buffer keeps owning its block, which may have moved.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * When memory runs out, the call writes "sbuf: cannot allocate %zu bytes" (the size asked for,
 * then a newline) to standard error and aborts (SIGABRT: no exit handlers run). The buffer is
 * never written through a null or lost block.
 * When the text with its NUL would need more than INT_MAX bytes, that is when the text would
 * reach 2^31 - 1 bytes, the call writes "sbuf: cannot grow to %zu bytes, past the limit of
 * 2147483647 bytes" (then a newline) to standard error and aborts. Nothing is appended before
 * either stop.
 */
void sbuf_addch(sbuf_t* s, char ch);

/**
 * @brief Appends a NUL-terminated string
 *
 * With `n` the length of `data`: when `len` + `n` + 1 >= `bufsiz` (also when the text would fill
 * the block exactly), the block grows by exactly `n` bytes, at most to INT_MAX; there is no
 * doubling, so a buffer built from many short strings is resized on nearly every append. Then
 * the `n` bytes are copied to the end of the text and a NUL follows. The empty string leaves
 * size and content as they are.
 *
 * @param[in,out] s     A buffer in use (set up by sbuf_init()). Must not be null.
 * @param[in]     data  The string to append; it must not point into the buffer's own text.
 *                      Null appends nothing and resizes nothing.
 *
 * @return Nothing.
 *
 * @par Ownership
 * The buffer keeps owning its block, which may have moved; `data` stays the caller's.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * When memory runs out, the call writes "sbuf: cannot allocate %zu bytes" (the size asked for,
 * then a newline) to standard error and aborts (SIGABRT: no exit handlers run). The buffer is
 * never written through a null or lost block.
 * When the text with its NUL would need more than INT_MAX bytes, that is when the text would
 * reach 2^31 - 1 bytes, the call writes "sbuf: cannot grow to %zu bytes, past the limit of
 * 2147483647 bytes" (then a newline) to standard error and aborts. Nothing is appended before
 * either stop.
 *
 * @see sbuf_concat
 */
void sbuf_addstr(sbuf_t* s, const char* data);

/**
 * @brief Appends a counted list of strings
 *
 * Appends the `count` strings given after `count`, in argument order, each exactly as
 * sbuf_addstr() does; so a null argument is skipped. For example
 * `sbuf_concat(&b, 2, "/proc/", "123")` on a fresh buffer gives the text /proc/123 with `len` 9.
 *
 * @param[in,out] s      A buffer in use (set up by sbuf_init()). Must not be null.
 * @param[in]     count  Number of string arguments that follow; it must equal the number
 *                       actually passed. 0, or a negative count, appends nothing.
 * @param[in]     ...    `count` arguments of type const char*, each NUL-terminated or null.
 *
 * @return Nothing.
 *
 * @par Ownership
 * The buffer keeps owning its block, which may have moved; the strings stay the caller's.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * Stops the process as sbuf_addstr() does, when memory runs out or the text would pass the
 * limit.
 *
 * @note A `count` larger than the number of strings passed reads arguments that are not there.
 *
 * @see sbuf_addstr
 */
void sbuf_concat(sbuf_t* s, int count, ...);

/**
 * @brief Releases a buffer's block
 *
 * When `buf` is not null, releases the block and sets `buf` to null; `bufsiz` and `len` keep
 * their last values. A second call does nothing. The record may be set up again with
 * sbuf_init(); no append may follow before that.
 *
 * @param[in,out] s  A buffer set up by sbuf_init(), in use or already released. Must not be null.
 *
 * @return Nothing.
 *
 * @par Ownership
 * The block is released; pointers into the text are no longer valid. The record itself stays
 * the caller's.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see sbuf_init
 */
void sbuf_free(sbuf_t* s);

#ifdef __cplusplus
}
#endif

#endif
