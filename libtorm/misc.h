/* SPDX-License-Identifier: MIT */
/**
 * @file
 * @brief Miscellany: shell pipe, backgrounding, older instances, sysfs ancestry, login
 *        records and two text helpers
 *
 * General helpers with plain names, apart from the library's `torm_` calls:
 * - epopen() starts a shell command and hands back a stream carrying its standard error;
 *   send_to_background() detaches the calling program by forking twice.
 * - is_running() and kill_previous_instances() scan /proc for older running instances of a
 *   program. The executable path and start time of a process come from the process-status calls
 *   of libnemra, which libtorm.so.1 does not name as a dependency: the program that loads libtorm
 *   links libnemra itself (`pkg-config libtorm` adds it).
 * - sysfs_get_parent_device() and sysfs_get_parent_with_subsystem() walk a device's ancestry in
 *   sysfs by path text alone: a directory is a device when it holds a file named uevent, and its
 *   subsystem is the last component of the target of its symbolic link subsystem.
 * - get_user_sessions() counts the login records of the utmp database.
 * - itoa10_safe() and strncpy_t() are bounded text helpers that log nothing and keep no state.
 */
#ifndef LIBTORM_MISC_H
#define LIBTORM_MISC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shell pipe and backgrounding ---- */

/**
 * @brief Starts a shell command and returns a stream on which its standard error arrives
 *
 * Creates a pipe and starts `/bin/sh -c cmd` in a child process whose standard error is the
 * pipe's write end, then opens a stdio stream with mode "r" on the read end. The child inherits
 * the caller's environment, its working directory, its standard input and standard output, and
 * every descriptor of the caller that is not close-on-exec; of the pipe it holds only its
 * standard error. The call does not wait for the command.
 *
 * Everything the command writes to its standard error arrives on the stream; the stream reaches
 * end of file once the command, and every process that inherited its standard error, has closed
 * it or ended. What the command writes to standard output goes to the caller's own standard
 * output.
 *
 * When /bin/sh cannot be executed (missing, not executable, arguments too long), the stream
 * delivers the line "error invoking /bin/sh: %s" (the text of the error, then a newline) and
 * `*pid` names a process that ends at once with exit status 1, so the caller reads and reaps
 * exactly as for a shell that failed by itself. That process runs none of the caller's exit
 * handlers and writes none of its buffered output.
 *
 * @param[in]  cmd  Shell command line, NUL-terminated, passed to the shell as one argument.
 *                  Must not be null.
 * @param[out] pid  Receives the child's process id on success, and also when only the stream
 *                  could not be opened; -1 on every other failure. Must not be null.
 *
 * @return The stream on success; otherwise null with `errno` set:
 * @retval NULL  The call failed; `errno` tells why:
 *               - EINVAL: `cmd` or `pid` is null (`*pid` is set to -1 when `pid` is not null).
 *               - the `errno` of creating the pipe or starting the child (such as EMFILE,
 *                 EAGAIN or ENOMEM): `*pid` is -1, no descriptor is left open and no child
 *                 exists.
 *               - the `errno` of opening the stream (such as ENOMEM): the pipe is closed, but
 *                 the child has been started and `*pid` holds its process id.
 *
 * @par Ownership
 * On success the caller owns both the stream and the child: it reads the stream, closes it with
 * fclose and reaps `*pid` with waitpid. The library keeps nothing and has no closing call of its
 * own. The stream's descriptor is close-on-exec, so programs the caller starts later do not
 * inherit it. When only the stream could not be opened, the caller still reaps `*pid`.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block and does not wait for the command. Reads from the stream block, without a time
 * limit, until the command writes to its standard error or the stream reaches end of file.
 *
 * @note Read the stream to its end before waiting for the child: a command that writes more than
 *       the pipe holds stops until someone reads, so waiting first can hang both. A child that is
 *       never reaped stays behind as a zombie. Closing the stream early makes the command's later
 *       writes to standard error fail (SIGPIPE or EPIPE).
 *
 * @see torm_subprocess
 */
FILE* epopen(const char* cmd, pid_t* pid);

