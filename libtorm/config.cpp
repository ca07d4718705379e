// SPDX-License-Identifier: MIT
// The daemon's configuration record, configuration file and command line.
#include "config.h"

#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string_view>

#include "ini.h"
#include "internal.h"
#include "param.h"
#include "util.h"

// ===== Configuration record =====
namespace {

// Releases one owned text of the record and forgets it.
void release_text(char*& field) {
  // free takes null, so unset fields need no test. Forgetting the pointer matters as much:
  // store_text takes a non-null field as already set, and a second release would free the same
  // block twice.
  free(field);
  field = nullptr;
}

}  // namespace

TORM_EXPORT int torm_config_init(struct torm_config* conf) {
  if (!conf) return -EINVAL;
  // Zero bytes are what the rest of the code reads as unset: a null text can be filled by
  // store_text, and a null os_config is the empty tree.
  memset(conf, 0, sizeof *conf);
  return 0;
}

TORM_EXPORT int torm_config_free(struct torm_config* conf) {
  if (!conf) return -EINVAL;
  release_text(conf->acls_dir);
  release_text(conf->acts_dir);
  if (conf->os_config) {
    torm_params_free(conf->os_config);
    // torm_params_add is handed the address of this root, so a stale pointer here would make a
    // later load insert into a freed tree.
    conf->os_config = nullptr;
  }
  release_text(conf->helpers_dir);
  release_text(conf->config_path);
  release_text(conf->mountpoint);
  release_text(conf->preseed_path);
  release_text(conf->logfile_path);
  release_text(conf->pidfile_path);
  return 0;
}

// Every missing item gets its own line, so the operator sees them all at once.
TORM_EXPORT int torm_config_sanity_check(struct torm_config* conf) {
  if (!conf) return -EINVAL;
  // Holds -EINVAL from the first missing item on; the later tests never set it back to 0.
  int rc = 0;
  if (!conf->acls_dir) {
    fprintf(stderr, "[ERROR]: missing acls\n");
    rc = -EINVAL;
  }
  if (!conf->acts_dir) {
    fprintf(stderr, "[ERROR]: missing actions\n");
    rc = -EINVAL;
  }
  if (!conf->mountpoint) {
    fprintf(stderr, "[ERROR]: missing mountpoint\n");
    rc = -EINVAL;
  }
  return rc;
}

// ===== Configuration file =====

