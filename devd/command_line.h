// SPDX-License-Identifier: MIT
// The daemon's command line, read as torm-devd reads it, for torm-devd
// and for the programs that follow it with the same words.
#pragma once

#include <libtorm/config.h>

#include <string>
#include <vector>

namespace devd {

// Reads `argv` into `cfg` with torm_config_load_from_args, the FUSE vector
// (program name first, mount point last) into `*fuse`. What the library
// prints on standard output about a mount point it cannot resolve is kept
// back, so that the caller says it once. Returns 0; -1 for a bad option
// (the caller shows its usage); or 1 with `*why` saying what is wrong with
// the mount point ("no mount point given", "mount point 'X': why").
int read_daemon_words(struct torm_config* cfg, int argc, char** argv, std::vector<char*>* fuse, std::string* why);

}  // namespace devd
