/* SPDX-License-Identifier: MIT */
/**
 * @file libnemra.h
 * @brief The process-status calls that libtorm's process discovery imports
 *
 * libnemra reads what /proc tells about one process: the path of its executable
 * (nemra_get_binary_path_from_string) and its start time (nemra, then
 * nemra_get_starttime on the record it filled). libtorm's is_running and
 * kill_previous_instances are built on these calls.
 *
 * libtorm.so.1 does not list this library among the ones it needs; a program that loads libtorm
 * links libnemra itself, after libtorm (`pkg-config --libs libtorm` and the CMake target
 * libtorm::torm do that). The library needs nothing but libc.
 *
 * A status record, `struct nemra`, is opaque: its fields are private to the library. A program
 * obtains one with nemra_new, fills it with nemra, reads it with nemra_get_starttime and releases
 * it with nemra_free. No call takes a lock or keeps state between calls: one thread at a time uses
 * a record, and different records may be used by different threads at the same time. No call
 * logs anything.
 */
#ifndef LIBNEMRA_H
#define LIBNEMRA_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEMRA_API __attribute__((visibility("default")))

/* Status of one process; its fields are private to the library. */
struct nemra;

/**
 * @brief Allocates a new, empty status record
 *
 * The record holds no process until nemra fills it: nemra_get_starttime gives 0 for it.
 *
 * @return The record, or null with `errno` set:
 * @retval NULL  The record could not be allocated (`errno` ENOMEM).
 *
 * @par Ownership
 * The caller owns the record and releases it with nemra_free.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see nemra, nemra_free
 */
NEMRA_API struct nemra* nemra_new(void);

/**
 * @brief Fills a status record from the process's `/proc/<pid>/stat`
 *
 * Reads the beginning of `/proc/<pid>/stat` and takes the start time (field 22) from it, counting
 * the fields after the last ')' so that a command name holding blanks or parentheses does not
 * shift them. Only a successful call changes the record.
 *
 * @param[in]  pid     The process, a positive process id.
 * @param[out] record  The record to fill, from nemra_new. Must not be null.
 * @param[in]  flags   Selects nothing yet and must be 0.
 *
 * @return 0, or a negative errno value with `errno` set to the same value, positive, as well:
 * @retval 0        The record describes the process.
 * @retval -ESRCH   The process is gone (its /proc entry does not exist).
 * @retval -EINVAL  `record` is null, `flags` is not 0, `pid` is not positive, or the stat line
 *                  cannot be parsed.
 * @retval -errno   Opening or reading the stat file failed otherwise: its errno, negated.
 *
 * @par Ownership
 * None: the record stays the caller's.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block: one read of a /proc file.
 *
 * @see nemra_get_starttime, nemra_new
 */
NEMRA_API int nemra(pid_t pid, struct nemra* record, int flags);

/**
 * @brief Reads the executable path of a process named by its /proc entry
 *
 * Reads the symbolic link `/proc/<pid_text>/exe`. `bound` is the largest size, terminating NUL
 * included, of a path the call hands over; longer paths are refused rather than cut. When the
 * executable was removed or replaced after the process started, the path is reported without the
 * " (deleted)" the kernel appends, so that an instance started from an upgraded program still
 * names it.
 *
 * @param[out] path      Receives the path, a new heap string. Must not be null; untouched on
 *                       failure.
 * @param[in]  bound     The largest size of the path with its NUL; must not be 0.
 * @param[in]  pid_text  The name of the process's /proc entry: 1 to 19 decimal digits and
 *                       nothing else. Must not be null.
 *
 * @return 0, or a negative errno value with `errno` set to the same value, positive, as well:
 * @retval 0              `*path` holds the path.
 * @retval -EINVAL        `path` or `pid_text` is null, `bound` is 0, or `pid_text` is not 1 to 19
 *                        decimal digits.
 * @retval -ENAMETOOLONG  The path does not fit `bound`.
 * @retval -ENOMEM        The string could not be allocated.
 * @retval -errno         The errno of readlink: -ENOENT when the process is gone, -EACCES for
 *                        another user's process, for example.
 *
 * @par Ownership
 * On 0 the caller owns `*path` and releases it with free.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 */
NEMRA_API int nemra_get_binary_path_from_string(char** path, size_t bound, const char* pid_text);

/**
 * @brief Gives the start time of the process of a status record
 *
 * @param[in] record  A record filled by nemra, or null.
 *
 * @return The start time in clock ticks since boot (an earlier start gives a smaller value); 0
 *         for a record never filled and for a null record.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see nemra
 */
NEMRA_API uint64_t nemra_get_starttime(const struct nemra* record);

/**
 * @brief Releases a status record
 *
 * @param[in] record  A record from nemra_new, or null (nothing is done).
 *
 * @return Nothing.
 *
 * @par Ownership
 * The record is released and may not be used afterwards.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see nemra_new
 */
NEMRA_API void nemra_free(struct nemra* record);

#ifdef __cplusplus
}
#endif

#endif
