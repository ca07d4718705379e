/* libtorm: line-oriented INI reader. */
#ifndef LIBTORM_INI_H
#define LIBTORM_INI_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per entry; non-zero goes on, 0 reports an error at the line.
 * The three texts live only for the call. */
typedef int (*ini_handler)(void* user, const char* section, const char* name, const char* value);

/* Reads `file` from its current position, line by line (at most 4095 bytes
 * at a time), calling `handler` for every entry, and leaves it open.
 * Returns 0 when the whole file was read; the number of the first line in
 * error (malformed, or rejected by the handler), counted from 1, where the
 * reading stops; the negated errno of a failed read (a read error is not
 * the end of the file); -EOVERFLOW for a line past INT_MAX lines, whose
 * number an int cannot hold; -EINVAL for a null file or handler. Logs
 * nothing. */
int ini_parse_file(FILE* file, ini_handler handler, void* user);
/* Opens `filename` for reading and reads it as ini_parse_file does, with
 * the same results; -1 when it cannot be opened (errno tells why). */
int ini_parse(const char* filename, ini_handler handler, void* user);

#ifdef __cplusplus
}
#endif

#endif
