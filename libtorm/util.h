/* SPDX-License-Identifier: MIT */
/**
 * @file util.h
 * @brief Logging, daemon start-up, uninterrupted I/O, whole files, paths, directory walks,
 *        one-shot commands and text conversions
 *
 * The library's base layer. Every other area logs through the macros declared here and moves
 * bytes through descriptors with the uninterrupted reads and writes.
 *
 * Conventions that every call below follows unless its own comment says otherwise:
 * - A call that returns `int` returns 0 on success and a negative errno value on failure; the
 *   value is that of the failing system call, taken before anything is logged.
 * - A required pointer that is null gives -EINVAL (-22) and a failed allocation -ENOMEM (-12);
 *   neither is logged.
 * - A failure is logged once, at error level (torm_log_error), by the call that saw it. The
 *   low-level calls (the uninterrupted reads and writes, the path functions, the directory
 *   scan) log nothing; the calls built on them log under the low-level call's name.
 * - The library starts no thread, takes no lock and keeps no state between calls except the
 *   five log switches, the syslog connection and the process's 48-bit random generator.
 */
#ifndef LIBTORM_UTIL_H
#define LIBTORM_UTIL_H

#include <dirent.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <libtorm/version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Logging and error conventions ---- */

/**
 * @brief The log switch for debug lines (torm_log_debug): 0 off, non-zero on; initially 0
 *
 * Read without synchronisation by every torm_log_debug call. Callers may read and set it
 * directly; torm_set_debug_level turns it on for a debug level of 2 or more. Set it during
 * start-up, before other threads exist. Forked children inherit its value.
 */
extern int _TORM_DEBUG_MESSAGES;
/**
 * @brief The log switch for info lines (torm_log_info): 0 off, non-zero on; initially 0
 *
 * Callers may read and set it directly; torm_set_debug_level turns it on for a debug level of
 * 1 or more. The library itself writes no info line. Set it during start-up, before other
 * threads exist.
 */
extern int _TORM_INFO_MESSAGES;
/**
 * @brief The log switch for warning lines (torm_log_warn): 0 off, non-zero on; initially 1
 *
 * Callers may read and set it directly; torm_set_error_level turns it on for an error level of
 * 2 or more. The library itself writes no line through torm_log_warn (its "WARN: command" line
 * is an error line). Set it during start-up, before other threads exist.
 */
extern int _TORM_WARN_MESSAGES;
/**
 * @brief The log switch for error lines (torm_log_error): 0 off, non-zero on; initially 1
 *
 * Every failure line of the library depends on it: with it off, the library logs nothing at
 * all. Callers may read and set it directly; torm_set_error_level turns it on for an error
 * level of 1 or more. Set it during start-up, before other threads exist.
 */
extern int _TORM_ERROR_MESSAGES;
/**
 * @brief The log destination: 0 standard error, non-zero syslog; initially 0
 *
 * torm_enable_syslog sets it (and opens the logger connection). A caller may clear it
 * directly, after which lines go to standard error again. Set it during start-up, before other
 * threads exist.
 */
extern int _TORM_SYSLOG;

/**
 * @brief Turns on info lines for a debug level of 1, and debug lines too for 2 or more
 *
 * If `d` is greater than 0, sets `_TORM_INFO_MESSAGES` to 1; if `d` is greater than 1, also
 * sets `_TORM_DEBUG_MESSAGES` to 1. A switch is never cleared: a smaller `d` (0 or negative
 * included) leaves both switches as they are; to turn lines off again, clear the switches
 * directly.
 *
 * @param[in] d  Debug level: 0 none, 1 info lines, 2 info and debug lines. Any value is
 *               accepted.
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
 *
 * @note The configuration stores its log levels without applying them: torm_config_load and
 *       torm_config_load_from_args only fill the `debug_level` and `error_level` fields of
 *       struct torm_config. Nothing changes in the logging until the caller passes those
 *       fields to this call and to torm_set_error_level.
 * @note The switches are plain variables read by every logging call without synchronisation:
 *       call this during start-up, before other threads exist.
 *
 * @see torm_set_error_level, torm_get_debug_level
 */
void torm_set_debug_level(int d);
/**
 * @brief Turns on error lines for an error level of 1, and warning lines too for 2 or more
 *
 * If `e` is greater than 0, sets `_TORM_ERROR_MESSAGES` to 1; if `e` is greater than 1, also
 * sets `_TORM_WARN_MESSAGES` to 1. A switch is never cleared: a smaller `e` (0 or negative
 * included) leaves both switches as they are. Both switches start on, so this call matters only
 * after a caller has cleared them directly; to turn lines off, clear the switches directly.
 *
 * @param[in] e  Error level: 0 none, 1 error lines, 2 error and warning lines. Any value is
 *               accepted.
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
 *
 * @note The configuration stores its log levels without applying them: the `error_level` of
 *       struct torm_config takes effect only when the caller passes it to this call (and
 *       `debug_level` to torm_set_debug_level). An error level of 0 in the configuration does
 *       not silence anything: this call never clears a switch.
 * @note Call this during start-up, before other threads exist.
 *
 * @see torm_set_debug_level, torm_get_error_level
 */
void torm_set_error_level(int e);
/**
 * @brief Returns the debug level that the switches stand for
 *
 * @return `_TORM_DEBUG_MESSAGES` plus `_TORM_INFO_MESSAGES` as they stand: 0 to 2 while both
 *         hold 0 or 1 (initially 0). A caller that stores other values in the switches gets
 *         their sum.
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
 * @see torm_set_debug_level
 */
int torm_get_debug_level(void);
/**
 * @brief Returns the error level that the switches stand for
 *
 * @return `_TORM_ERROR_MESSAGES` plus `_TORM_WARN_MESSAGES` as they stand: 0 to 2 while both
 *         hold 0 or 1; with the initial values 2.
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
 * @see torm_set_error_level
 */
int torm_get_error_level(void);
/**
 * @brief Sends every following log line to syslog instead of standard error
 *
 * Sets `_TORM_SYSLOG` to 1, then opens the connection to the system logger (`openlog`) with
 * the identity "torm", the options `LOG_PID`, `LOG_CONS` and `LOG_NDELAY` (connected at once,
 * the process id in every message, the console for messages that cannot reach the logger) and
 * the facility `LOG_DAEMON`. From then on a log line is the bare message, without the prefix
 * that standard error gets. There is no call that turns syslog off: a caller may clear
 * `_TORM_SYSLOG` directly; the connection then stays open.
 *
 * @return 0; it cannot fail.
 * @retval 0  Always.
 *
 * @par Ownership
 * The logger connection belongs to the process; the library never closes it.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block beyond connecting to the local logger socket.
 *
 * @note Call it during start-up, before other threads exist, instead of torm_log_redirect when
 *       the daemon's log file is configured as "syslog".
 *
 * @see torm_log_redirect, torm_log_error
 */
