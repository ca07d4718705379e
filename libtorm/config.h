/* SPDX-License-Identifier: MIT */
/**
 * @file
 * @brief The daemon's configuration: its record, its configuration file and its command line.
 *
 * A `struct torm_config` is storage of its caller, filled in this order:
 * - torm_setup_global (util.h) seeds the random generator that the instance nonce is drawn from;
 *   without it every run gets the same nonce;
 * - torm_config_init: every field zero;
 * - torm_config_load_from_args: the daemon's options into the record, the FUSE options into a
 *   separate argument vector, the mount point resolved;
 * - torm_config_load with the configuration file's path (normally `config_path`): the entries
 *   of the INI file, relative paths made absolute, a new instance nonce;
 * - torm_config_sanity_check;
 * - the daemon applies the configured log levels itself (torm_set_debug_level and
 *   torm_set_error_level with `debug_level` and `error_level`): loading stores them, it does
 *   not apply them;
 * - torm_config_free at the end.
 *
 * Precedence between the two sources follows from that order: the command line replaces a
 * text field outright, the file fills a text field only while it is still null, so a value from
 * the command line, or from an earlier line of the file, stays. Numbers and flags from the file
 * overwrite (see torm_config_load for the on/off flags).
 *
 * No call here takes a lock: one thread at a time works on a record (a record that is only read
 * may be shared). The command line parser and the instance nonce use process-wide state
 * (`getopt_long`'s and the 48-bit generator's), so no two parses, and no two loads, run at the
 * same time in different threads.
 */
#ifndef LIBTORM_CONFIG_H
#define LIBTORM_CONFIG_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "param.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @def FUSE_OPT_D
 * @brief The word "-d" that torm_config_load_from_args appends to the FUSE vector for -d. */
/** @def FUSE_OPT_F
 * @brief The word "-f" that torm_config_load_from_args appends to the FUSE vector for -f. */
/** @def FUSE_OPT_O
 * @brief The word "-o" that torm_config_load_from_args appends to the FUSE vector for -o,
 * followed by the option's argument. */
/** @def FUSE_OPT_S
 * @brief The word "-s" that torm_config_load_from_args appends to the FUSE vector for -s. */
/* Words appended to the FUSE argument vector. */
#define FUSE_OPT_D "-d"
#define FUSE_OPT_F "-f"
#define FUSE_OPT_O "-o"
#define FUSE_OPT_S "-s"

/**
 * @brief The record of every setting of the device manager daemon.
 *
 * The record itself is the caller's storage. The fields marked "Owned" point to heap blocks
 * that the record owns: private copies made with malloc when the value was stored. The
 * `os_config` tree, with its keys and values, is owned too. torm_config_free releases them
 * all; everything else is plain data. A caller that stores a text of its own in an owned field
 * stores a block from malloc (strdup), which the record then owns and releases.
 *
 * Every default below is the value after torm_config_init, which zeroes the whole record.
 * Besides the daemon, the library's own daemonlet starter reads `helpers_dir`, `mountpoint`,
 * `logfile_path`, `config_path` and `instance_str`.
 *
 * @see torm_config_init, torm_config_load_from_args, torm_config_load, torm_config_free
 */
