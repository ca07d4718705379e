/* SPDX-License-Identifier: MIT */
/* Compiled as C11: every public header must be valid C and usable from C. */
#define _POSIX_C_SOURCE 200809L /* fmemopen, for the test itself */
#include <libtorm/config.h>
#include <libtorm/daemonlet.h>
#include <libtorm/ini.h>
#include <libtorm/match.h>
#include <libtorm/misc.h>
#include <libtorm/param.h>
#include <libtorm/sbuf.h>
#include <libtorm/util.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks. A failure does not stop the run, so the later areas still get checked, and
   main turns any nonzero count into exit status 1. */
static int failures;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    failures++;
  }
}

static int count_entries(void* user, const char* section, const char* name, const char* value) {
  (void)section;
  (void)name;
  (void)value;
  ++*(int*)user;
  return 1;
}

int main(void) {
  check(torm_get_error_level() == 2, "util: initial error level");
  torm_log_debug("not written %d\n", 1);

  /* The NULL ends the variable-length list of path parts. The result belongs to the caller, hence
     the free below, which also accepts NULL. */
  char* joined = torm_fullpath("/etc", "torm", NULL);
  check(joined && strcmp(joined, "/etc/torm") == 0, "util: torm_fullpath");
  free(joined);

  /* Twelve bytes hold the longest 32-bit value, "-2147483648" (11 characters), plus the
     terminator. */
  char digits[12];
  itoa10_safe(-45, digits);
  check(strcmp(digits, "-45") == 0, "misc: itoa10_safe");

  sbuf_t s;
  sbuf_init(&s);
  /* The 2 is the number of strings that follow. The expected length is 6 + 3 = 9, without the
     terminator. */
  sbuf_concat(&s, 2, "/proc/", "123");
  check(strcmp(s.buf, "/proc/123") == 0 && s.len == 9, "sbuf: sbuf_concat");
  sbuf_free(&s);

  /* The root starts as NULL, the empty tree, and is passed by address so that adding can replace
     it. */
  torm_params* tree = NULL;
  check(torm_params_add(&tree, "k", "v") == 0, "param: torm_params_add");
  check(sglib_torm_params_len(tree) == 1, "param: sglib_torm_params_len");
  torm_params_free(tree);

  struct torm_config conf;
  torm_config_init(&conf);
  check(conf.mountpoint == NULL && conf.instance_str[0] == '\0', "config: torm_config_init");
  torm_config_free(&conf);

  int entries = 0;
  /* The section line makes no callback of its own, so two assignments give a count of 2. Using
     strlen keeps the terminator out of the stream. */
  char text[] = "[s]\na = 1\nb = 2\n";
  FILE* f = fmemopen(text, strlen(text), "r");
  check(f && ini_parse_file(f, count_entries, &entries) == 0 && entries == 2, "ini: ini_parse_file");
  if (f) fclose(f);

  /* No open descriptor is ever -1, so the read must fail, and the error comes back as a negated
     errno value. */
  int64_t value = 0;
  check(torm_daemonlet_read_int64(-1, &value) == -EBADF, "daemonlet: torm_daemonlet_read_int64");

  regex_t re;
  check(torm_match_regex_init(&re, "^/devices/") == 0, "match: torm_match_regex_init");
  check(torm_match_regex("/devices/pci0000:00", &re) == 1, "match: torm_match_regex");
  regfree(&re);

  if (failures) return 1;
  puts("c_headers: every header compiles as C and each area answers");
  return 0;
}
