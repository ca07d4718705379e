/* SPDX-License-Identifier: MIT */
/* Configuration and command line, as the daemon reads them: seed first,
   then the command line, then the file, then the sanity check; the log
   levels are applied by the program itself.
     config -c FILE MOUNTPOINT */
#include <libtorm/config.h>
#include <libtorm/util.h>
#include <stdio.h>

int main(int argc, char** argv) {
  struct torm_config cfg;
  torm_setup_global(); /* before the load, which draws the instance nonce */
  torm_config_init(&cfg);
  if (torm_config_load_from_args(&cfg, argc, argv, NULL, NULL) != 0) {
    torm_config_usage(argv[0]);
    torm_config_free(&cfg);
    return 2;
  }
  int rc = cfg.config_path ? torm_config_load(cfg.config_path, &cfg) : -1;
  if (rc != 0 || torm_config_sanity_check(&cfg) != 0) {
    fprintf(stderr, "%s: the configuration is not usable (%d)\n", argv[0], rc);
    torm_config_free(&cfg);
    return 1;
  }
  torm_set_debug_level(cfg.debug_level); /* loading stores the levels only */
  torm_set_error_level(cfg.error_level);
  printf("mount point %s\nactions %s\nhelpers %s\ninstance %.16s...\n", cfg.mountpoint, cfg.acts_dir,
         cfg.helpers_dir ? cfg.helpers_dir : "(none)", cfg.instance_str);
  torm_config_free(&cfg);
  return 0;
}