struct torm_config {
  char** params;        /**< Reserved for the host daemon. The library never reads or writes it,
                             except that torm_config_init zeroes it; torm_config_free does not
                             release it. Default null. */
  char* config_path;    /**< Owned. Path of the configuration file, from option -c
                             (`--config-file`); the file itself has no key for it. Made absolute
                             against the working directory by a successful load. Default null. */
  char* preseed_path;   /**< Owned. Path from the file's "preseed" key, made absolute by a
                             successful load; the library gives it no further meaning. Default
                             null. */
  char* acls_dir;       /**< Owned. Directory of the access-control list files, from the file's
                             "acls" key, made absolute by a successful load. Required by
                             torm_config_sanity_check. Default null. */
  char* acts_dir;       /**< Owned. Directory of the action files, from the file's "actions" key,
                             made absolute by a successful load. Required by
                             torm_config_sanity_check. Default null. */
  char* helpers_dir;    /**< Owned. Directory of the helper programs, among them the daemonlet
                             runner `daemonlet`, from the file's "helpers" key, made absolute by a
                             successful load. Not checked by torm_config_sanity_check. Default
                             null. */
  int32_t default_policy; /**< 0 when the file's "default_policy" value is "allow" (in any
                               case), 1 for any other text. Default 0 (allow). */
  int32_t debug_level;  /**< Verbosity of info and debug messages, from option -v or the file's
                             "loglevel" key (a "loglevel" line overwrites the value of -v).
                             Stored, not applied: the caller hands it to torm_set_debug_level
                             (above 0 switches info messages on, above 1 debug messages too).
                             Default 0. */
  int32_t error_level;  /**< Level of error and warning messages, from the file's "loglevel" key
                             only. Stored, not applied: the caller hands it to
                             torm_set_error_level (above 0 switches error messages on, above 1
                             warnings too). Default 0. */
  char* pidfile_path;   /**< Owned. Where the daemon writes its PID, from option -p (`--pidfile`)
                             or the file's "pidfile" key; made absolute by a successful load.
                             Default null. */
  char* logfile_path;   /**< Owned. Where the daemon logs, from option -l (`--logfile`) or the
                             file's "logfile" key. Made absolute by a successful load like every
                             relative path, so a bare word such as syslog becomes a path below
                             the working directory. Default null. */
  char* mountpoint;     /**< Owned. Mount point of the daemon's file system. From the command
                             line it is canonical (every symbolic link resolved); the file's
                             "mountpoint" key fills it only while it is null and stores it as
                             written, never resolved nor made absolute. Required by
                             torm_config_sanity_check. Default null. */
  bool coldplug_only;   /**< Process only the devices present at start: options -C, -1
                             (`--once`), the file's "coldplug_only" key. Default false. */
  bool hotplug_only;    /**< Process only newly appearing devices: option -H (`--hotplug-only`),
                             the file's "hotplug_only" key. Default false. */
  bool foreground;      /**< Do not daemonize: option -f (`--foreground`), which also passes "-f"
                             to FUSE. No file key. Default false. */
  bool netlink;         /**< Send processed events to listeners over netlink instead of through
                             the file system: option -N (`--netlink`), the file's "netlink" key.
                             Cleared by torm_config_load_from_args before it parses. Default
                             false. */
  bool restart;         /**< Restart the process: option -R (`--restart`), the file's "restart"
                             key. Cleared by torm_config_load_from_args before it parses.
                             Default false. */
  bool kill;            /**< Kill previous instances first: option -k (`--kill`). No file key.
                             Cleared by torm_config_load_from_args before it parses. Default
                             false. */
  int32_t wait;         /**< How long to wait before starting, from option -w (`--wait`) or the
                             file's "wait" key, a decimal integer that may be negative; the
                             library only stores it and gives it no unit. Set to 0 by
                             torm_config_load_from_args before it parses. Default 0. */
  bool sync;            /**< The parent waits for the child to finish the devices present at
                             start before it exits: option -S (`--sync`; the usage text's -e is
                             rejected). No file key. Cleared by torm_config_load_from_args before
                             it parses. Default false. */
  torm_params* os_config; /**< Owned tree of every entry of the file's "torm-OS" section, keyed
                               by name (each name once, with the value it was first given),
                               looked up with sglib_torm_params_find_member. Null is the empty
                               tree, the default. Released by torm_config_free with
                               torm_params_free. */
  mode_t default_mode;  /**< Default permission bits, from the file's "default_permissions" key,
                             written in octal (0644 gives 420). Default 0. */
  char instance_str[65];  /**< The instance nonce that names this run: 64 upper-case hexadecimal
                               digits and a NUL, written by every successful torm_config_load
                               and handed to every daemonlet. It is the same in every run unless
                               torm_setup_global seeded the generator first. Default the empty
                               text; torm_config_free keeps it. */
  uint64_t OS_quirks;     /**< Reserved for the host daemon. The library never reads or writes
                               it, except that torm_config_init zeroes it. Default 0. */
};

/**
 * @brief Sets every field of a configuration record to its default.
 *
 * Sets every byte of `*conf` to zero: every text and `os_config` null, every number and flag 0,
 * `instance_str` empty. It allocates nothing and frees nothing, so calling it on a record that
 * still owns memory leaks that memory (call torm_config_free first).
 *
 * @param[out] conf  The record to initialise. Must not be null.
 *
 * @return 0, or -EINVAL:
 * @retval 0        The record holds the defaults.
 * @retval -EINVAL  `conf` is null (nothing logged).
 *
 * @par Ownership
 * None: the record owns nothing afterwards.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_config_free
 */
int torm_config_init(struct torm_config* conf);