/**
 * @brief Detaches the calling program into a new background process by forking twice
 *
 * In this order: flushes every stdio stream and forks; the calling process ends with exit
 * status 0. The child starts a new session (setsid), flushes and forks again, and ends with exit
 * status 0. The grandchild sets its file-creation mask to 0, changes its working directory to
 * "/tmp" and returns to the caller.
 *
 * The call thus returns only in the new background process: it has another process id than the
 * caller, is not a session leader and has no controlling terminal, has a file-creation mask of 0
 * and works in "/tmp". Only the calling thread goes on in it. Standard input, output and error
 * and every other descriptor are left as they are.
 *
 * @return Nothing. The call returns only in the new background process.
 *
 * @par Ownership
 * None. The background process keeps every descriptor, stream and heap block the caller had.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block: no process waits for another.
 *
 * @par Ending the process
 * Always ends the calling process: with exit status 0 once the first fork succeeded, with 1 when
 * it failed. The intermediate process ends with 1 when setsid or the second fork fails, else
 * with 0; the background process ends with 1 when it cannot change to "/tmp". Every one of these
 * ends through exit, so the exit handlers (atexit) run in each process that ends, the caller's
 * included. Pending stdio output is flushed once before each fork and therefore written once.
 *
 * @note A failure after the first fork reaches nobody: the caller's parent has already seen exit
 *       status 0. Exit handlers that must run only once (removing a PID file, say) run in the
 *       processes that end here too.
 *
 * @see torm_daemonize
 */
void send_to_background(void);

/* ---- Process discovery ---- */

/**
 * @brief Sends SIGTERM to every older running instance of a program
 *
 * The scan reads /proc once, in the order the directory delivers its entries. An entry counts as
 * an older instance when all of these hold:
 * - its name is all decimal digits and it is a directory;
 * - it belongs to the caller's effective user (the owner of that /proc directory): an instance is
 *   recognised by its file name alone, which any user can choose, so other users' processes are
 *   never counted;
 * - it is not the calling process;
 * - the last component of its executable's path (the whole path when it holds no '/') equals
 *   `binary` exactly, case included; a program found under another directory counts, and so does
 *   one whose executable was removed or replaced after it started;
 * - its start time is strictly earlier than the caller's.
 *
 * Processes that end during the scan are passed over. Each older instance is sent SIGTERM as it
 * is found; a signal that cannot be delivered is ignored.
 *
 * @param[in] binary  Bare file name of the program, such as the daemon's own name, without
 *                    directories; a name holding '/' never matches. Null matches no process (the
 *                    scan still runs).
 *
 * @return Nothing.
 *
 * @par Ownership
 * None: everything the scan opens or allocates is released before the call returns.
 *
 * @par Logging
 * Errors are logged at error level (torm_log_error), each line naming kill_previous_instances:
 * - "nemra(%d) %s" with the caller's process id and the text of `errno`, before the process ends
 *   with exit status 8 or 9;
 * - "opendir() %s" with the text of `errno`, before the process ends with exit status 10;
 * - "nemra(%d) rc = %d" with the process id and the result, when the status of a process of the
 *   program cannot be read (that process is passed over);
 * - "sscanf(%d) rc = %d" with 0 and the scan's result, when an entry name yields no number
 *   (passed over).
 *
 * @par Blocking
 * Does not block; the time grows with the number of processes. The signalled processes are not
 * waited for: whether and when they end is their own affair.
 *
 * @par Ending the process
 * When the scan cannot start, the process ends through exit (exit handlers run) after the line
 * under Logging:
 * - exit status 8: no process-status record can be created for the caller (nemra_new);
 * - exit status 9: the caller's own status cannot be read (nemra);
 * - exit status 10: "/proc" cannot be opened.
 *
 * @note Start times have the resolution of the kernel's clock ticks: a process started in the same
 *       tick as the caller has the same start time and is not older. The process-status calls
 *       come from libnemra, which the program must link (libtorm.so.1 does not name it).
 *
 * @see is_running
 */
void kill_previous_instances(const char* binary);

