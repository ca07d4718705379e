/* SPDX-License-Identifier: MIT */
/**
 * @file
 * @brief The line-oriented INI reader.
 *
 * The reader reads a file line by line and calls a handler of the caller's once for every entry,
 * in file order, with the current section's name, the entry's name and its value. It interprets
 * nothing itself: what the entries mean is the handler's business. The daemon's configuration
 * file is read with it (torm_config_load).
 *
 * Syntax. Each line first loses its leading white space (space, tab, newline, vertical tab, form
 * feed, carriage return, whatever the locale); then:
 * - an empty line, and a line whose first character is ";" or "#", is ignored;
 * - a line whose first character is "[" is a section line: the section's name is the text after
 *   the "[" up to the first "]", unchanged (white space included) and cut to its first 49 bytes;
 *   text after that "]" is ignored. A section line without a "]" before an inline comment or the
 *   end of the line is in error. Entries before the first section line have the empty section
 *   name;
 * - any other line is an entry: a name, a divider and a value. The divider is the first "="
 *   before any inline comment, and only when there is none the first ":" (in a:b=c the name is
 *   a:b and the value c). A line without a divider before an inline comment or its end is in
 *   error. The name is the text before the divider less its trailing white space (it may be
 *   empty); the value is the text after it less its leading white space, cut at its inline
 *   comment and less its trailing white space (it may be empty).
 *
 * An inline comment is a ";" directly after a white-space character; it runs to the end of the
 * line. A ";" after any other character, or as the first character of a value or of a section
 * name, is ordinary text. There are no continuation lines, names are not case-folded, and
 * nothing is unquoted or unescaped. The UTF-8 byte-order mark (EF BB BF) is skipped at the start
 * of the first line that a call reads, and only there.
 *
 * Lines are read at most 4095 bytes at a time: a longer line arrives in pieces, each handled and
 * counted as a line of its own. A NUL byte inside a line ends the text of that line.
 */
#ifndef LIBTORM_INI_H
#define LIBTORM_INI_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief The caller's handler, called once per entry.
 *
 * Called once per entry; non-zero goes on, 0 reports an error at the line. The three texts live
 * only for the call: the section is the reader's own buffer and the name and value point into
 * its line buffer, so a handler copies whatever it keeps. The handler runs with the stream
 * locked (see ini_parse_file).
 *
 * @param[in] user     The `user` pointer given to ini_parse or ini_parse_file, unchanged (may be
 *                     null).
 * @param[in] section  The current section's name, never null; empty before the first section
 *                     line.
 * @param[in] name     The entry's name, never null; may be empty.
 * @param[in] value    The entry's value, never null; may be empty.
 *
 * @return Non-zero to go on reading; 0 to put the entry's line in error, which ends the reading
 *         with that line's number.
 */
typedef int (*ini_handler)(void* user, const char* section, const char* name, const char* value);

/**
 * @brief Reads an open INI stream to its end or to its first error, calling a handler per entry.
 *
 * Reads `file` from its current position, line by line (at most 4095 bytes at a time), and
 * calls `handler` for every entry, with the syntax described for this header. Reading stops at
 * the end of the stream, at the first line in error (malformed, or rejected by the handler), at
 * a failed read, or at a line past INT_MAX lines. The lines after the stop are not read; the
 * handler calls already made stand. The stream is left open, positioned after the last line
 * read.
 *
 * @param[in,out] file     An open stream to read from. Must not be null.
 * @param[in]     handler  Called once per entry, in file order. Must not be null.
 * @param[in]     user     Passed unchanged to every call of `handler`; may be null.
 *
 * @return 0 when the whole stream was read; the positive number of the first line in error;
 *         otherwise a negative errno value:
 * @retval 0           Every line was accepted (also for an empty stream).
 * @retval >0          The number, counted from 1, of the first line in error: a section line
 *                     without its "]", an entry line without a divider, or an entry the handler
 *                     rejected.
 * @retval -errno      A read failed: its negated errno (for instance -EIO, -EISDIR for a
 *                     directory, -EAGAIN on a non-blocking stream without data). A failed read
 *                     is not taken for the end of the file. An error flag the stream carried
 *                     from before the call is not taken for a failed read.
 * @retval -EOVERFLOW  The stream holds more than INT_MAX lines, whose numbers an int cannot
 *                     hold; the first INT_MAX lines were handled.
 * @retval -EINVAL     `file` or `handler` is null (nothing read).
 *
 * @par Ownership
 * None: the stream stays the caller's, and the texts handed to the handler are the reader's.
 *
 * @par Logging
 * Logs nothing; the caller reports the result.
 *
 * @par Blocking
 * Reading blocks without a time limit while the stream has no data (a pipe, a terminal, a FIFO).
 * The stream is locked for the whole reading, handler calls included: other threads using the
 * same stream wait until the reading ends.
 *
 * @note On a non-blocking stream the reader does not wait for the end of a line: the part of a
 *       line that has arrived is handled as a whole line, and the reading then ends with -EAGAIN.
 *
 * @see ini_parse, ini_handler
 */
int ini_parse_file(FILE* file, ini_handler handler, void* user);

/**
 * @brief Opens an INI file by its name and reads it as ini_parse_file does.
 *
 * Opens `filename` for reading (mode "r"), reads it with ini_parse_file, and closes it.
 *
 * @param[in] filename  Path of the file. Must not be null.
 * @param[in] handler   Called once per entry, in file order. Must not be null.
 * @param[in] user      Passed unchanged to every call of `handler`; may be null.
 *
 * @return The result of ini_parse_file; -1 when the file cannot be opened:
 * @retval 0           Every line was accepted.
 * @retval >0          The number of the first line in error.
 * @retval -1          The file cannot be opened; errno tells why.
 * @retval -errno      A read failed (-EISDIR when `filename` names a directory).
 * @retval -EOVERFLOW  The file holds more than INT_MAX lines.
 * @retval -EINVAL     `filename` or `handler` is null (nothing opened).
 *
 * @par Ownership
 * None: the file is closed on every path.
 *
 * @par Logging
 * Logs nothing; the caller reports the result.
 *
 * @par Blocking
 * Opening a FIFO blocks until a writer opens it, and reading blocks while it has no data, both
 * without a time limit.
 *
 * @note A read failing with EPERM would give -1 as well, like a failed open; only errno after a
 *       failed open is meaningful.
 *
 * @see ini_parse_file
 */
int ini_parse(const char* filename, ini_handler handler, void* user);

#ifdef __cplusplus
}
#endif

#endif