/**
 * @brief Releases everything a configuration record owns.
 *
 * Frees, in this order and skipping those that are null, `acls_dir`, `acts_dir`, the
 * `os_config` tree (torm_params_free), `helpers_dir`, `config_path`, `mountpoint`,
 * `preseed_path`, `logfile_path` and `pidfile_path`, setting each to null. Numbers, flags,
 * `default_mode`, `instance_str`, `params` and `OS_quirks` keep their values. A second call
 * frees nothing. The record's own storage stays the caller's; it can be filled again (by
 * torm_config_load_from_args or torm_config_load) or reset with torm_config_init.
 *
 * @param[in,out] conf  The record to release, initialised with torm_config_init. Must not be
 *                      null.
 *
 * @return 0, or -EINVAL:
 * @retval 0        The owned fields are released and null.
 * @retval -EINVAL  `conf` is null (nothing logged).
 *
 * @par Ownership
 * The record owns nothing afterwards. Pointers read from its owned fields before the call,
 * and nodes of its `os_config` tree, are no longer valid.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_config_init
 */
int torm_config_free(struct torm_config* conf);

/**
 * @brief Checks that the settings without which the daemon cannot run are present.
 *
 * Tests, each on its own and in this order, that `acls_dir`, `acts_dir` and `mountpoint` are
 * set (not null), and for each one that is missing writes its line directly to standard error:
 * "[ERROR]: missing acls", "[ERROR]: missing actions", "[ERROR]: missing mountpoint". A
 * record that misses all three gets all three lines. `helpers_dir` and the other fields are not
 * tested; nothing in the record changes.
 *
 * @param[in] conf  The record to check. Must not be null.
 *
 * @return 0 when all three are set; otherwise -EINVAL:
 * @retval 0        `acls_dir`, `acts_dir` and `mountpoint` are all set; nothing is written.
 * @retval -EINVAL  One or more of them is null (its lines are on standard error), or `conf` is
 *                  null (no line written).
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing goes through the library's logging: the lines above are written straight to
 * standard error, whatever the log switches say.
 *
 * @par Blocking
 * Only on its writes to standard error.
 */
int torm_config_sanity_check(struct torm_config* conf);

