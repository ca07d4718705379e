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

int ini_parse_file(FILE* file, ini_handler handler, void* user);
int ini_parse(const char* filename, ini_handler handler, void* user);

#ifdef __cplusplus
}
#endif

#endif
