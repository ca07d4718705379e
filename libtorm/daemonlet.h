/* SPDX-License-Identifier: MIT */
/**
 * @file daemonlet.h
 * @brief Daemonlets, long-running helper processes fed through a pipe
 *
 * A daemonlet is one process of the runner program `daemonlet` from the configured helpers
 * directory, started once for an action with the action's command as its argument. The daemon
 * then sends it one request after another on its standard input and, in synchronous use, reads
 * back one reply line per request from its standard output; at the end it stops the daemonlet.
 *
 * The byte streams, which the runner's side follows:
 * - Ready: once it can take requests, the runner writes one byte of any value to its standard
 *   output. A synchronous start waits for it; an asynchronous one does not read it.
 * - Request, daemon to runner: one line per environment entry, the entry's bytes exactly as given
 *   (normally name=value, as `torm_make_env_str` makes them) and a newline, then the end marker
 *   line "done". No count, quoting or escaping; a request may be the end marker alone.
 * - Reply, runner to daemon, synchronous use only: the action's exit status, 0 to 255, in decimal
 *   and a newline, one line per request in request order.
 *
 * Requests and replies pair up by order alone, so a daemonlet has at most one request in flight.
 * No call takes a lock: the caller serialises start, requests and stop on one record.
 *
 * The log messages quoted at each call go through the logging facility at the level named there,
 * each as one line with its newline.
 *
 * The runner learns nothing from its arguments or its environment about which use applies, so
 * it writes a reply for every request. Use one daemonlet in one way only: asynchronous in its
 * start and in every request, or synchronous throughout (see `torm_daemonlet_send_command`).
 */
#ifndef LIBTORM_DAEMONLET_H
#define LIBTORM_DAEMONLET_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "config.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief The handle of one daemonlet: the daemon's two pipe ends and the process id
 *
 * Owned by the caller; the library never allocates one. Before the first start set `pid` to a
 * value that is not positive and both descriptors to -1. A record with a positive `pid` counts as
 * running: `torm_daemonlet_start` fills all three fields together, only on success, and
 * `torm_daemonlet_stop` sets all three to -1. A daemonlet that ended by itself still counts as
 * running until it is stopped.
 *
 * @see torm_daemonlet_start, torm_daemonlet_send_command, torm_daemonlet_stop
 */
struct torm_daemonlet {
  int stdin;  /**< The daemon's end of the request pipe (the write end; the runner reads the other
                   end as its standard input); -1 when closed. */
  int stdout; /**< The daemon's end of the reply pipe (the read end; the runner writes the other end
                   as its standard output); -1 when closed. */
  pid_t pid;  /**< Process id of the running daemonlet; not positive when none runs, -1 after a
                   stop. */
};