/**
 * @brief Reads the configuration file at a path into a record and draws a new instance nonce.
 *
 * Opens `path` for reading, reads it with torm_config_load_file (which also makes the relative
 * paths absolute), closes it, and only when the whole load succeeded draws a new instance nonce
 * into `instance_str`: 32 draws of the process's 48-bit generator (mrand48), the low byte of
 * each written as two upper-case hexadecimal digits, 64 digits and a NUL.
 *
 * The file is an INI file, in the syntax of the reader in ini.h. Section and key names are
 * compared exactly (case matters):
 * - section "torm-config": the keys "acls", "actions", "helpers", "pidfile", "logfile",
 *   "mountpoint" and "preseed" fill their text field with a copy of the value, but only while it
 *   is null (a failed copy leaves it null and the entry still stands); "default_permissions"
 *   (octal, the whole value), "default_policy", "loglevel" ("debug" 2/2, "info" 1/2, "warn" or
 *   "warning" 0/2, "error" or "critical" 0/1 as `debug_level`/`error_level`, in any case) and
 *   "wait" (decimal, the whole value) overwrite their fields; the flags "coldplug_only",
 *   "hotplug_only", "netlink" and "restart" are set by "true" and cleared by "false" (in any case)
 *   even when the command line set them; another value is ignored while the flag is set, and
 *   while it is clear it is read as a leading decimal number (what follows is ignored) that sets
 *   the flag unless it is 0; any other key is skipped silently;
 * - section "torm-OS": every entry goes into the `os_config` tree; a name given twice is an error
 *   at its second line;
 * - any other section, and entries before the first section line: each entry writes
 *   "Unrecognized field '%s'" with its name to standard error and the reading goes on.
 *
 * An invalid value writes "Invalid value '%s' for '%s'" with the value and then the key
 * (for "default_permissions", the flags and "wait"), or "Unrecognized value '%s' for '%s'"
 * (for "loglevel"), to standard error, and makes its line an error that ends the reading. An
 * invalid "default_permissions" still stores what its leading octal digits give; an invalid
 * "wait" stores nothing. An empty value of "wait" or "default_permissions" stores 0.
 *
 * @param[in]     path  Path of the configuration file, opened for reading. Must not be null.
 * @param[in,out] conf  A record initialised with torm_config_init, normally already filled by
 *                      torm_config_load_from_args. Must not be null.
 *
 * @return 0 when the whole file was read and its paths completed; a positive line number for an
 *         error in the file; otherwise a negative errno value:
 * @retval 0           Loaded; `instance_str` holds a new nonce.
 * @retval >0          The number, counted from 1, of the first line in error: a malformed line,
 *                     an invalid value, a repeated "torm-OS" name, or a "torm-OS" entry that
 *                     could not be stored for lack of memory. The lines after it are not read.
 * @retval -EINVAL     `path` or `conf` is null (nothing logged, record unchanged).
 * @retval -errno      The file cannot be opened: the negated errno of the open (nothing logged,
 *                     record unchanged). Or reading it failed: the negated errno of the failed
 *                     read, for instance -EISDIR when `path` names a directory (logged, the
 *                     record's owned fields released).
 * @retval -EOVERFLOW  The file has more than INT_MAX lines, whose numbers an int cannot hold.
 * @retval -ERANGE     The working directory cannot be read, see torm_config_fullpaths.
 * @retval -ENOMEM     A completed path could not be allocated.
 *
 * @par Ownership
 * The record owns every text it stored and the `os_config` tree; torm_config_free releases
 * them. Every failure after the file was opened releases the record's owned fields with
 * torm_config_free, those set from the command line (`config_path`, `logfile_path`,
 * `pidfile_path`, `mountpoint`) included; numbers and flags set by the lines read before the
 * failure stay. No nonce is drawn unless the load succeeded; `instance_str` keeps its earlier
 * contents. The file is closed on every path.
 *
 * @par Logging
 * The entries' messages above go straight to standard error. A failed reading (a line in error,
 * a failed read, -EOVERFLOW) is logged at error level as "ini_parse_file(config) rc = %d" with
 * the result; a failure to complete the paths as "torm_config_fullpaths: %s" with the text of the
 * error, after "Current working directory exceeds 4096 bytes" for -ERANGE. Nothing is logged when
 * the file cannot be opened.
 *
 * @par Blocking
 * Opening and reading the file can block without a time limit where the path does (a FIFO
 * without a writer, a slow or hung file system).
 *
 * @note The nonce comes from the process's shared 48-bit generator: it is the same in every run
 *       unless torm_setup_global seeded the generator first, other calls of drand48, lrand48
 *       or mrand48 in the process move it along, and loads running at the same time in several
 *       threads can draw the same nonce.
 * @note The configured `debug_level` and `error_level` are stored, not applied: the caller hands
 *       them to torm_set_debug_level and torm_set_error_level.
 * @note A successful load makes every relative path absolute, `logfile_path` too: a bare word
 *       such as syslog given with -l becomes a path below the working directory.
 * @note Loading the same record twice works, but its "torm-OS" entries are already present, so a
 *       file with such a section then fails at its first repeated name.
 *
 * @see torm_config_load_file, torm_config_fullpaths, torm_setup_global, ini_parse_file
 */
int torm_config_load(const char* path, struct torm_config* conf);

/**
 * @brief Reads an open configuration file into a record and makes its relative paths absolute.
 *
 * Reads `file` from its current position with ini_parse_file and the configuration handler (the
 * keys, sections and messages of torm_config_load), then completes the paths with
 * torm_config_fullpaths. It draws no nonce and does not close the stream; the stream's position
 * is left after the last line read.
 *
 * @param[in]     file  An open stream to read from. Must not be null.
 * @param[in,out] conf  A record initialised with torm_config_init. Must not be null.
 *
 * @return 0 when the whole file was read and its paths completed; a positive line number for an
 *         error in the file; otherwise a negative errno value:
 * @retval 0           Loaded.
 * @retval >0          The number, counted from 1, of the first line in error (as for
 *                     torm_config_load).
 * @retval -EINVAL     `file` or `conf` is null (nothing logged, record unchanged).
 * @retval -errno      Reading the stream failed: the negated errno of the failed read.
 * @retval -EOVERFLOW  The stream has more than INT_MAX lines.
 * @retval -ERANGE     The working directory cannot be read, see torm_config_fullpaths.
 * @retval -ENOMEM     A completed path could not be allocated.
 *
 * @par Ownership
 * As torm_config_load: the record owns what it stored, and every failure but a null argument
 * releases the record's owned fields with torm_config_free. The stream stays the caller's.
 *
 * @par Logging
 * As torm_config_load: the entries' messages on standard error, "ini_parse_file(config) rc = %d"
 * or "torm_config_fullpaths: %s" at error level.
 *
 * @par Blocking
 * Reading blocks without a time limit while the stream has no data (a pipe, a terminal). The
 * stream is locked for the whole reading: other threads using it wait until it ends.
 *
 * @see torm_config_load
 */
