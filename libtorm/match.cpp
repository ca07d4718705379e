// SPDX-License-Identifier: MIT
// Lists of extended regular expressions and first-match search.
#include "match.h"

#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "util.h"

namespace {

// Resizes a heap array to `count` elements, keeping its content; the old
// block stays valid when this fails, also when the size would overflow.
template <class T>
T* grow(T* array, size_t count) {
  return static_cast<T*>(reallocarray(array, count, sizeof(T)));
}

}  // namespace

TORM_EXPORT int torm_match_regex_init(regex_t* regex, const char* str) {
  if (!regex || !str) return -EINVAL;
  if (regcomp(regex, str, REG_EXTENDED | REG_NEWLINE) != 0) return -EINVAL;
  return 0;
}

TORM_EXPORT int torm_match_regex_append(char*** strings, regex_t** regexes, size_t* len,
                                        const char* next) {
  if (!strings || !regexes || !len || !next) return -EINVAL;
  regex_t compiled;
  memset(&compiled, 0, sizeof compiled);
  // Patterns of a list only ever answer yes or no.
  int rc = regcomp(&compiled, next, REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
  if (rc != 0) {
    torm_log_error("regcomp(%s) rc = %d\n", next, rc);
    return -EINVAL;
  }
  // Released on every failure below; the list takes it over at the end.
  torm::Owned<regex_t, regfree> pattern(&compiled);
  size_t n = *len;
  // Each array is handed back as soon as it has grown, so that a later
  // failure still leaves the caller a valid list of n patterns.
  char** grown_strings = grow(*strings, n + 2);
  if (!grown_strings) return -ENOMEM;
  grown_strings[n] = nullptr;
  *strings = grown_strings;
  regex_t* grown_regexes = grow(*regexes, n + 1);
  if (!grown_regexes) return -ENOMEM;
  *regexes = grown_regexes;
  char* copy = strdup(next);
  if (!copy) return -ENOMEM;
  grown_strings[n] = copy;
  grown_strings[n + 1] = nullptr;
  grown_regexes[n] = *pattern.release();
  *len = n + 1;
  return 0;
}

TORM_EXPORT int torm_match_regexes_free(char** regex_strs, regex_t* regexes, size_t len) {
  if (!regex_strs && !regexes) return 0;
  for (size_t i = 0; i < len; i++) {
    if (regex_strs && regex_strs[i]) {
      free(regex_strs[i]);
      regex_strs[i] = nullptr;
    }
    if (regexes) regfree(&regexes[i]);
  }
  free(regex_strs);
  free(regexes);
  return 0;
}

TORM_EXPORT int torm_match_regex(const char* path, regex_t* regex) {
  if (!path || !regex) return -EINVAL;
  int rc = regexec(regex, path, 0, nullptr, 0);
  if (rc == 0) return 1;
  if (rc == REG_NOMATCH) return 0;
  torm_log_error("regexec(%s) rc = %d\n", path, rc);
  return -rc;
}

TORM_EXPORT int torm_match_first_regex(const char* path, regex_t* regexes, size_t num_regexes) {
  if (!path || (!regexes && num_regexes > 0)) return -EINVAL;
  for (size_t i = 0; i < num_regexes; i++) {
    int rc = torm_match_regex(path, &regexes[i]);
    if (rc > 0) return static_cast<int>(i);
    if (rc < 0) {
      torm_log_error("torm_acl_regex_match(%s) rc = %d\n", path, rc);
      return rc;
    }
  }
  return static_cast<int>(num_regexes);
}