namespace {

// Picks the store function in store_config_key. Text and Flag cover several fields and take theirs
// from the table; the other kinds have their fields fixed in the store function.
enum class KeyKind { Text, Permissions, Policy, LogLevel, Flag, Wait };

// A key of the "torm-config" section and the field it fills; only the
// member matching `kind` is used.
struct ConfigKey {
  // A string_view, so that comparing it with the reader's C string compares the characters, case
  // included, and not the addresses.
  std::string_view name;
  KeyKind kind;
  // A pointer to member, not an address, so one constant table serves whatever record the caller
  // passes.
  char* torm_config::*text = nullptr;
  bool torm_config::*flag = nullptr;
};

// A Text row must set `text` and a Flag row must set `flag`, with nullptr holding the place of
// `text`: store_config_key applies the member pointer without testing it.
constexpr ConfigKey kConfigKeys[] = {
    {"acls", KeyKind::Text, &torm_config::acls_dir},
    {"actions", KeyKind::Text, &torm_config::acts_dir},
    {"helpers", KeyKind::Text, &torm_config::helpers_dir},
    {"pidfile", KeyKind::Text, &torm_config::pidfile_path},
    {"logfile", KeyKind::Text, &torm_config::logfile_path},
    {"mountpoint", KeyKind::Text, &torm_config::mountpoint},
    {"preseed", KeyKind::Text, &torm_config::preseed_path},
    {"default_permissions", KeyKind::Permissions},
    {"default_policy", KeyKind::Policy},
    {"loglevel", KeyKind::LogLevel},
    {"coldplug_only", KeyKind::Flag, nullptr, &torm_config::coldplug_only},
    {"hotplug_only", KeyKind::Flag, nullptr, &torm_config::hotplug_only},
    {"netlink", KeyKind::Flag, nullptr, &torm_config::netlink},
    {"restart", KeyKind::Flag, nullptr, &torm_config::restart},
    {"wait", KeyKind::Wait},
};

// One word sets both levels at once: after -v 3, a "loglevel" of "warn" leaves debug_level 0 and
// error_level 2.
struct LogLevelWord {
  const char* word;
  int32_t debug_level;
  int32_t error_level;
};

constexpr LogLevelWord kLogLevelWords[] = {
    {"debug", 2, 2}, {"info", 1, 2},  {"warn", 0, 2},
    {"warning", 0, 2}, {"error", 0, 1}, {"critical", 0, 1},
};

// The 0 is the handler's result for a line in error. Callers return it straight on, which ends the
// reading there.
int invalid_value(const char* name, const char* value) {
  fprintf(stderr, "Invalid value '%s' for '%s'\n", value, name);
  return 0;
}

// The file fills a text only while nothing (the command line or an earlier
// line) has set it. A failed copy leaves the field empty; the entry stands.
int store_text(char*& field, const char* value) {
  if (!field) field = strdup(value);
  return 1;
}

// The number the leading octal digits give is kept even when the rest of
// the value then makes it invalid.
int store_permissions(torm_config* conf, const char* name, const char* value) {
  char* end = nullptr;
  // Base 8 with or without a leading zero: "644" gives 420. For "648" the conversion stops at the
  // 8, so octal 64, which is 52, is stored before the next line refuses the value.
  conf->default_mode = static_cast<mode_t>(strtol(value, &end, 8));
  return *end == '\0' ? 1 : invalid_value(name, value);
}

int store_policy(torm_config* conf, const char* value) {
  // Any word but "allow" gives 1 without a message, so this key never ends the reading.
  conf->default_policy = strcasecmp(value, "allow") == 0 ? 0 : 1;
  return 1;
}

int store_log_level(torm_config* conf, const char* name, const char* value) {
  for (const LogLevelWord& level : kLogLevelWords) {
    if (strcasecmp(value, level.word) != 0) continue;
    conf->debug_level = level.debug_level;
    conf->error_level = level.error_level;
    return 1;
  }
  fprintf(stderr, "Unrecognized value '%s' for '%s'\n", value, name);
  return 0;
}

// "true" and "false" always win, also over the command line; a number is
// read only while the flag is still clear.
int store_flag(bool& flag, const char* name, const char* value) {
  if (strcasecmp(value, "true") == 0) {
    flag = true;
    return 1;
  }
  if (strcasecmp(value, "false") == 0) {
    flag = false;
    return 1;
  }
  // Reached only by values other than the two words. With the flag already set, neither "0" nor a
  // text that is no number changes it or counts as an error.
  if (flag) return 1;
  bool success = false;
  // Only a leading number is needed: "2x" sets the flag, "0x" leaves it clear, and "x" has no
  // digits and is refused.
  uint64_t number = torm_parse_uint64(value, &success);
  if (!success) return invalid_value(name, value);
  flag = number != 0;
  return 1;
}

int store_wait(torm_config* conf, const char* name, const char* value) {
  char* end = nullptr;
  long number = strtol(value, &end, 10);
  // Tested before the store, so unlike store_permissions a bad value leaves the field as it was.
  // An empty value passes, since the conversion then ends at the NUL it started on.
  if (*end != '\0') return invalid_value(name, value);
  conf->wait = static_cast<int32_t>(number);
  return 1;
}

int store_config_key(torm_config* conf, const char* name, const char* value) {
  for (const ConfigKey& key : kConfigKeys) {
    if (key.name != name) continue;
    // Every kind returns from inside the switch, so the code after the loop is reached only when
    // no row has this name. A new kind needs its own case here.
    switch (key.kind) {
      case KeyKind::Text:
        // The member pointer applied to the record gives a reference to the field itself, so
        // store_text changes the record and not a copy of the pointer.
        return store_text(conf->*key.text, value);
      case KeyKind::Permissions:
        return store_permissions(conf, name, value);
      case KeyKind::Policy:
        return store_policy(conf, value);
      case KeyKind::LogLevel:
        return store_log_level(conf, name, value);
      case KeyKind::Flag:
        return store_flag(conf->*key.flag, name, value);
      case KeyKind::Wait:
        return store_wait(conf, name, value);
    }
  }
  return 1;  // keys of later versions are skipped without complaint
}

// The reader's handler: 1 goes on, 0 ends the reading at this line.
int torm_config_ini_parser(void* userdata, const char* section, const char* name, const char* value) {
  // The record that torm_config_load_file passed to ini_parse_file as user data.
  auto* conf = static_cast<torm_config*>(userdata);
  if (strcmp(section, "torm-config") == 0) return store_config_key(conf, name, value);
  // torm_params_add reports success as 0 while the reader expects 1, hence the swap. The root is
  // passed by address because adding the first entry has to change it from null.
  if (strcmp(section, "torm-OS") == 0) return torm_params_add(&conf->os_config, name, value) == 0 ? 1 : 0;
  fprintf(stderr, "Unrecognized field '%s'\n", name);
  return 1;
}

void torm_config_make_instance_nonce(torm_config* conf) {
  unsigned char bytes[32];
  // mrand48 returns a signed value over the 32-bit range; the mask keeps its low eight bits,
  // giving 0 to 255.
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(mrand48() & 0xff);
  // Supplies the terminator: torm_bin_to_hex writes none, and the loop below fills only the first
  // 64 of the 65 bytes.
  memset(conf->instance_str, 0, sizeof conf->instance_str);
  // Byte i takes positions 2i and 2i + 1, so the last one, i = 31, fills 62 and 63 and leaves the
  // NUL at 64.
  for (size_t i = 0; i < sizeof bytes; ++i) torm_bin_to_hex(bytes[i], &conf->instance_str[2 * i]);
}

constexpr size_t kPathSize = 4096;

}  // namespace