int torm_config_load_file(FILE* file, struct torm_config* conf);

/**
 * @brief Makes the record's relative paths absolute against the working directory.
 *
 * Reads the working directory, then for each of `config_path`, `acls_dir`, `acts_dir`,
 * `helpers_dir`, `pidfile_path`, `logfile_path` and `preseed_path`, in this order, that is set
 * and does not begin with "/" (an empty text counts as relative), replaces it with the working
 * directory and the text joined by one "/" (torm_fullpath), freeing the old text. `mountpoint`
 * is left as it is.
 *
 * @param[in,out] conf  The record. Must not be null.
 *
 * @return 0, or a negative errno value:
 * @retval 0        Every set path of the list is absolute.
 * @retval -EINVAL  `conf` is null (nothing logged).
 * @retval -ERANGE  The working directory cannot be read, for whatever reason (its path needs
 *                  more than 4096 bytes with its NUL, or it was removed); nothing changed.
 * @retval -ENOMEM  A joined path could not be allocated (nothing logged): the fields before it
 *                  are already replaced, it and the later ones are as they were.
 *
 * @par Ownership
 * The record owns the new texts (from malloc) and releases them with torm_config_free; the old
 * texts are freed, so pointers read from those fields before the call are no longer valid.
 *
 * @par Logging
 * -ERANGE is logged at error level as "Current working directory exceeds 4096 bytes".
 *
 * @par Blocking
 * Does not block.
 */
int torm_config_fullpaths(struct torm_config* conf);