/**
 * @brief Starts a daemonlet running the runner program for one action's command
 *
 * In this order:
 * - When `daemonlet->pid` is positive the record counts as running and nothing is done (even if
 *   that process has ended meanwhile).
 * - The runner path is "%s/daemonlet" with `cfg->helpers_dir`; the runner is accepted only if it
 *   is a regular file and one of these holds, tested in turn: the owner-execute bit is set and the
 *   file's owner is the effective user id; the group-execute bit is set and the file's group is
 *   the effective group id; the others-execute bit is set. The superuser gets no exception.
 * - Whether `*error_fd` is an open descriptor is checked before any pipe is made, so that a pipe
 *   end given the number of a closed `*error_fd` cannot pass for the runner's standard error.
 * - Two pipes are made and the runner is started with argument 0 "tormd-daemonlet" and argument 1
 *   `command`, nothing else. Its descriptor 0 is the read end of the request pipe, 1 the write end
 *   of the reply pipe, 2 a duplicate of `*error_fd`; every other descriptor is closed in it. Its
 *   whole environment is these six variables, in this order: `TORM_GLOBAL_METADATA` ("%s/metadata/"
 *   with `cfg->mountpoint`, trailing slash included), `TORM_MOUNTPOINT` (`cfg->mountpoint`),
 *   `TORM_HELPERS` (`cfg->helpers_dir`), `TORM_LOGFILE` (`cfg->logfile_path`), `TORM_CONFIG_FILE`
 *   (`cfg->config_path`), `TORM_INSTANCE` (`cfg->instance_str`, at most 64 characters). A field
 *   that is null gives an empty value (the metadata directory too); all six are always set. The runner path and the metadata
 *   directory hold at most 4095 characters; longer text is cut.
 * - When `*error_fd` is not open, or the runner cannot be set up or executed (a bad interpreter
 *   line, say), a stand-in process that ends at once with status 1 takes the runner's place, and
 *   the start goes on as for a runner that ended before it was ready.
 * - Unless `async` is set, one byte is read from the reply pipe: any value means that the runner
 *   is ready, and the byte is consumed.
 * - The record receives the process id and the daemon's two pipe ends.
 *
 * @param[in]  cfg        Configuration record: supplies `helpers_dir`, `mountpoint`,
 *                        `logfile_path`, `config_path` and `instance_str`. Must not be null.
 * @param[in,out] daemonlet  The record to fill; see struct torm_daemonlet for its initial values.
 *                        Must not be null. Written only when the call starts a daemonlet.
 * @param[in]  command    The action's command, handed to the runner as argument 1. Must not be
 *                        null.
 * @param[in]  name       The action's name, used only in a log message. Should not be null.
 * @param[in]  async      false: wait for the runner's ready byte before returning. true: return as
 *                        soon as the process exists; the ready byte stays unread in the reply pipe.
 * @param[in]  error_fd   Points to an open descriptor that becomes the runner's standard error.
 *                        Must not be null. It is moved after descriptors 0 and 1 have become the
 *                        pipes, so 0 or 1 gives the runner one of its own pipes as standard error.
 *
 * @return 0 when the daemonlet was started (in synchronous use: and is ready), or when the record
 *         already counted as running; otherwise -1 or a negative errno value, with the record
 *         untouched:
 * @retval 0        Started, or already running (nothing done).
 * @retval -1       The runner is missing (its status cannot be read, or `cfg->helpers_dir` is
 *                  null) or it is not a regular file executable as tested above.
 * @retval -EINVAL  `cfg`, `daemonlet`, `command` or `error_fd` is null (nothing logged).
 * @retval -ENOMEM  The runner's environment could not be allocated (nothing logged).
 * @retval -ECHILD  Synchronous use only: the runner ended, or closed its standard output, before
 *                  its ready byte; also when `*error_fd` was not open or the runner could not be
 *                  executed.
 * @retval -errno   A pipe or the process could not be made (for example -EMFILE, -EAGAIN), or the
 *                  ready byte could not be read.
 *
 * @par Ownership
 * On success the record holds the daemon's two pipe ends and the child process until
 * `torm_daemonlet_stop` closes and reaps them; this holds in asynchronous use even for a
 * stand-in that has already ended. Both pipe ends are close-on-exec, so no other program the
 * daemon starts keeps the request pipe open. On failure nothing is left behind: every pipe end is
 * closed and a child that was started is reaped (first killed with `SIGKILL` if it still runs).
 *
 * @par Logging
 * At error level: "stat('%s') rc = %d" (the runner path and -1);
 * "%s is not a regular file, or is not executable for tormd"; "pipe rc = %d";
 * "fork() rc = %d" when the process cannot be made; and, when the runner ends before its ready
 * byte, "torm_read_uninterrupted(%d PID=%d action='%s') rc = %d" with the reply pipe's
 * descriptor, the process id, `name` and 0. A failed read of the ready byte is not logged.
 * When `*error_fd` is not open, "[torm error async] dup2 stderr to null failed" and its newline
 * are written with one raw write straight to descriptor 2, without the log prefix and even when
 * logging goes to syslog, but only while `_TORM_ERROR_MESSAGES` is set. A runner that cannot be
 * executed gives no message of its own.
 *
 * @par Blocking
 * In synchronous use, blocks without a time limit until the runner writes its first byte or
 * closes its standard output (or ends). In asynchronous use it does not wait for the runner.
 *
 * @note The runner starts with the caller's signal mask, and the signals the caller ignores stay
 *       ignored in it, as for any program executed. A caller that blocks or ignores `SIGINT` while
 *       it starts a daemonlet hands that on to a runner that does not set up `SIGINT` itself
 *       (the reference runner does), and `torm_daemonlet_stop` then relies on the runner ending
 *       at the end of its input.
 * @note In asynchronous use the ready byte is never read: a later synchronous request on the same
 *       daemonlet would read it as the start of its reply (see `torm_daemonlet_send_command`).
 *
 * @see torm_daemonlet_send_command, torm_daemonlet_stop
 */
int torm_daemonlet_start(struct torm_config* cfg, struct torm_daemonlet* daemonlet, const char* command,
                         const char* name, bool async, int* error_fd);

