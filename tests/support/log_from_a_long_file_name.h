/* SPDX-License-Identifier: MIT */
// Logs from a file whose name is longer than 16 characters, on a line
// number above 9999: the prefix widths are minimums.
#pragma once
#include <libtorm/util.h>

inline int log_from_a_long_file_name(void) {
#line 12345
  torm_log_error("long %s\n", "name");
  return __LINE__ - 1;
}
