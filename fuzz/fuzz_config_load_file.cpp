// SPDX-License-Identifier: MIT
// The configuration file over arbitrary bytes, read through a memory
// stream into a fresh record, then read a second time into the filled
// record (values already set, entries of "torm-OS" already present). After
// each load: a failure has released every owned field, a success has made
// the paths absolute. The record is freed after every input, so the leak
// checker sees anything a load kept.
#include "fuzz_support.h"
#include "libtorm/config.h"
#include "libtorm/util.h"

namespace {

void require_released(const torm_config& conf) {
  for (const char* field : {conf.config_path, conf.preseed_path, conf.acls_dir, conf.acts_dir, conf.helpers_dir,
                            conf.pidfile_path, conf.logfile_path, conf.mountpoint})
    FUZZ_REQUIRE(field == nullptr);
  FUZZ_REQUIRE(conf.os_config == nullptr);
}

void require_absolute(const torm_config& conf) {
  for (const char* field : {conf.config_path, conf.preseed_path, conf.acls_dir, conf.acts_dir, conf.helpers_dir,
                            conf.pidfile_path, conf.logfile_path})
    FUZZ_REQUIRE(field == nullptr || field[0] == '/');
}

void require_result(const torm_config& conf, int rc) {
  if (rc == 0) {
    require_absolute(conf);
  } else {
    // A line number, or the failure of completing the paths.
    FUZZ_REQUIRE(rc > 0 || rc == -ENOMEM || rc == -ERANGE);
    require_released(conf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The error lines of a failed load are expected here; keep them out of
  // the way (the handler's own messages still go to standard error).
  _TORM_ERROR_MESSAGES = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemFile file({data, size});
  torm_config conf;
  torm_config_init(&conf);

  int rc = torm_config_load_file(file.get(), &conf);
  require_result(conf, rc);
  FUZZ_REQUIRE(conf.instance_str[0] == '\0');  // only torm_config_load draws a nonce

  file.rewind();
  rc = torm_config_load_file(file.get(), &conf);
  require_result(conf, rc);

  torm_config_free(&conf);
  require_released(conf);
  return 0;
}