int torm_enable_syslog(void);
/**
 * @brief Returns the calling thread's identity as printed in every log line
 *
 * The calling thread's `pthread_t` as an unsigned 64-bit number, converted through a
 * zero-initialised union, so that where a thread handle is narrower than 64 bits the upper
 * bits are zero. It is the thread handle (on glibc the address of the thread's descriptor),
 * not the kernel's thread id.
 *
 * @return The identity; it differs between threads that run at the same time.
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
unsigned long long torm_pthread_self(void);
/**
 * @brief Seeds the process's 48-bit random generator from the clocks
 *
 * Reads `CLOCK_MONOTONIC` and then `CLOCK_REALTIME`, adds their nanosecond fields as 32-bit
 * numbers (wrapping) and gives `seed48` a seed whose first three bytes are the first three
 * bytes of that sum in memory order (on little-endian machines its low 24 bits); the rest of
 * the seed is zero. So at most 2^24 different sequences follow.
 *
 * The library never calls it itself. torm_config_load draws the configuration's instance
 * nonce (`instance_str`) from this generator with `mrand48`.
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
 *
 * @note Call it once, before torm_config_load. Without it the generator starts from the
 *       platform's fixed default state and `instance_str` is the same on every run.
 * @note The generator is one per process, shared by every thread and not locked:
 *       configuration loads that run at the same time in several threads draw from the same
 *       state and can draw the same nonce. Seed and load during start-up, on one thread.
 *
 * @see torm_config_load
 */
void torm_setup_global(void);

/**
 * @def TORM_FILE_NAME_
 * @brief Internal: the name of the source file being compiled, without its directories
 *
 * Used by the logging macros for the file field of a line; not part of the interface.
 */
#if defined(__FILE_NAME__)
#define TORM_FILE_NAME_ __FILE_NAME__
#else
#define TORM_FILE_NAME_ \
  (__builtin_strrchr(__FILE__, '/') ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)
#endif

/**
 * @def TORM_LOG_LINE_
 * @brief Internal: writes one log line for the four logging macros; use those instead
 *
 * The switch `sw` is tested first, so a disabled level evaluates none of its arguments. The
 * prefix and the message are one format string, so the line leaves in one formatted write.
 * `fmt` must be a string literal.
 */