/**
 * @brief Tells whether an older instance of a program is running
 *
 * The scan reads /proc once, in the order the directory delivers its entries. An entry counts as
 * an older instance when all of these hold:
 * - its name is all decimal digits and it is a directory;
 * - it belongs to the caller's effective user (the owner of that /proc directory): an instance is
 *   recognised by its file name alone, which any user can choose, so other users' processes are
 *   never counted;
 * - it is not the calling process;
 * - the last component of its executable's path (the whole path when it holds no '/') equals
 *   `binary` exactly, case included; a program found under another directory counts, and so does
 *   one whose executable was removed or replaced after it started;
 * - its start time is strictly earlier than the caller's.
 *
 * Processes that end during the scan are passed over. The scan does not stop at the first older
 * instance.
 *
 * @param[in] binary  Bare file name of the program, such as the daemon's own name, without
 *                    directories; a name holding '/' never matches. Null matches no process (the
 *                    scan still runs).
 *
 * @return Whether an older instance exists:
 * @retval true   At least one other process of the caller's user runs `binary` and started
 *                strictly earlier than the caller.
 * @retval false  None does.
 *
 * @par Ownership
 * None: everything the scan opens or allocates is released before the call returns.
 *
 * @par Logging
 * Errors are logged at error level (torm_log_error), each line naming is_running:
 * - "nemra(%d) %s" with the caller's process id and the text of `errno`, before the process ends
 *   with exit status 8 or 9;
 * - "opendir() %s" with the text of `errno`, before the process ends with exit status 10;
 * - "nemra(%d) rc = %d" with the process id and the result, when the status of a process of the
 *   program cannot be read (that process is passed over);
 * - "sscanf(%d) rc = %d" with 0 and the scan's result, when an entry name yields no number
 *   (passed over).
 *
 * @par Blocking
 * Does not block; the time grows with the number of processes.
 *
 * @par Ending the process
 * When the scan cannot start, the process ends through exit (exit handlers run) after the line
 * under Logging:
 * - exit status 8: no process-status record can be created for the caller (nemra_new);
 * - exit status 9: the caller's own status cannot be read (nemra);
 * - exit status 10: "/proc" cannot be opened.
 *
 * The path of each entry is built in a string buffer, which stops the process (abort) when
 * memory runs out, as sbuf_addstr() does.
 *
 * @note Start times have the resolution of the kernel's clock ticks: a process started in the same
 *       tick as the caller has the same start time and is not older. The process-status calls
 *       come from libnemra, which the program must link (libtorm.so.1 does not name it).
 *
 * @see kill_previous_instances
 */
bool is_running(const char* binary);

/* ---- Device ancestry in sysfs ---- */

/**
 * @brief Finds the nearest ancestor device of a sysfs device path
 *
 * Works on a copy of `dev_path`, by path text and file-status queries alone. Each step cuts off
 * the last component together with the run of '/' before it, then asks whether the shortened
 * path holds a file named uevent (stat, following links); the first shortened path that does is
 * the parent. The walk ends with -ENOENT when only the leading '/' would be left, so the root
 * directory is never a candidate, and with -EINVAL when the path reached holds no '/'.
 *
 * Links inside the path are not resolved, and a relative path is resolved against the current
 * working directory. A path ending in '/' has its own directory as first candidate. The parent's
 * text keeps no trailing '/'.
 *
 * @param[in]  dev_path               Device path, such as "/sys/devices/pci0000:00/0000:00:14.0".
 *                                    Must not be null.
 * @param[out] ret_parent_device      Receives a new heap string holding the parent's path. Must
 *                                    not be null; left alone on failure.
 * @param[out] ret_parent_device_len  Receives the length of that string, without its NUL. Must
 *                                    not be null; left alone on failure.
 *
 * @return 0 when a parent was found; otherwise a negative errno value:
 * @retval 0        The parent is in `*ret_parent_device`. An empty `dev_path` also gives 0, with
 *                  an empty string and the length 0.
 * @retval -EINVAL  A pointer argument is null, or the path reached holds no '/' (a relative
 *                  path none of whose ancestors is a device).
 * @retval -ENOENT  No ancestor below the root is a device, for instance for a path with a single
 *                  component after the root.
 * @retval -ENOMEM  The working copy could not be allocated.
 *
 * @par Ownership
 * On 0 the caller owns `*ret_parent_device` (the empty string too) and releases it with free. On
 * failure nothing is handed over.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block: file-status queries only.
 *
 * @see sysfs_get_parent_with_subsystem
 */
int sysfs_get_parent_device(const char* dev_path, char** ret_parent_device,
                            size_t* ret_parent_device_len);