TORM_EXPORT int torm_config_fullpaths(struct torm_config* conf) {
  if (!conf) return -EINVAL;
  char cwd[kPathSize + 1] = {};
  // Done before any field is touched, so this failure leaves the record unchanged. Every cause is
  // reported as the same -ERANGE.
  if (!getcwd(cwd, kPathSize)) {
    torm_log_error("Current working directory exceeds %u bytes\n", static_cast<unsigned>(kPathSize));
    return -ERANGE;
  }
  // A new path field of the record must be added here to be made absolute; it also needs its own
  // release in torm_config_free.
  char* torm_config::*const paths[] = {
      &torm_config::config_path,  &torm_config::acls_dir,     &torm_config::acts_dir,
      &torm_config::helpers_dir,  &torm_config::pidfile_path, &torm_config::logfile_path,
      &torm_config::preseed_path,
  };
  for (char* torm_config::*path : paths) {
    // A reference, so that the assignment at the end of the loop replaces the record's pointer.
    char*& field = conf->*path;
    if (!field || field[0] == '/') continue;
    char* full = torm_fullpath(cwd, field, nullptr);
    if (!full) return -ENOMEM;
    // The old text goes only once the new one exists. If the allocation fails, the field still
    // holds a valid block that torm_config_free can release.
    free(field);
    field = full;
  }
  return 0;
}

TORM_EXPORT int torm_config_load_file(FILE* file, struct torm_config* conf) {
  if (!file || !conf) return -EINVAL;
  int rc = ini_parse_file(file, torm_config_ini_parser, conf);
  // Not a test for negative values: a positive result is the number of the line in error and is
  // passed on to the caller as it is.
  if (rc != 0) {
    torm_log_error("ini_parse_file(config) rc = %d\n", rc);
    torm_config_free(conf);
    return rc;
  }
  rc = torm_config_fullpaths(conf);
  if (rc < 0) {
    torm_log_error("torm_config_fullpaths: %s\n", strerror(-rc));
    torm_config_free(conf);
    return rc;
  }
  return 0;
}

TORM_EXPORT int torm_config_load(const char* path, struct torm_config* conf) {
  if (!path || !conf) return -EINVAL;
  torm::File file(fopen(path, "r"));
  // errno is read at once, before another call can overwrite it.
  if (!file) return torm::neg_errno();
  int rc = torm_config_load_file(file.get(), conf);
  file.reset();
  if (rc == 0) torm_config_make_instance_nonce(conf);
  return rc;
}

// ===== Command line =====