#define TORM_LOG_LINE_(sw, word, prio, func, fmt, ...)                        \
  do {                                                                        \
    if (sw) {                                                                 \
      if (_TORM_SYSLOG) {                                                     \
        syslog((prio), fmt, ##__VA_ARGS__);                                   \
      } else {                                                                \
        fprintf(stderr, "%05d:%016llX: [%16s:%04u] %s: " word ": " fmt,       \
                (int)getpid(), torm_pthread_self(), TORM_FILE_NAME_,          \
                (unsigned)__LINE__, (func), ##__VA_ARGS__);                   \
        fflush(stderr);                                                       \
      }                                                                       \
    }                                                                         \
  } while (0)

/**
 * @def torm_log_debug
 * @brief Writes one debug line when `_TORM_DEBUG_MESSAGES` is on
 *
 * With the switch off nothing happens: no argument is evaluated and no system call is made.
 * Otherwise, with `_TORM_SYSLOG` on, the message goes to `syslog` with the priority
 * `LOG_DAEMON | LOG_DEBUG` (31), bare: format and arguments only. With `_TORM_SYSLOG` off it
 * goes to standard error in one formatted write, then standard error is flushed. The line is
 * the prefix `"%05d:%016llX: [%16s:%04u] %s: DEBUG: "` followed by the message: the process
 * id, the thread identity (torm_pthread_self), the name of the source file of the call without
 * directories, the line number and the name of the calling function; the widths are minimums.
 *
 * @param[in] fmt  printf format of the message; must be a string literal (it is joined to the
 *                 prefix at compile time). No line end is added: end it with `"\n"`.
 * @param[in] ...  The format's arguments, evaluated only when the line is written.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * The line itself. A failed write or syslog call is ignored; a line written while standard
 * error is closed is lost.
 *
 * @par Blocking
 * Blocks while standard error cannot take the line (a full pipe, a stopped terminal) or while
 * the logger's socket is full, without a time limit.
 *
 * @see torm_log_info, torm_log_warn, torm_log_error, torm_set_debug_level
 */
#define torm_log_debug(fmt, ...) \
  TORM_LOG_LINE_(_TORM_DEBUG_MESSAGES, "DEBUG", LOG_DAEMON | LOG_DEBUG, __func__, fmt, ##__VA_ARGS__)
/**
 * @def torm_log_info
 * @brief Writes one info line when `_TORM_INFO_MESSAGES` is on
 *
 * With the switch off nothing happens: no argument is evaluated and no system call is made.
 * Otherwise, with `_TORM_SYSLOG` on, the message goes to `syslog` with the priority
 * `LOG_DAEMON | LOG_INFO` (30), bare: format and arguments only. With `_TORM_SYSLOG` off it
 * goes to standard error in one formatted write, then standard error is flushed. The line is
 * the prefix `"%05d:%016llX: [%16s:%04u] %s: INFO: "` followed by the message: the process id,
 * the thread identity (torm_pthread_self), the name of the source file of the call without
 * directories, the line number and the name of the calling function; the widths are minimums.
 * The library itself writes no info line.
 *
 * @param[in] fmt  printf format of the message; must be a string literal (it is joined to the
 *                 prefix at compile time). No line end is added: end it with `"\n"`.
 * @param[in] ...  The format's arguments, evaluated only when the line is written.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * The line itself. A failed write or syslog call is ignored; a line written while standard
 * error is closed is lost.
 *
 * @par Blocking
 * Blocks while standard error cannot take the line (a full pipe, a stopped terminal) or while
 * the logger's socket is full, without a time limit.
 *
 * @see torm_log_debug, torm_log_warn, torm_log_error, torm_set_debug_level
 */
#define torm_log_info(fmt, ...) \
  TORM_LOG_LINE_(_TORM_INFO_MESSAGES, "INFO", LOG_DAEMON | LOG_INFO, __func__, fmt, ##__VA_ARGS__)
/**
 * @def torm_log_warn
 * @brief Writes one warning line when `_TORM_WARN_MESSAGES` is on
 *
 * With the switch off nothing happens: no argument is evaluated and no system call is made.
 * Otherwise, with `_TORM_SYSLOG` on, the message goes to `syslog` with the priority
 * `LOG_DAEMON | LOG_WARNING` (28), bare: format and arguments only. With `_TORM_SYSLOG` off it
 * goes to standard error in one formatted write, then standard error is flushed. The line is
 * the prefix `"%05d:%016llX: [%16s:%04u] %s: WARN: "` followed by the message: the process id,
 * the thread identity (torm_pthread_self), the name of the source file of the call without
 * directories, the line number and the name of the calling function; the widths are minimums.
 * The library itself writes no line through this macro.
 *
 * @param[in] fmt  printf format of the message; must be a string literal (it is joined to the
 *                 prefix at compile time). No line end is added: end it with `"\n"`.
 * @param[in] ...  The format's arguments, evaluated only when the line is written.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * The line itself. A failed write or syslog call is ignored; a line written while standard
 * error is closed is lost.
 *
 * @par Blocking
 * Blocks while standard error cannot take the line (a full pipe, a stopped terminal) or while
 * the logger's socket is full, without a time limit.
 *
 * @see torm_log_debug, torm_log_info, torm_log_error, torm_set_error_level
 */
#define torm_log_warn(fmt, ...) \
  TORM_LOG_LINE_(_TORM_WARN_MESSAGES, "WARN", LOG_DAEMON | LOG_WARNING, __func__, fmt, ##__VA_ARGS__)
/**
 * @def torm_log_error
 * @brief Writes one error line when `_TORM_ERROR_MESSAGES` is on
 *
 * The macro through which the library reports its failures. With the switch off nothing
 * happens: no argument is evaluated and no system call is made. Otherwise, with `_TORM_SYSLOG`
 * on, the message goes to `syslog` with the priority `LOG_DAEMON | LOG_ERR` (27), bare: format
 * and arguments only, its trailing `"\n"` included. With `_TORM_SYSLOG` off it goes to standard
 * error in one formatted write, then standard error is flushed. The line is the prefix
 * `"%05d:%016llX: [%16s:%04u] %s: ERROR: "` followed by the message: the process id, the
 * thread identity (torm_pthread_self), the name of the source file of the call without
 * directories, the line number and the name of the calling function; the widths are minimums,
 * longer values are printed in full. For example a line of process 812 begins
 * `00812:00007F3A9C1E2740: [          util.c:0091] main: ERROR: `.
 *
 * @param[in] fmt  printf format of the message; must be a string literal (it is joined to the
 *                 prefix at compile time). No line end is added: end it with `"\n"`.
 * @param[in] ...  The format's arguments, evaluated only when the line is written.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * The line itself. A failed write or syslog call is ignored; a line written while standard
 * error is closed is lost. Each line leaves in one write, so lines of different threads stay
 * whole.
 *
 * @par Blocking
 * Blocks while standard error cannot take the line (a full pipe, a stopped terminal) or while
 * the logger's socket is full, without a time limit.
 *
 * @see torm_log_debug, torm_log_info, torm_log_warn, torm_set_error_level, torm_enable_syslog
 */
#define torm_log_error(fmt, ...) \
  TORM_LOG_LINE_(_TORM_ERROR_MESSAGES, "ERROR", LOG_DAEMON | LOG_ERR, __func__, fmt, ##__VA_ARGS__)

/* ---- Daemonizing, log redirection and PID file ---- */

/**
 * @brief Detaches the calling process into a daemon by a double fork
 *
 * In this order:
 * - Flushes every stdio stream (so that buffered output is not written twice) and forks. The
 *   calling process gets 1 at once; it is not ended and does not wait for its child.
 * - The first child starts a new session (`setsid`), leaving the controlling terminal, flushes
 *   and forks again, then ends at once with `_exit(0)`.
 * - The second child, the daemon, is no session leader and can never acquire a controlling
 *   terminal. It changes its working directory to "/", sets its file creation mask to 0 and
 *   gets 0.
 *
 * Descriptors are left alone: the daemon inherits standard input, output and error and every
 * other open descriptor (see torm_log_redirect). Only the calling thread goes on in the
 * children, as with any fork.
 *
 * @return 1 in the calling process, 0 in the daemon; otherwise a negative errno value in the
 *         process where the step failed:
 * @retval 1       In the calling process, which normally exits now.
 * @retval 0       In the daemon process.
 * @retval -errno  A step failed, in the process that took it:
 *                 - the first fork, in the calling process (for example -EAGAIN); no child
 *                   exists. Logged: `"fork( parent=%d ) rc = %d\n"` with the caller's id;
 *                 - `setsid`, in the first child. Logged: `"setsid() rc = %d\n"`;
 *                 - the second fork, in the first child. Logged:
 *                   `"fork( parent=%d ) rc = %d\n"` with the first child's id;
 *                 - changing to "/", in the daemon. Logged: ``"chdir('/') rc = %d\n"``.
 *
 * @par Ownership
 * The calling process is left with the first child as a child of its own, which ends at once;
 * its id is not returned. A caller that goes on instead of exiting reaps it.
 *
 * @par Logging
 * Each failure, at error level, with the messages above.
 *
 * @par Blocking
 * Does not block.
 *
 * @par Ending the process
 * The first child ends itself with `_exit(0)` (no exit handlers, no stdio flush). The calling
 * process and the daemon are never ended by this call.
 *
 * @note A failure after the first fork is returned in a child while the calling process has
 *       already got 1: both go on running the caller's code. The caller must end the process
 *       that got the negative value (with `_exit`, so that the caller's exit handlers do not
 *       run twice).
 * @note Because the mask is 0 afterwards, files the daemon creates get exactly the permission
 *       bits it asks for.
 *
 * @see torm_log_redirect, torm_pidfile_write
 */
int torm_daemonize(void);
/**
 * @brief Sends the process's standard output and standard error to a log file
 *
 * Opens `logfile_path` for appending (created with mode 0644, less the file creation mask, if
 * missing; an existing file keeps its mode and content), closes descriptors 1 and 2 and
 * duplicates the log file onto both. The descriptor used for opening is close-on-exec and
 * closed before the call returns; descriptors 1 and 2 are not close-on-exec, so commands
 * started later write to the log file too. Every write lands at the end of the file, also when
 * several processes share it.
 *
 * The stdio streams `stdout` and `stderr` are not reopened: they keep using descriptors 1 and
 * 2, so every log line written to standard error afterwards lands in the file, and so does
 * output that `stdout` still held in its buffer (flush it first to send it to the old place).
 * With `_TORM_SYSLOG` on, log lines still go to syslog.
 *
 * @param[in] logfile_path  Path of the log file. Must not be null. Not "syslog": that value
 *                          of the daemon's option means torm_enable_syslog instead.
 *
 * @return 0 on success, otherwise a negative errno value:
 * @retval 0       Descriptors 1 and 2 lead to the log file.
 * @retval -EINVAL `logfile_path` is null (nothing logged, nothing changed).
 * @retval -errno  A step failed:
 *                 - the file could not be opened (for example -ENOENT for a missing
 *                   directory, -EACCES); standard output and error are unchanged. Logged:
 *                   ``"fopen('%s') rc = %d\n"``;
 *                 - duplicating onto descriptor 1 failed; descriptors 1 and 2 stay closed.
 *                   Logged: `"dup2(STDOUT) rc = %d\n"`;
 *                 - duplicating onto descriptor 2 failed; descriptor 2 stays closed. Logged:
 *                   `"dup2(STDERR) rc = %d\n"`.
 *
 * @par Ownership
 * Descriptors 1 and 2 hold the log file; nothing else stays open.
 *
 * @par Logging
 * Each failure, at error level, with the messages above. The two `dup2` lines are written after
 * standard error was closed and are lost unless syslog is on.
 *
 * @par Blocking
 * Does not block, except on opening a FIFO, which waits for its reader.
 *
 * @see torm_daemonize, torm_enable_syslog
 */
int torm_log_redirect(const char* logfile_path);
/**
 * @brief Records the calling process's id in a PID file
 *
 * Creates or empties `pidfile_path` (created with mode 0644, less the file creation mask; an
 * existing file keeps its mode) and writes the process id in decimal, a newline and one zero
 * byte: for process 812 the five bytes "812", newline, NUL. The file is closed before the call
 * returns. No lock is taken and no earlier instance recorded in the file is looked for. Call it
 * in the process that goes on after torm_daemonize, so that the daemon's id is recorded.
 *
 * The library removes a PID file only on a failure of this call, and only a file that the call
 * itself created: when it cannot be set up for writing or the write fails (-ENOSPC on a full
 * file system, say), the new file is removed again, so that no empty PID file is left behind.
 * It is removed only while `pidfile_path` still names that file. A file that existed before
 * the call is another's (a service manager may have made it, with its owner and mode): it is
 * emptied when it is opened and stays after a failed write, empty (or holding the part of the
 * line that was written); its earlier content is not restored. A dangling symbolic link counts
 * as existing: its target is created and kept.
 *
 * @param[in] pidfile_path  Path of the PID file. Must not be null.
 *
 * @return 0 on success, otherwise a negative errno value:
 * @retval 0       The id was written (a short write is not detected).
 * @retval -EINVAL `pidfile_path` is null (nothing logged).
 * @retval -errno  The file could not be opened or set up for writing (for example -EISDIR for
 *                 a directory, -ENOENT, -ENOMEM; logged: ``"fopen('%s') rc = %d\n"``), or
 *                 writing failed (for example -ENOSPC; logged:
 *                 ``"torm_write_uninterrupted('%d') rc = %d\n"`` with the process id). A file
 *                 the call created is removed in both cases, as above.
 *
 * @par Ownership
 * None: the file is closed.
 *
 * @par Logging
 * Each failure, at error level, with the messages above; when removing the file the call
 * created fails as well, a second line follows: ``"unlink('%s') rc = %d\n"`` with the path.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_daemonize
 */
int torm_pidfile_write(const char* pidfile_path);

/* ---- Uninterrupted I/O and whole files ---- */

/**
 * @brief Writes a whole buffer to a descriptor, repeating the write until it is done
 *
 * Calls `write` until `len` bytes are written, a write returns 0, or a write fails with an
 * error other than `EINTR`. A write interrupted by a signal is repeated and is no error. A
 * non-blocking descriptor gets no special treatment: a write that would block fails with
 * -EAGAIN like any other error.
 *
 * @param[in] fd   The descriptor to write to (not checked: a bad one gives -EBADF).
 * @param[in] buf  `len` bytes to write. Must not be null, also when `len` is 0.
 * @param[in] len  Number of bytes to write; 0 writes nothing and returns 0.
 *
 * @return The number of bytes written, 0 to `len` (less than `len` only when a write returned
 *         0), or a negative errno value:
 * @retval -EINVAL `buf` is null.
 * @retval -errno  A write failed (for example -EPIPE, -EAGAIN, -EBADF). Bytes written by
 *                 earlier writes of the same call are not reported.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged; callers log failures under this call's name.
 *
 * @par Blocking
 * Blocks as long as a blocking descriptor cannot take the rest of the buffer (a full pipe with
 * a reader that does not read), without a time limit.
 *
 * @par Ending the process
 * Writing to a pipe or socket whose reader has gone raises `SIGPIPE`, whose default action ends
 * the process; with the signal ignored, blocked or caught the call returns -EPIPE instead (a
 * handler runs first).
 *
 * @see torm_read_uninterrupted, torm_write_file
 */
ssize_t torm_write_uninterrupted(int fd, const char* buf, size_t len);
/**
 * @brief Reads up to a whole buffer from a descriptor, repeating the read until it is full
 *
 * Calls `read` until `len` bytes are read, a read returns 0 (end of file, or every writer of a
 * pipe has closed it), or a read fails with an error other than `EINTR`. A read interrupted by
 * a signal is repeated and is no error. A non-blocking descriptor gets no special treatment: a
 * read that would block fails with -EAGAIN like any other error. Nothing is added to `buf`: no
 * terminating NUL.
 *
 * @param[in]  fd   The descriptor to read from (not checked: a bad one gives -EBADF).
 * @param[out] buf  Room for `len` bytes. Must not be null, also when `len` is 0.
 * @param[in]  len  Number of bytes wanted; 0 reads nothing and returns 0.
 *
 * @return The number of bytes read, 0 to `len` (less than `len` when the end came first; a
 *         caller that needs exactly `len` bytes compares), or a negative errno value:
 * @retval -EINVAL `buf` is null.
 * @retval -errno  A read failed (for example -EISDIR, -EAGAIN, -EBADF). Bytes read by earlier
 *                 reads of the same call are in `buf` but not reported.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged; callers log failures under this call's name.
 *
 * @par Blocking
 * On a pipe, socket or terminal it blocks until `len` bytes have arrived or every writer has
 * closed its end, without a time limit: a writer that stays open and silent keeps it waiting.
 *
 * @see torm_write_uninterrupted, torm_read_file
 */
ssize_t torm_read_uninterrupted(int fd, char* buf, size_t len);
/**
 * @brief Reads the first bytes of a file into a caller's buffer
 *
 * Opens `path` read-only (no other flag), reads up to `len` bytes into `buf` with
 * torm_read_uninterrupted and closes the file. A file shorter than `len` is read whole, a
 * longer one only up to `len` bytes; both give 0.
 *
 * @param[in]  path  Path of the file. Must not be null.
 * @param[out] buf   Room for `len` bytes. Must not be null.
 * @param[in]  len   Number of bytes wanted; 0 opens and closes the file and reads nothing.
 *
 * @return 0 on success, otherwise a negative errno value:
 * @retval 0       Up to `len` bytes were read; how many is not reported.
 * @retval -EINVAL `path` or `buf` is null (nothing logged).
 * @retval -errno  The file could not be opened (for example -ENOENT, -EACCES; logged:
 *                 ``"open('%s') rc = %d\n"``), or reading failed (for example -EISDIR for a
 *                 directory, which opens but cannot be read; logged:
 *                 ``"torm_read_uninterrupted('%s') rc = %d\n"``).
 *
 * @par Ownership
 * None: the file is closed on every path.
 *
 * @par Logging
 * Each failure, at error level, with the messages above.
 *
 * @par Blocking
 * On a regular file it waits only for the disk. Opening a FIFO waits for a writer, and reading
 * a FIFO or device waits for `len` bytes or the end, without a time limit.
 *
 * @note Neither the number of bytes read nor a terminating NUL is provided, and the bytes of
 *       `buf` after the file's data keep what they held. To read text, clear the buffer first
 *       and pass one byte less than its size; a caller that needs the length uses
 *       torm_read_uninterrupted on its own descriptor.
 *
 * @see torm_write_file, torm_read_uninterrupted
 */
int torm_read_file(const char* path, char* buf, size_t len);
/**
 * @brief Writes a buffer into a file opened with the caller's flags
 *
 * Opens `path` with `flags` and `mode` exactly as given (no flag is added: no close-on-exec,
 * no creation, no truncation unless asked for), writes `len` bytes from `buf` with
 * torm_write_uninterrupted and closes the file. Without `O_TRUNC` an existing file keeps the
 * bytes after the ones written.
 *
 * @param[in] path   Path of the file. Must not be null.
 * @param[in] buf    `len` bytes to write. Must not be null.
 * @param[in] len    Number of bytes to write; below 2 GiB, since the count is returned as an
 *                   `int`.
 * @param[in] flags  `open` flags, for example `O_WRONLY | O_CREAT | O_TRUNC`.
 * @param[in] mode   Permission bits for a file that `flags` creates (the file creation mask
 *                   applies); ignored otherwise.
 *
 * @return The number of bytes written (0 to `len`; less only when a write returned 0), or a
 *         negative errno value. Unlike torm_read_file, success is not 0: test for a negative
 *         result.
 * @retval -EINVAL `path` or `buf` is null (nothing logged).
 * @retval -errno  The file could not be opened (for example -ENOENT, -EACCES, -EEXIST with
 *                 `O_EXCL`; logged: ``"open('%s') rc = %d\n"``), or writing failed (for example
 *                 -ENOSPC; what was written before stays in the file; logged:
 *                 ``"torm_write_uninterrupted('%s') rc = %d\n"``).
 *
 * @par Ownership
 * None: the file is closed on every path.
 *
 * @par Logging
 * Each failure, at error level, with the messages above.
 *
 * @par Blocking
 * On a regular file it waits only for the disk. Opening a FIFO waits for a reader, and writing
 * to one waits while it is full, without a time limit.
 *
 * @par Ending the process
 * Writing to a FIFO whose reader has gone raises `SIGPIPE`, whose default action ends the
 * process; with the signal ignored, blocked or caught the call returns -EPIPE instead (a
 * handler runs first).
 *
 * @see torm_read_file, torm_write_uninterrupted
 */
int torm_write_file(const char* path, const char* buf, size_t len, int flags, mode_t mode);

/* ---- Path names and directory trees ---- */

/**
 * @brief Joins a directory and a name with one slash between them
 *
 * Purely textual: nothing is resolved, no "." or ".." is interpreted, runs of slashes are not
 * collapsed. With an empty `root` the result is `path` unchanged. Otherwise the last character
 * of `root` and the first of `path` decide: neither a slash, a slash is inserted; both
 * slashes, the slash of `path` is dropped (only that one: "a//" and "//b" give "a///b");
 * exactly one a slash, they are joined as they are. So "/etc" or "/etc/" with "torm" or
 * "/torm" all give "/etc/torm", and "/etc" with "" gives "/etc/" (a trailing slash).
 *
 * @param[in]  root  The leading part. Must not be null; may be empty.
 * @param[in]  path  The trailing part. Must not be null; may be empty.
 * @param[out] dest  Null: the result goes into a new buffer. Otherwise a buffer of at least
 *                   `strlen(root) + strlen(path) + 3` bytes (the size is not passed and not
 *                   checked); the first `strlen(root) + strlen(path) + 2` of them, or one more
 *                   when a slash is inserted, are set to zero before the result is written.
 *
 * @return `dest`, or the new buffer, holding the NUL-terminated result; null when:
 * @retval NULL  `root` or `path` is null, or the new buffer could not be allocated.
 *
 * @par Ownership
 * A new buffer (`dest` null) belongs to the caller, who releases it with `free`; it has
 * `strlen(root) + strlen(path) + 2` bytes, one more when a slash is inserted.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_dirname, torm_basename, torm_load_all
 */
char* torm_fullpath(const char* root, const char* path, char* dest);
/**
 * @brief Gives the directory part of a path
 *
 * Purely textual. One trailing slash is ignored; the result is what precedes the last slash
 * before it: empty when there is none, "/" when that slash is the first character. An empty
 * path and "/" give "/". Examples (path: result): "a": empty; "a/": empty; "/a": "/";
 * "a/b": "a"; "/a/b": "/a"; "/a/b/": "/a"; two slashes: "/".
 *
 * @param[in]  path  The path. Must not be null; may be empty.
 * @param[out] dest  Null: the result goes into a new buffer. Otherwise a buffer of at least
 *                   `strlen(path) + 1` bytes and at least 2 (not checked); only the result and
 *                   its NUL are written.
 *
 * @return `dest`, or the new buffer, holding the NUL-terminated result; null when:
 * @retval NULL  `path` is null, or the new buffer could not be allocated.
 *
 * @par Ownership
 * A new buffer (`dest` null) belongs to the caller, who releases it with `free`; it has
 * `strlen(path) + 1` bytes, at least 2, zero-filled.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_basename, torm_rmdirs
 */
char* torm_dirname(const char* path, char* dest);
/**
 * @brief Gives the length of the last component of a path
 *
 * Purely textual. A single trailing slash is stepped over while looking for the component's
 * start but stays part of the component: "/a/b/" gives 2 (for "b/"), "a" gives 1, "/" gives 0,
 * two slashes give 1.
 *
 * @param[in] path  The path. May be null or empty.
 *
 * @return The number of characters at the end of `path` that form its last component, 0 to
 *         `strlen(path)`; 0 for a null or empty path.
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
 * @see torm_basename
 */
size_t torm_basename_len(const char* path);
/**
 * @brief Gives the last component of a path
 *
 * Purely textual: the last torm_basename_len(path) characters of `path`. A single trailing
 * slash stays part of the result. Examples (path: result): empty: empty; "/": empty; two
 * slashes: "/"; "a": "a"; "a/": "a/"; "/a": "a"; "a/b": "b"; "/a/b/": "b/".
 *
 * @param[in]  path  The path. Must not be null; may be empty.
 * @param[out] dest  Null: the result goes into a new buffer. Otherwise a buffer of at least
 *                   `torm_basename_len(path) + 1` bytes (not checked), which are set to zero
 *                   before the result is written.
 *
 * @return `dest`, or the new buffer, holding the NUL-terminated result; null when:
 * @retval NULL  `path` is null, or the new buffer could not be allocated.
 *
 * @par Ownership
 * A new buffer (`dest` null) belongs to the caller, who releases it with `free`; it has
 * `torm_basename_len(path) + 1` bytes.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_basename_len, torm_dirname
 */
char* torm_basename(const char* path, char* dest);
/**
 * @brief Creates every missing directory on the way to a path
 *
 * Examines, from the index `start` on, each prefix of `dirp` that ends before a slash, and
 * finally `dirp` itself; at index 0 the prefix is the first character, "/" for an absolute
 * path. Each prefix is checked with `stat` (symbolic links followed): a directory is taken as
 * it is, anything else that exists stops the call with -ENOTDIR, and a prefix that `stat`
 * cannot reach (for whatever reason) is created with `mkdir` and `mode`. Prefixes shorter than
 * `start` characters are taken to exist and are not examined.
 *
 * @param[in] dirp   The directory path to create. Must not be null. An empty path gives
 *                   -ENOENT.
 * @param[in] start  Index in `dirp` at which the scan begins: 0 examines the whole path,
 *                   starting with the root. It is taken as unsigned: a negative value, like
 *                   one past the end, examines nothing and gives 0.
 * @param[in] mode   Permission bits of each created directory (the file creation mask
 *                   applies).
 *
 * @return 0 when every examined prefix is a directory (or was made one), otherwise a negative
 *         errno value:
 * @retval -EINVAL  `dirp` is null.
 * @retval -ENOMEM  The working copy could not be allocated.
 * @retval -ENOTDIR A prefix exists and is not a directory.
 * @retval -errno   A `mkdir` failed (for example -EACCES, -ENOENT). -EEXIST when another
 *                  process created the directory in between is returned like any other error.
 *
 * @par Ownership
 * None. Directories created before a later step failed stay in place.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Only on the file system calls.
 *
 * @see torm_rmdirs
 */
int torm_mkdirs(const char* dirp, int start, mode_t mode);
/**
 * @brief Removes a directory and then each parent in turn, until one cannot be removed
 *
 * Removes `dirp` with `rmdir`, then its torm_dirname, and so on, until a removal fails or the
 * name runs empty. The result is 0 only when the name ran empty, which happens only for a
 * relative path: "a/b/c" with all three empty removes c, b and a and gives 0. An absolute path
 * always ends in a failed removal: at the first parent that is not empty (-ENOTEMPTY), at one
 * the process may not remove, or at the latest at "/" (-EBUSY). A relative path that starts
 * with "./" ends at "." with -EINVAL.
 *
 * @param[in] dirp  The directory to remove first. Must not be null.
 *
 * @return 0 when every name on the way was removed, otherwise a negative errno value:
 * @retval -EINVAL  `dirp` is null (nothing removed).
 * @retval -ENOMEM  A working copy of a name could not be allocated; the directories removed
 *                  until then are gone.
 * @retval -errno   The `rmdir` that failed (-ENOTEMPTY, -EBUSY, -EACCES, -ENOENT, ...).
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Only on the file system calls.
 *
 * @note A negative result does not mean that `dirp` is still there: it may have been removed
 *       before a parent failed. A caller that wants to know tests for `dirp` itself.
 *
 * @see torm_mkdirs
 */
int torm_rmdirs(const char* dirp);

/* ---- Directory scanning and loaders ---- */

/**
 * @brief The loader of torm_load_all: called once per directory entry with the entry's full path
 *
 * @param[in] path  The entry's full path: the walk's directory and the entry's name joined by
 *                  one slash. Owned by the walk and released when the loader returns; copy it
 *                  to keep it.
 * @param[in] cls   The context pointer given to torm_load_all, unchanged.
 *
 * @return 0 to go on with the next entry; any other value (positive ones too) stops the walk
 *         and becomes its result.
 */
typedef int (*torm_dirent_loader_t)(const char* path, void* cls);
/**
 * @brief The loader of torm_load_all_at: called once per directory entry with its record
 *
 * @param[in] dirfd  The directory descriptor given to torm_load_all_at, for opening the entry
 *                   relative to it (`openat(dirfd, dent->d_name, ...)`). It belongs to the
 *                   caller of the walk; the loader does not close it.
 * @param[in] dent   The entry's record. Owned by the walk and released when the loader
 *                   returns. It may be longer than `struct dirent` where the file system hands
 *                   out a name of more than 255 bytes (FUSE allows 1,024): to keep it, copy
 *                   `offsetof(struct dirent, d_name) + strlen(dent->d_name) + 1` bytes, never
 *                   the structure by value, which cuts such a name and leaves it unterminated.
 * @param[in] cls    The context pointer given to torm_load_all_at, unchanged.
 *
 * @return 0 to go on with the next entry; any other value (positive ones too) stops the walk
 *         and becomes its result.
 */
typedef int (*torm_dirent_loader_at_t)(int dirfd, struct dirent* dent, void* cls);

/**
 * @brief Reads a directory relative to a descriptor into a sorted list of entry records
 *
 * The contract of `scandir`, relative to `dirfd`: opens `dirp` (read-only, directory only),
 * reads every entry, keeps those that `filter` accepts, sorts them with `compar` and hands out
 * the list. The entries "." and ".." are entries like any other.
 *
 * Every entry is a zero-filled heap copy of its record: at least a full `struct dirent` and at
 * least its `d_reclen`, and longer where a file system hands out a name past 255 bytes (FUSE
 * allows 1,024), so that the whole name and its NUL fit.
 *
 * @param[in]  dirfd     Descriptor of the directory that a relative `dirp` is resolved
 *                       against, or `AT_FDCWD`; ignored for an absolute `dirp`. Never closed.
 * @param[in]  dirp      The directory to read. Must not be null; "." reads `dirfd` itself.
 * @param[out] namelist  Must not be null. Receives the list on success: an array of the
 *                       entries with a null pointer after the last, or null when no entry was
 *                       kept. Written only on success.
 * @param[in]  filter    Null keeps every entry. Otherwise called with each entry (a record
 *                       valid only during the call); the entry is kept when it returns
 *                       non-zero.
 * @param[in]  compar    Null keeps the order in which the directory returned its entries.
 *                       Otherwise the comparison the list is sorted with, for example
 *                       `alphasort`.
 *
 * @return The number of entries in `*namelist` (0 or more), or a negative errno value:
 * @retval -EINVAL  `dirp` or `namelist` is null.
 * @retval -ENOTDIR `dirp` is not a directory (or `dirfd` is not one, for a relative `dirp`).
 * @retval -ENOMEM  The list or an entry could not be allocated.
 * @retval -errno   Opening or reading the directory failed (for example -ENOENT, -EACCES,
 *                  -EBADF).
 *
 * @par Ownership
 * The caller owns the array and every entry in it: it releases each entry with `free`, then
 * the array. On failure nothing is left allocated and no descriptor open.
 *
 * @par Logging
 * Nothing is logged; callers log failures under this call's name.
 *
 * @par Blocking
 * Only on the file system calls. The whole directory is read before the call returns; memory
 * grows with the number of entries (one record of at least `sizeof(struct dirent)` bytes and
 * one pointer per entry).
 *
 * @note Copy an entry with its name's length,
 *       `offsetof(struct dirent, d_name) + strlen(d_name) + 1` bytes, never by value: a copy by
 *       value cuts a long name and leaves it unterminated.
 *
 * @see torm_load_all_at
 */
int torm_portable_scandirat(int dirfd, const char* dirp, struct dirent*** namelist,
                            int (*filter)(const struct dirent*),
                            int (*compar)(const struct dirent**, const struct dirent**));
/**
 * @brief Calls a loader with the full path of every entry of a directory, in sorted order
 *
 * Reads the whole directory with the platform's `scandir`, sorted with `alphasort` (the
 * locale's collation order; byte order in the default locale), then calls `loader` for each
 * entry with its full path (torm_fullpath of `dir_path` and the name: one slash between them,
 * none added when `dir_path` ends in one) and `cls`. Nothing is skipped: ".", "..",
 * hidden files, subdirectories and special files all reach the loader, so an empty directory
 * gives two calls. The walk stops at the first loader that returns non-zero; what the loaders
 * before it did is not undone. Entries added or removed after the read are not noticed.
 *
 * @param[in] dir_path  The directory. Must not be null.
 * @param[in] loader    Called once per entry. Must not be null.
 * @param[in] cls       Passed to every loader call unchanged; may be null.
 *
 * @return 0 when every loader returned 0; otherwise the first non-zero loader result or a
 *         negative errno value:
 * @retval 0        Every entry was loaded.
 * @retval -EINVAL  `dir_path` or `loader` is null (nothing logged).
 * @retval -errno   The directory could not be read (for example -ENOENT, -EACCES, -ENOTDIR,
 *                  -ENOMEM). Logged: ``"scandir('%s') rc = %d\n"``.
 * @retval -ENOMEM  An entry's full path could not be allocated (nothing logged).
 * @retval value    A loader's non-zero result, unchanged, positive values included. Logged:
 *                  ``"loader('%s') rc = %d\n"`` with the full path.
 *
 * @par Ownership
 * None: the list and the paths are released before the call returns.
 *
 * @par Logging
 * Each failure, at error level, with the messages above.
 *
 * @par Blocking
 * The directory is read in full before the first loader runs; the loaders run inside the call,
 * on the calling thread, and it lasts as long as they do.
 *
 * @note A loader's negative result cannot be told from a failure of the walk by the value;
 *       the logged line tells them apart.
 *
 * @see torm_load_all_at, torm_dirent_loader_t
 */
int torm_load_all(const char* dir_path, torm_dirent_loader_t loader, void* cls);
/**
 * @brief Calls a loader with the record of every entry of a directory descriptor, in sorted
 *        order
 *
 * Reads the whole directory that `dirfd` refers to (torm_portable_scandirat of "." relative to
 * it, sorted with `alphasort`: the locale's collation order, byte order in the default locale),
 * then calls `loader_at` for each entry with `dirfd`, the entry's record and `cls`, so that
 * the loader can open the entry relative to `dirfd`. Nothing is skipped: ".", "..", hidden
 * files, subdirectories and special files all reach the loader. The walk stops at the first
 * loader that returns non-zero; what the loaders before it did is not undone. Entries added or
 * removed after the read are not noticed.
 *
 * @param[in] dirfd      An open descriptor of the directory (`O_PATH` will do). Not closed.
 * @param[in] loader_at  Called once per entry. Must not be null.
 * @param[in] cls        Passed to every loader call unchanged; may be null.
 *
 * @return 0 when every loader returned 0; otherwise the first non-zero loader result or a
 *         negative errno value:
 * @retval 0        Every entry was loaded.
 * @retval -EINVAL  `loader_at` is null (nothing logged).
 * @retval -errno   The directory could not be read (-ENOTDIR when `dirfd` is no directory,
 *                  -EBADF, -EACCES, -ENOMEM, ...). Logged: `"scandirat(%d) rc = %d\n"` with
 *                  `dirfd`.
 * @retval value    A loader's non-zero result, unchanged, positive values included. Logged:
 *                  ``"loader_at(%d, '%s') rc = %d\n"`` with `dirfd` and the entry's name.
 *
 * @par Ownership
 * None: the list is released before the call returns; `dirfd` stays the caller's.
 *
 * @par Logging
 * Each failure, at error level, with the messages above.
 *
 * @par Blocking
 * The directory is read in full before the first loader runs; the loaders run inside the call,
 * on the calling thread, and it lasts as long as they do.
 *
 * @note The record handed to the loader may be longer than `struct dirent` (names over 255
 *       bytes): a loader that keeps it copies it with its name's length, never by value.
 * @note A loader's negative result cannot be told from a failure of the walk by the value;
 *       the logged line tells them apart.
 *
 * @see torm_load_all, torm_portable_scandirat, torm_dirent_loader_at_t
 */
int torm_load_all_at(int dirfd, torm_dirent_loader_at_t loader_at, void* cls);

/* ---- One-shot commands ---- */

/**
 * @brief Runs one command to its end in a child process and reports how it ended
 *
 * With `use_shell` the child runs `/bin/sh -c cmd`; without it, it executes the program at
 * path `cmd` with `cmd` as its only argument (argument 0): no `PATH` search, no splitting into
 * words. Its environment is exactly `env`; the caller's own environment is never passed on.
 *
 * The command's descriptors: standard output is a pipe to this call; standard error is a
 * duplicate of `stderr_fd`, or closed when `stderr_fd` is negative; standard input is closed
 * (unless `stderr_fd` is 0, which then stays as it is). Every descriptor from 3 on is closed,
 * except `stderr_fd` itself when it is not close-on-exec in the caller: it then stays open under
 * its own number too. A `stderr_fd` of 0 or from 3 on that is close-on-exec in the caller is
 * open in the command only as its standard error, not under its own number. The command
 * inherits the caller's signal mask and the signals the caller ignores.
 *
 * Then, in this order:
 * - With a capture (`output` not null, `max_output` not 0): the call reads into the buffer from
 *   its first byte until `max_output` bytes have arrived or every holder of the command's output
 *   has closed it. A process that the command leaves in the background with its output open
 *   (`sleep 60 &`) therefore delays the return until it closes it or ends, unless the capture
 *   fills first.
 * - Whatever the command writes beyond a full capture, or all of it without a capture, is read
 *   and dropped until the command itself ends, so that it never blocks on a full pipe. Here a
 *   process left behind holding the output does not delay the return: the call watches the
 *   command's own end (through a process descriptor, or where the kernel or a seccomp profile
 *   refuses one, by asking at least every 10 ms).
 * - The child is reaped and its status decoded into `*exit_status`:
 *   - ended by itself: its exit code, 0 to 255;
 *   - ended by a signal: the raw wait status, that is the signal number, plus 128 when a core
 *     image was written (9 for `SIGKILL`), not 128 plus the signal as a shell reports it;
 *     logged;
 *   - not started, because the program could not be executed or a descriptor not moved: the
 *     errno value of that failure, for example 2 (`ENOENT`) for a missing program, 13
 *     (`EACCES`), 8 (`ENOEXEC`) for a file without a program format or `#!` line, 9 (`EBADF`)
 *     for a `stderr_fd` that is not open; nothing is logged and nothing is captured. Through
 *     the shell a missing program is the shell's affair instead: 127 and the shell's message
 *     on `stderr_fd`;
 *   - any other wait status (not expected): -1.
 *
 * @param[in]  cmd          With `use_shell`, a shell command line; otherwise the path of the
 *                          program. Must not be null.
 * @param[in]  env          Null-terminated array of name=value strings (see torm_make_env_str):
 *                          the command's whole environment. Null means an empty one. Not kept
 *                          after the call.
 * @param[in,out] output    Null: nothing is captured. Otherwise the capture: if `*output` is
 *                          null the call allocates `max_output` zero-filled bytes and stores
 *                          them in `*output` when it returns 0 (on failure `*output` stays
 *                          null); if `*output` is not null it must point to at least
 *                          `max_output` writable bytes, of which those after the captured ones
 *                          keep what they held.
 * @param[in]  max_output   Capacity of the capture in bytes. 0: nothing is captured or
 *                          allocated, and `*output` is not touched.
 * @param[in]  stderr_fd    An open descriptor that becomes the command's standard error (1
 *                          sends it into the capture with standard output). Negative: the
 *                          command runs with standard error closed.
 * @param[out] exit_status  Must not be null. Receives the decoded status above; written only
 *                          when the call returns 0.
 * @param[in]  use_shell    True: run `cmd` with `/bin/sh -c`. False: execute `cmd` directly.
 *
 * @return 0 when the command was started and has ended, or could not be started in the child
 *         (see `*exit_status`), whatever its status; otherwise a negative errno value:
 * @retval 0        `*exit_status` holds the decoded status; the capture, if any, is filled.
 * @retval -EINVAL  `cmd` or `exit_status` is null (nothing logged).
 * @retval -errno   The pipe could not be created (for example -EMFILE; logged:
 *                  `"pipe() rc = %d\n"`), or reading the capture failed (logged:
 *                  `"torm_read_uninterrupted rc = %zd\n"`; the command is reaped first and an
 *                  allocated buffer is freed).
 * @retval -EAGAIN  The child could not be created (a process limit). Logged:
 *                  `"fork() rc = %d\n"`. No child exists.
 * @retval -ENOSPC  The child could not be created. Logged: `"fork() rc = %d\n"`.
 * @retval -ENOMEM  The child could not be created for lack of memory (logged:
 *                  `"fork() rc = %d\n"`), or the capture buffer could not be allocated
 *                  (nothing logged; the command is reaped first).
 * @retval -ECHILD  Waiting for the command failed because the caller reaps children on its
 *                  own (`SIGCHLD` ignored, or a wait for any child elsewhere in the process).
 *                  Logged: `"waitpid(%d) rc = %d\n"` with the child's id, as for any other
 *                  failed wait; an allocated buffer is freed.
 *
 * @par Ownership
 * A buffer that the call allocated belongs to the caller once the call has returned 0; it is
 * released with `free`. On every failure the call has freed it. On every path the pipe is
 * closed and the child reaped before the call returns; processes that the command left in the
 * background are not the call's and go on running.
 *
 * @par Logging
 * At error level: a command ended by a signal gives
 * ``"WARN: command '%s' failed with signal %d\n"`` with `cmd` and the signal number (written
 * through torm_log_error, so on standard error its level word is ERROR), and the failures
 * above give their lines. A command that could not be started logs nothing.
 *
 * @par Blocking
 * Blocks the calling thread until the command has ended, without a time limit; a capture that
 * does not fill also waits for every other holder of the output. On the -ENOMEM path of the
 * buffer and on a failed read the pipe is closed first (a command that goes on writing fails
 * at once), then the call waits for the command to end.
 *
 * @note A capture that fills `max_output` has no terminating NUL, and nothing returns the
 *       number of bytes captured. For text, let the call allocate (or clear the buffer) and
 *       treat `strnlen(*output, max_output) == max_output` as full and possibly cut, or pass a
 *       zeroed buffer one byte larger than `max_output`. Output that contains NUL bytes cannot
 *       be measured.
 * @note `*exit_status` 9 is `exit 9`, death by `SIGKILL`, or a `stderr_fd` that is not open;
 *       2 is `exit 2` or, without the shell, a missing program. The value alone cannot tell
 *       them apart. Only the signal is logged, as the "WARN: command" line (with
 *       `_TORM_ERROR_MESSAGES` on); a failed start logs nothing. A caller that needs to know
 *       checks the program with `access(cmd, X_OK)` and `stderr_fd` with
 *       `fcntl(stderr_fd, F_GETFD)` before the call, or watches for that log line.
 * @note The command's end is found by its process id only: other children of the caller are
 *       left alone, but a caller that reaps any child makes the wait fail with -ECHILD after
 *       the command has run.
 *
 * @see torm_make_env_str, torm_read_uninterrupted
 */
int torm_subprocess(const char* cmd, const char** env, char** output, size_t max_output,
                    int stderr_fd, int* exit_status, bool use_shell);

/* ---- Text conversions ---- */

/**
 * @brief Reads a decimal number at the start of a text
 *
 * Converts with the signed 64-bit conversion `strtoll` in base 10 (not `strtoull`): leading
 * white space is skipped, one '+' or '-' is taken, then digits up to the first other
 * character; what follows is ignored. Out-of-range values are not reported: a negative number
 * comes back in two's complement ("-1" gives 18446744073709551615), a number above the signed
 * range comes back as 9223372036854775807, one below it as 9223372036854775808. `errno` is not
 * examined (the conversion may set it to `ERANGE`).
 *
 * @param[in]  uint64_str  The text. Must not be null.
 * @param[out] success     Must not be null. Set to true when at least one digit was read
 *                         (" 7x" gives 7 and true), false otherwise.
 *
 * @return The number, or:
 * @retval 0                     No digits were read (`*success` false): the empty string,
 *                               letters, a lone sign.
 * @retval 18446744073709551594  `uint64_str` or `success` is null: -EINVAL as `uint64_t`,
 *                               with `*success` untouched.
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
 * @note The result for a null argument is also a valid number: initialise `*success` to false
 *       and trust the result only when it became true.
 */
uint64_t torm_parse_uint64(const char* uint64_str, bool* success);
/**
 * @brief Splits one KEY=VALUE text in place at its first '='
 *
 * Overwrites the first '=' of `keyvalue` with a NUL and points `*key` at the text and `*value`
 * at the character after the former '='. Nothing is allocated and nothing is copied: both
 * results point into `keyvalue`. "X=Y=Z" gives X and Y=Z; "=v" an empty key; "K=" an empty
 * value.
 *
 * @param[in,out] keyvalue  The NUL-terminated text; must be writable. Must not be null.
 * @param[out]    key       Receives the key. Must not be null.
 * @param[out]    value     Receives the value. Must not be null.
 *
 * @return The length of the whole text before the split (key, '=' and value, without the NUL,
 *         as an `int`: 5 for "X=Y=Z"), or:
 * @retval -EINVAL  An argument is null, or the text holds no '=': nothing is changed.
 *
 * @par Ownership
 * `*key` and `*value` point into `keyvalue` and live as long as it does.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @note The split consumes the '=': calling it again on the same text gives -EINVAL, unless the
 *       value holds another '='.
 *
 * @see torm_make_env_str
 */
int torm_keyvalue_next(char* keyvalue, char** key, char** value);
/**
 * @brief Builds a KEY=VALUE environment entry in a new string
 *
 * Allocates `strlen(key) + strlen(value) + 2` zero-filled bytes and writes `key`, '=' and
 * `value` into them: key K with an empty value gives "K=". Neither part is checked (a key may
 * hold '='). The entries are of the form that torm_subprocess takes in its `env`.
 *
 * @param[in]  key    The name. Must not be null.
 * @param[in]  value  The value. Must not be null; may be empty.
 * @param[out] ret    Must not be null. Receives the new string; untouched on failure.
 *
 * @return 0 on success, otherwise a negative errno value:
 * @retval 0        `*ret` holds the new string.
 * @retval -EINVAL  `key`, `value` or `ret` is null.
 * @retval -ENOMEM  The string could not be allocated.
 *
 * @par Ownership
 * The string belongs to the caller, who releases it with `free`.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_subprocess, torm_keyvalue_next
 */
int torm_make_env_str(const char* key, const char* value, char** ret);

#ifdef __cplusplus
}
#endif

#endif