/**
 * @brief Sorts the daemon's command line into the record, a FUSE argument vector and the mount
 *        point.
 *
 * In this order:
 * - With a FUSE vector, stores `argv[0]` (the program name) as its first entry.
 * - Clears `kill`, `sync`, `netlink` and `restart` and sets `wait` to 0; the other fields keep
 *   their values (`coldplug_only`, `hotplug_only` and `foreground` are not cleared).
 * - Parses the options with `getopt_long`, option string "c:v:l:o:w:fC1HNRp:dskS", applying
 *   each as it comes:
 *   - -c / `--config-file`, -l / `--logfile`, -p / `--pidfile`: a copy of the argument replaces
 *     `config_path`, `logfile_path`, `pidfile_path` (the earlier text is freed; a failed copy
 *     leaves the field null, unreported);
 *   - -v / `--verbose-level`, -w / `--wait`: the argument, which must be wholly a decimal integer
 *     (an empty one reads as 0), into `debug_level`, `wait`;
 *   - -1 / `--once` and -C set `coldplug_only`; -H / `--hotplug-only`, -N / `--netlink`,
 *     -R / `--restart`, -k / `--kill`, -S / `--sync` set their flags;
 *   - -f / `--foreground` sets `foreground` and appends FUSE_OPT_F to the FUSE vector; -d and -s
 *     append FUSE_OPT_D and FUSE_OPT_S; -o appends FUSE_OPT_O and its argument. Without a FUSE
 *     vector -d, -s and -o are accepted and skipped.
 *
 *   `getopt_long` moves the non-option arguments behind the options in `argv`, accepts an
 *   unambiguous prefix of a long name, takes a required argument attached or from the next
 *   word, and stops at "--". The parse stops at the first bad option and returns -1 at once.
 * - Releases an earlier `mountpoint`.
 * - With a FUSE vector: appends every argument left after the options, stores the count in
 *   `*fuse_argc`, and resolves the vector's last entry (whatever it is) to its canonical path
 *   (realpath) in `mountpoint`. Without one: resolves the first argument left after the
 *   options to its canonical path in `mountpoint`.
 *
 * Nothing is copied into the FUSE vector: its entries point at the FUSE_OPT_ constants or into
 * `argv`, and no terminating null entry is written. Only the mount point's resolution touches
 * the file system; the option values are stored as given.
 *
 * @param[in,out] config     The record, initialised with torm_config_init. Must not be null.
 * @param[in]     argc       Number of entries in `argv`, at least 1 (the program name).
 * @param[in,out] argv       The command line: `argc` entries, the program name first. Must not be
 *                           null. Reordered in place by `getopt_long`. The FUSE vector's entries
 *                           point into it, so it must outlive their use.
 * @param[out]    fuse_argc  Receives the FUSE vector's count, written only when the parse
 *                           succeeded. May be null only when `fuse_argv` is null.
 * @param[out]    fuse_argv  The FUSE vector, filled from index 0, or null for none. The caller
 *                           provides room for one entry for the program name, one per -f, -d and
 *                           -s, two per -o and one per argument left after the options; the call
 *                           does not check it.
 *
 * @return 0 when the options were read and the mount point resolved; otherwise -1 or a negative
 *         errno value:
 * @retval 0        Parsed; `mountpoint` is the canonical mount point.
 * @retval -1       A bad option: not in the table, a required argument missing, or a -v or -w
 *                  argument that is not wholly a decimal integer. The options before it are
 *                  applied; `*fuse_argc` and `mountpoint` are untouched.
 * @retval -EINVAL  `config` or `argv` is null, or `fuse_argv` is given without `fuse_argc`
 *                  (nothing changed, nothing written). Also, with a FUSE vector, when its last
 *                  entry cannot be resolved (`*fuse_argc` set, `mountpoint` null); and without
 *                  one, when no argument is left after the options (`mountpoint` null).
 * @retval -errno   Without a FUSE vector, the negated errno of resolving the mount point, e.g.
 *                  -ENOENT when it does not exist (`mountpoint` null).
 *
 * @par Ownership
 * The record owns `mountpoint` and the copied texts (torm_config_free releases them). The FUSE
 * vector is the caller's; its entries are not owned by anyone here and must not be freed.
 *
 * @par Logging
 * Nothing goes through the library's logging; the messages, a line each, go straight to the
 * streams:
 * - `getopt_long`'s own diagnostic for a bad option on standard error (unless the caller cleared
 *   `opterr`), followed by "Unrecognized option -%c" with the character `getopt_long` returned
 *   ("?" for an unknown option or a missing argument);
 * - "Invalid value '%s' for option -%c" on standard error for a bad -v or -w argument;
 * - with a FUSE vector, an unresolvable mount point: "No mountpoint, rc = %d" with the negated
 *   errno, then "argv[%d]: '%s'" for every vector entry, on standard output (flushed);
 * - without one: "Failed to evaluate '%s': %s" with the argument (empty when there is none)
 *   and the text of the error, on standard error.
 *
 * @par Blocking
 * Resolving the mount point can block on a hung file system; nothing else blocks.
 *
 * @note The parse continues from the process-wide `optind` as it stands: a second call (or a
 *       call after another `getopt` parse) must first set `optind` to 0, which makes glibc's
 *       parser start afresh. The parser's state is process-wide, so no other thread may parse
 *       options or use `argv` meanwhile.
 * @note The usage text printed by torm_config_usage names `--log-file`, `--coldplug-only` and -e,
 *       which this parser rejects; it reads `--logfile` and -S / `--sync`, and -C has no long name.
 *
 * @see torm_config_usage, torm_config_load
 */
int torm_config_load_from_args(struct torm_config* config, int argc, char** argv, int* fuse_argc,
                               char** fuse_argv);

/**
 * @brief Writes the daemon's usage text to standard error.
 *
 * Writes the fixed usage text, whose first line is "Usage: %s [options] mountpoint" with
 * `progname`, followed by the list of options, to standard error. The text is printed as it
 * stands: it names `--log-file`, `--coldplug-only` and -e, which torm_config_load_from_args does not
 * accept (it reads `--logfile` and -S / `--sync`).
 *
 * @param[in] progname  The program name shown in the first line. Must not be null.
 *
 * @return 0, or -EINVAL:
 * @retval 0        The text was written.
 * @retval -EINVAL  `progname` is null (nothing written).
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing goes through the library's logging: the text goes straight to standard error.
 *
 * @par Blocking
 * Only on its write to standard error.
 *
 * @note It does not end the process; the caller exits if it wants to.
 */
int torm_config_usage(const char* progname);

/**
 * @brief Writes one byte as two upper-case hexadecimal digits.
 *
 * Writes `hex[0]`, the digit of the high half of `num`, and `hex[1]`, the digit of the low half,
 * each '0' to '9' or 'A' to 'F'. No NUL is written: the caller terminates the text itself, and
 * the byte after the two digits is not touched.
 *
 * @param[in]  num  The byte to write.
 * @param[out] hex  At least two writable bytes. Must not be null (it is not checked).
 *
 * @return Nothing.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 */
void torm_bin_to_hex(unsigned char num, char* hex);

#ifdef __cplusplus
}
#endif

#endif