/**
 * @brief Stops a daemonlet: ends its input, interrupts it and reaps it
 *
 * In this order:
 * - When `pid` is not positive, or either descriptor is negative, nothing is done.
 * - Asks, without blocking, whether the daemonlet has already ended. If it has, or the system
 *   knows no such child, the record is reset and no signal is sent; the exit status of a
 *   daemonlet that ended by itself is not reported.
 * - Closes the request pipe, so that the runner reads the end of its input, and sends it `SIGINT`.
 *   Only when that close fails, `SIGTERM` is sent instead.
 * - Waits for the daemonlet's process id (only that one), repeating the wait when a signal
 *   interrupts it, and resets the record: `pid`, `stdin` and `stdout` all -1, both pipe ends
 *   closed.
 *
 * @param[in,out] daemonlet    The record; must not be null. Afterwards all three fields are -1,
 *                             except when there was nothing to stop (then it is unchanged).
 * @param[in]     action_name  The action's name, used only in log messages. Should not be null.
 *
 * @return 0 when there was nothing to stop, when the daemonlet had already ended, or when the
 *         system reports no such child (so a caller that ignores `SIGCHLD` always gets 0);
 *         otherwise the daemonlet's wait status word as `waitpid` gives it, never negative, to be
 *         read with `WIFEXITED`, `WEXITSTATUS`, `WIFSIGNALED` and `WTERMSIG`. Only a null record
 *         gives a negative result:
 * @retval 0        Nothing to stop, already ended, no such child, or an exit with status 0.
 * @retval 2        The daemonlet died of the `SIGINT` (the wait status of that death).
 * @retval -EINVAL  `daemonlet` is null (nothing logged).
 * @retval >0       Any other wait status word, for example 256 for an exit with status 1.
 *
 * @par Ownership
 * The record's two pipe ends are closed and its process is reaped; the record itself stays the
 * caller's and can be started again.
 *
 * @par Logging
 * At debug level, once: "Daemonlet %d (%s) dead" with the process id and `action_name` (not when
 * there was nothing to stop). At error level: "close(%d PID=%d name=%s) rc = %d" with the
 * descriptor, the process id, `action_name` and -1 when the request pipe cannot be closed;
 * "kill(PID=%d name=%s) rc = %d" with the process id, `action_name` and -1 when `SIGINT` cannot
 * be sent.
 *
 * @par Blocking
 * Blocks without a time limit until the daemonlet has ended. A runner that neither ends at the end
 * of its input nor on `SIGINT` (one that ignores it, say) keeps the caller waiting for ever.
 *
 * @note The result 0 does not tell an exit with status 0 from a daemonlet that had already ended
 *       or was never running.
 *
 * @see torm_daemonlet_start
 */
int torm_daemonlet_stop(struct torm_daemonlet* daemonlet, const char* action_name);