namespace {

// A colon marks a letter that takes an argument. Each letter needs a case in apply_option, or it
// falls to the default there and ends the parse.
constexpr char kShortOptions[] = "c:v:l:o:w:fC1HNRp:dskS";

// With a null third member getopt_long returns the fourth, so a long name reaches the same case as
// its letter. The all-zero row ends the table.
constexpr struct option torm_options[] = {
    {"config-file", required_argument, nullptr, 'c'},
    {"verbose-level", required_argument, nullptr, 'v'},
    {"logfile", required_argument, nullptr, 'l'},
    {"pidfile", required_argument, nullptr, 'p'},
    {"wait", required_argument, nullptr, 'w'},
    {"once", no_argument, nullptr, '1'},
    {"hotplug-only", no_argument, nullptr, 'H'},
    {"foreground", no_argument, nullptr, 'f'},
    {"netlink", no_argument, nullptr, 'N'},
    {"restart", no_argument, nullptr, 'R'},
    {"kill", no_argument, nullptr, 'k'},
    {"sync", no_argument, nullptr, 'S'},
    {nullptr, 0, nullptr, 0},
};

// The FUSE vector as it is filled: pointers to the constant words and into
// argv, nothing copied. Without a vector every append is dropped.
class FuseArgs {
 public:
  // Borrows the caller's array and never frees it. The array's size is not known here, so the
  // caller must have made enough room.
  explicit FuseArgs(char** argv) : argv_(argv) {}
  bool present() const { return argv_ != nullptr; }
  int count() const { return count_; }
  void append(const char* arg) {
    // The cast only fits the char** type FUSE takes. Some entries are string constants, which must
    // not be written through.
    if (argv_) argv_[count_++] = const_cast<char*>(arg);
  }

 private:
  char** argv_;
  int count_ = 0;
};

// The whole of `arg` as a decimal integer; an empty text reads as 0.
bool parse_decimal(const char* arg, int32_t* out) {
  char* end = nullptr;
  long number = strtol(arg, &end, 10);
  // "12" passes, while "12x" stops at the x and returns false with *out untouched.
  if (*end != '\0') return false;
  *out = static_cast<int32_t>(number);
  return true;
}

// The opposite rule to store_text: the latest value wins, so "-c a -c b" leaves "b".
void replace_text(char*& field, const char* value) {
  free(field);
  field = strdup(value);
}

// One option into the record and the vector; false ends the parse.
bool apply_option(torm_config* config, int option, FuseArgs& fuse) {
  switch (option) {
    case 'c':
      replace_text(config->config_path, optarg);
      return true;
    case 'l':
      replace_text(config->logfile_path, optarg);
      return true;
    case 'p':
      replace_text(config->pidfile_path, optarg);
      return true;
    case 'v':
    case 'w':
      if (!parse_decimal(optarg, option == 'v' ? &config->debug_level : &config->wait)) {
        // The letter is printed also for a long name: "--wait x" is reported as option -w.
        fprintf(stderr, "Invalid value '%s' for option -%c\n", optarg, option);
        return false;
      }
      return true;
    case '1':
    case 'C':
      config->coldplug_only = true;
      return true;
    case 'H':
      config->hotplug_only = true;
      return true;
    case 'f':
      config->foreground = true;
      // -f is both recorded and handed on, whereas -d, -s and -o go to the FUSE vector alone and
      // leave no trace in the record.
      fuse.append(FUSE_OPT_F);
      return true;
    case 'N':
      config->netlink = true;
      return true;
    case 'R':
      config->restart = true;
      return true;
    case 'k':
      config->kill = true;
      return true;
    case 'S':
      config->sync = true;
      return true;
    case 'd':
      fuse.append(FUSE_OPT_D);
      return true;
    case 's':
      fuse.append(FUSE_OPT_S);
      return true;
    case 'o':
      fuse.append(FUSE_OPT_O);
      fuse.append(optarg);
      return true;
    // getopt_long returns '?' for an unknown option or a missing argument, which lands here.
    default:
      fprintf(stderr, "Unrecognized option -%c\n", option);
      return false;
  }
}

// The vector's last entry is the mount point; when it does not resolve the
// whole vector is listed so the operator sees what FUSE would have got.
int torm_config_get_mountpoint_from_fuse(int fuse_argc, char** fuse_argv, char** ret_mountpoint) {
  *ret_mountpoint = realpath(fuse_argv[fuse_argc - 1], nullptr);
  if (*ret_mountpoint) return 0;
  // Saved before printf, which may change errno. The value is only shown; the caller gets -EINVAL
  // whatever the cause.
  int rc = torm::neg_errno();
  printf("No mountpoint, rc = %d\n", rc);
  for (int i = 0; i < fuse_argc; ++i) printf("argv[%d]: '%s'\n", i, fuse_argv[i]);
  fflush(stdout);
  return -EINVAL;
}

int resolve_mountpoint(const char* arg, char** ret_mountpoint) {
  // Null means that no argument was left after the options; it must not reach realpath or the %s
  // below.
  if (!arg) {
    fprintf(stderr, "Failed to evaluate '%s': %s\n", "", strerror(EINVAL));
    return -EINVAL;
  }
  *ret_mountpoint = realpath(arg, nullptr);
  if (*ret_mountpoint) return 0;
  int rc = torm::neg_errno();
  fprintf(stderr, "Failed to evaluate '%s': %s\n", arg, strerror(-rc));
  return rc;
}

// Used as a format string with the program name as its one argument, so a literal percent sign
// added to this text must be doubled.
constexpr char kUsage[] =
    "Usage: %s [options] mountpoint\n"
    "Options include:\n"
    "\n"
    "   -c, --config-file CONFIG_FILE\n"
    "                  Path to the config file to use.\n"
    "                  \n"
    "   -v, --verbose-level VERBOSITY\n"
    "                  Set the level of verbose output.  Valid values are\n"
    "                  positive integers.  Larger integers lead to more\n"
    "                  debugging information.\n"
    "                  \n"
    "   -l, --log-file LOGFILE_PATH\n"
    "                  Path to which to log information.\n"
    "                  Pass 'syslog' to log to syslog, instead of a logfile.\n"
    "                  \n"
    "   -1, --once\n"
    "                  Exit once all existant devices have been processed.\n"
    "                  \n"
    "   -C, --coldplug-only\n"
    "                  Coldplug only.\n"
    "                  \n"
    "   -H, --hotplug-only\n"
    "                  Hotplug only.\n"
    "                  \n"
    "   -f, --foreground\n"
    "                  Run in the foreground; do not daemonize.\n"
    "                  \n"
    "   -N, --netlink\n"
    "                  Use linux netlink instead of the eventfs filesystem to send\n"
    "                  the events processed by torm back to libudev listeners\n"
    "                  \n"
    "   -R, --restart\n"
    "                  Restart the process\n"
    "   -w, --wait\n"
    "                  Wait for some time before starting the process\n"
    "                  \n"
    "   -k, --kill\n"
    "                  Kill previous instances.\n"
    "                  \n"
    "   -e, --sync\n"
    "                  Parent process--wait for the child to finish \n"
    "                  processing the coldplugged devices before exiting.\n"
    "                  \n"
    "   -p, --pidfile PATH\n"
    "                  Write the PID of the daemon to PATH.\n";

}  // namespace

