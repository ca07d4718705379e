/* libtorm: lists of extended regular expressions and first-match search. */
#ifndef LIBTORM_MATCH_H
#define LIBTORM_MATCH_H

#include <regex.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int torm_match_regex_init(regex_t* regex, const char* str);
int torm_match_regex_append(char*** strings, regex_t** regexes, size_t* len, const char* next);
int torm_match_regexes_free(char** regex_strs, regex_t* regexes, size_t len);
int torm_match_regex(const char* path, regex_t* regex);
int torm_match_first_regex(const char* path, regex_t* regexes, size_t num_regexes);

#ifdef __cplusplus
}
#endif

#endif