/**
 * @brief Sends one request to a running daemonlet and, in synchronous use, reads its exit status
 *
 * In this order:
 * - Logs the request and every entry at debug level, before anything is checked or written.
 * - Refuses the whole request, writing nothing anywhere, when `pid` is not positive: such a
 *   record names no running daemonlet, and its descriptors may lead elsewhere (a zero-filled
 *   record's are the caller's standard input).
 * - Refuses the whole request, writing nothing, when an entry is null, holds a newline, is exactly
 *   "done", or is longer than 4094 characters: the runner could not tell such an entry from the
 *   line structure (or the line would not fit the 4095-byte line buffer with its newline).
 * - Writes each entry and a newline, one write per line in array order, then the end marker
 *   line "done"; after a failed write nothing more is sent (no further entry and no end marker).
 * - In asynchronous use, sets `*daemonlet_rc` to 0 and returns without reading anything.
 * - Otherwise reads one reply line with `torm_daemonlet_read_int64` and accepts a value from 0 to
 *   255 as the action's exit status.
 *
 * The record is never changed, and no failure stops the daemonlet: the caller decides what
 * follows (`torm_daemonlet_stop`, say).
 *
 * @param[in]  env           Array of `num_env` entries, normally name=value texts. May be null
 *                           only when `num_env` is 0.
 * @param[in]  num_env       Number of entries, 0 or more; with 0 the request is the end marker alone.
 * @param[in]  name          The action's name, used only in log messages. Should not be null.
 * @param[in]  async         true: send the request and return without reading a reply.
 * @param[out] daemonlet_rc  Receives the exit status read from the reply, or 0 in asynchronous
 *                           use. Must not be null. Also written for a reply outside 0 to 255 (the
 *                           value read) and for a reply with a byte it may not hold (the value up
 *                           to that byte); not written when the request is refused or a write
 *                           fails.
 * @param[in]  daemonlet     A record started by `torm_daemonlet_start`, with a positive `pid`;
 *                           only `stdin`, `stdout` and `pid` are read. Must not be null.
 *
 * @return 0 when the request was written and, in synchronous use, a reply from 0 to 255 was read;
 *         otherwise -1 or a negative errno value:
 * @retval 0        Sent (and, in synchronous use, answered with 0 to 255 in `*daemonlet_rc`).
 * @retval -EAGAIN  A write or the reading failed with `-EPIPE` (the daemonlet has gone), or the
 *                  reply's value lies outside 0 to 255.
 * @retval -EINVAL  `daemonlet` or `daemonlet_rc` is null, `num_env` is negative, or `env` is null
 *                  with `num_env` above 0 (nothing logged, nothing sent).
 * @retval -1       The record's `pid` is not positive (a record never started, stopped or
 *                  zero-filled; nothing written); an entry was refused; a write failed otherwise
 *                  (for example with `-EBADF` when the record's `stdin` is -1); or the reply could
 *                  not be read, ended before its newline (the daemonlet ended while the caller
 *                  waited) or held a byte it may not hold.
 *
 * @par Ownership
 * None: the entries stay the caller's and the record is not changed.
 *
 * @par Logging
 * At debug level: "run daemonlet (async=%d): '%s'" with `async` as 0 or 1 and `name`, then
 * "daemonlet env: '%s'" for every entry (a null entry shows as empty). At error level:
 * "daemonlet '%s' (PID=%d) is not running, request not sent" with `name` and `pid`;
 * "daemonlet '%s': entry %u %s, request not sent" with `name`, the entry's index from 0 and the
 * reason (is null; is longer than 4094 characters; contains a newline; is the end marker
 * "done"); "torm_write_uninterrupted(%d) to daemonlet '%s' rc = %d" with the descriptor, `name`
 * and the write's negative result;
 * "torm_action_daemonlet_read_int64('%s') rc = %d" with `name` and the reading's result; and
 * "torm_daemonlet_read_int64('%s', PID=%d) exit status %d" with `name`, `pid` and the value's
 * low 32 bits for a value outside 0 to 255.
 *
 * @par Blocking
 * A write blocks while the request pipe is full (a runner that does not read). In synchronous
 * use the call then waits without a time limit until the runner writes its reply line or ends.
 *
 * @note Asynchronous and synchronous use mixed on one daemonlet read a stale reply. The runner
 *       answers every request, since it cannot know that nobody reads the replies of asynchronous
 *       ones; those replies, and the ready byte of an asynchronous start, stay in the reply pipe,
 *       and the next synchronous request reads the oldest of them instead of its own reply (the
 *       reference runner's ready byte "R" gives -1). Replies and requests then stay out of step.
 * @note A write to a daemonlet that has ended raises `SIGPIPE` in the calling process, whose
 *       default action ends the process. The library installs no signal handling: a caller that
 *       ignores, blocks or catches `SIGPIPE` gets -EAGAIN instead (a handler runs first).
 * @note In asynchronous use 0 says only that the request was written, not how the action ended.
 *
 * @see torm_daemonlet_start, torm_daemonlet_read_int64, torm_make_env_str
 */
int torm_daemonlet_send_command(char** env, int num_env, const char* name, bool async, int64_t* daemonlet_rc,
                                struct torm_daemonlet* daemonlet);

/**
 * @brief Reads one reply line holding a signed decimal number
 *
 * Reads one byte per call, so nothing past the newline is taken from `fd`. The line is an optional
 * "-" as its very first byte, digits '0' to '9' and a newline; a line without digits reads as 0.
 * There is no limit on the number of digits and no overflow check: the value wraps in 64-bit
 * two's-complement arithmetic.
 *
 * @param[in]  fd   Descriptor to read from, normally a daemonlet's `stdout`.
 * @param[out] ret  Receives the value. Must not be null. Written on success and for -EINVAL (the
 *                  value up to the bad byte, with its sign); not written otherwise.
 *
 * @return 0 when a whole line was read; otherwise a negative errno value:
 * @retval 0        The line's value is in `*ret`.
 * @retval -EAGAIN  End of file before the newline (also the read's own -EAGAIN on a non-blocking
 *                  descriptor with nothing to read). The bytes taken so far are lost.
 * @retval -EINVAL  `ret` is null (nothing read), or a byte the line may not hold: a plus sign, a
 *                  blank, a carriage return, a second "-" or any other byte that is not a digit.
 *                  The rest of that line is then taken from `fd` as far as it has already arrived,
 *                  without waiting, so that the next reading usually starts at a line of its own.
 * @retval -errno   The read failed otherwise.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * On a blocking descriptor, waits without a time limit until the newline or the end of file.
 *
 * @see torm_daemonlet_send_command
 */
int torm_daemonlet_read_int64(int fd, int64_t* ret);

#ifdef __cplusplus
}
#endif

#endif