TORM_EXPORT int torm_config_load_from_args(struct torm_config* config, int argc, char** argv, int* fuse_argc,
                                           char** fuse_argv) {
  if (!config || !argv || (fuse_argv && !fuse_argc)) return -EINVAL;
  FuseArgs fuse(fuse_argv);
  // Takes the place of argv[0] in the vector. It also keeps the count at 1 or more, so the index
  // of the last entry is valid even when nothing else is appended.
  fuse.append(argv[0]);
  // These resets must come before the loop, or they would wipe out the options just read.
  config->kill = false;
  config->sync = false;
  config->netlink = false;
  config->restart = false;
  config->wait = 0;
  int option;
  // The returned letter is enough to identify an option, so the index of the long name is not
  // asked for.
  while ((option = getopt_long(argc, argv, kShortOptions, torm_options, nullptr)) != -1) {
    if (!apply_option(config, option, fuse)) return -1;
  }
  // A mount point stored by an earlier call is replaced, not leaked.
  release_text(config->mountpoint);
  // getopt_long has moved the other arguments behind the options, so optind is the index of the
  // first of them, or argc when there is none.
  if (!fuse.present()) return resolve_mountpoint(optind < argc ? argv[optind] : nullptr, &config->mountpoint);
  // These follow the option words, which makes the mount point the last entry: "torm -f -c x /mnt"
  // gives "torm", "-f", "/mnt", a count of 3, and entry 2 is resolved.
  for (int i = optind; i < argc; ++i) fuse.append(argv[i]);
  *fuse_argc = fuse.count();
  return torm_config_get_mountpoint_from_fuse(fuse.count(), fuse_argv, &config->mountpoint);
}

TORM_EXPORT int torm_config_usage(const char* progname) {
  if (!progname) return -EINVAL;
  fprintf(stderr, kUsage, progname);
  return 0;
}

// ===== Text conversions =====

TORM_EXPORT void torm_bin_to_hex(unsigned char num, char* hex) {
  constexpr char digits[] = "0123456789ABCDEF";
  // 0x3F gives '3' from the shift and 'F' from the mask. Both indexes stay within 0 to 15, as num
  // is an unsigned char of eight bits.
  hex[0] = digits[num >> 4];
  hex[1] = digits[num & 0xf];
}