/**
 * @brief Tells whether an ancestor device of a sysfs device belongs to a subsystem
 *
 * Walks up the ancestor devices of `device_path` with sysfs_get_parent_device(), starting with
 * its parent: the device's own subsystem is not examined. For each ancestor it reads the target
 * of the link subsystem in its directory and compares the target's last component with
 * `subsystem_name` (exact comparison). A match ends the walk with true. The walk ends with false
 * at the first of:
 * - no further ancestor device (or sysfs_get_parent_device() fails for another reason, memory
 *   included);
 * - an ancestor without a subsystem link, or whose link cannot be read;
 * - a link target that holds no '/'.
 *
 * @param[in] device_path     Device path, at most 4096 characters. Null, or a longer path, gives
 *                            false.
 * @param[in] subsystem_name  Subsystem name, such as "usb". Null gives false.
 *
 * @return Whether the walk met the subsystem:
 * @retval true   An ancestor device, before the walk stopped, belongs to `subsystem_name`.
 * @retval false  None did, or the walk could not go on (see above). False also when an
 *                ancestor's path with "/subsystem" appended would pass 4096 characters.
 *
 * @par Ownership
 * None: every parent path is released before the call returns.
 *
 * @par Logging
 * Nothing goes through the logging facility. When a subsystem link cannot be read for any reason
 * but ENOENT (lack of permission, say), the line "[WARN]: readlink('%s') errno = %d" (the link's
 * path and the negated `errno`, so the number shown is negative, then a newline) is written
 * straight to standard error with fprintf: without the log prefix, never to syslog, whatever
 * the log switches. A missing link writes nothing.
 *
 * @par Blocking
 * Does not block: file-status queries and link reads only.
 *
 * @note The walk stops at the first ancestor device without a subsystem link: a matching device
 *       further up is then not found. False does not tell a failure from an answer.
 *
 * @see sysfs_get_parent_device
 */
bool sysfs_get_parent_with_subsystem(const char* device_path, const char* subsystem_name);

/* ---- Login sessions ---- */

/**
 * @brief Counts the login records of the utmp database
 *
 * Rewinds the utmp database (setutent), reads every record (getutent) and closes it again
 * (endutent). A record counts unless its terminal line (`ut_line`) begins with '~' (boot and
 * run-level records), its user name (`ut_user`) is empty, or its user name is exactly "LOGIN" (a
 * terminal waiting for a login). The record type is not consulted, and the count is one per
 * record, not per distinct user: one user on two terminals counts 2. The database is the C
 * library's utmp file, or the one the process last chose with utmpname.
 *
 * @return The number of counted records, 0 or more:
 * @retval 0  No record counts, or the database cannot be opened or read (not reported).
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Blocks only while another process holds a write lock on the database file: the C library
 * waits for each record's read lock for at most 10 seconds, borrowing the process's alarm timer
 * and SIGALRM action meanwhile (and restoring them).
 *
 * @note The utmp reading functions keep one reading position for the whole process, which this
 *       call rewinds and closes: it must not run interleaved with other utmp reading in the same
 *       process, from another thread included.
 */
int get_user_sessions(void);

/* ---- Text helpers ---- */

/**
 * @brief Writes the decimal form of an int into a caller's buffer
 *
 * Writes the digits of `val`, most significant first, after a '-' when it is negative, and a
 * terminating NUL: no '+', no leading zeros, "0" for zero, and the most negative int in full
 * ("-2147483648", 11 characters). It calls no other function (no formatting, no allocation), so
 * it may be used where only async-signal-safe calls are allowed.
 *
 * @param[in]  val  The number.
 * @param[out] str  Receives the text and its NUL. Must not be null and must hold at least 12
 *                  bytes.
 *
 * @return Nothing; the text is in `str`.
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
void itoa10_safe(int val, char* str);

/**
 * @brief Copies a bounded string, always terminates it, and returns a pointer to its end
 *
 * Copies characters from `in` to `out` until the first of: `outsz` - 1 characters copied, `insz`
 * characters copied, the NUL of `in` reached. It then writes a NUL after the copied characters
 * and returns a pointer to that NUL. It never writes more than `outsz` bytes, never reads more
 * than `insz` characters of `in` (which therefore need not be NUL-terminated when `insz` bounds
 * it) and, unlike strncpy, does not pad the rest of `out`.
 *
 * @param[out] out    Receives the copy and its NUL. Must not be null and must hold `outsz`
 *                    bytes; must not overlap `in`.
 * @param[in]  outsz  Size of `out` in bytes, the NUL included. Must be at least 1.
 * @param[in]  in     Text to copy. Read only while characters are copied: may be null only
 *                    when `insz` is 0.
 * @param[in]  insz   Most characters read from `in`.
 *
 * @return The position of the terminating NUL written in `out`, that is `out` plus the number of
 *         characters copied (`out` itself when nothing was copied), at most `out + outsz - 1`. A
 *         further copy can go there with the room that is left.
 *
 * @par Ownership
 * None: the result points into `out`.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * An `outsz` of 0 is a programming error: the call writes the assertion line for "outsz > 0" to
 * standard error, in the form assert uses, and aborts (SIGABRT, no exit handlers), in every build
 * (NDEBUG included). Nothing is written to `out`.
 */
char* strncpy_t(char* out, size_t outsz, const char* in, size_t insz);

#ifdef __cplusplus
}
#endif

#endif
