// Shell pipe, backgrounding, process discovery, sysfs ancestry, login
// records and small text helpers.
#include "misc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "sbuf.h"
#include "util.h"

// ===== Shell pipe and backgrounding =====

// ===== Process discovery =====

// ===== Device ancestry in sysfs =====

// ===== Login sessions =====

// ===== Text helpers =====

TORM_EXPORT void itoa10_safe(int val, char* str) {
  bool negative = val < 0;
  // Work on the magnitude; the most negative int's is 2147483648.
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(val) : static_cast<unsigned>(val);
  size_t n = 0;
  do {
    str[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) str[n++] = '-';
  for (size_t i = 0, j = n - 1; i < j; i++, j--) {
    char c = str[i];
    str[i] = str[j];
    str[j] = c;
  }
  str[n] = '\0';
}

TORM_EXPORT char* strncpy_t(char* out, size_t outsz, const char* in, size_t insz) {
  torm::check(outsz > 0, "outsz > 0");
  size_t n = 0;
  while (n < outsz - 1 && n < insz && in[n] != '\0') {
    out[n] = in[n];
    n++;
  }
  out[n] = '\0';
  return out + n;
}
