// The daemon's configuration record, configuration file and command line.
#include "config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "ini.h"
#include "param.h"
#include "util.h"

// ===== Configuration record =====

// ===== Configuration file =====

// ===== Command line =====

// ===== Text conversions =====

TORM_EXPORT void torm_bin_to_hex(unsigned char num, char* hex) {
  constexpr char digits[] = "0123456789ABCDEF";
  hex[0] = digits[num >> 4];
  hex[1] = digits[num & 0xf];
}
