/* SPDX-License-Identifier: MIT */
/* libnemra: the process-status calls that libtorm's process discovery
 * imports. It reads what /proc tells about one process: the path of its
 * executable and its start time.
 *
 * libtorm.so.1 does not list this library among the ones it needs; a
 * program that loads libtorm links libnemra itself. */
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

/* A new, empty record, or null with errno set (ENOMEM). */
NEMRA_API struct nemra* nemra_new(void);

/* Fills `record` from /proc/<pid>/stat. `flags` selects nothing yet and
 * must be 0. Returns 0, or a negative errno value with errno set as well
 * (-ESRCH when the process is gone, -EINVAL for a null record, non-zero
 * flags or a stat line that cannot be parsed). */
NEMRA_API int nemra(pid_t pid, struct nemra* record, int flags);

/* Reads the executable path of the process whose /proc entry is named
 * `pid_text` (decimal digits only) from /proc/<pid_text>/exe. `bound` is
 * the largest size, terminating NUL included, of a path it hands over;
 * longer paths are refused rather than cut. When the executable was
 * removed or replaced after the process started, the path is reported
 * without the " (deleted)" the kernel appends.
 * Returns 0 with `*path` set to a heap string the caller releases with
 * free; otherwise a negative errno value (-EINVAL for a bad argument,
 * -ENAMETOOLONG for a path that does not fit `bound`, the errno of
 * readlink, -ENOMEM), with `*path` untouched. */
NEMRA_API int nemra_get_binary_path_from_string(char** path, size_t bound, const char* pid_text);

/* Start time of the process of a record filled by nemra(), in clock ticks
 * since boot: an earlier start gives a smaller value. 0 for a record never
 * filled. */
NEMRA_API uint64_t nemra_get_starttime(const struct nemra* record);

/* Releases a record from nemra_new; null is accepted. */
NEMRA_API void nemra_free(struct nemra* record);

#ifdef __cplusplus
}
#endif

#endif
