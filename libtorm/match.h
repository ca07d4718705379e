/* SPDX-License-Identifier: MIT */
/**
 * @file
 * @brief Pattern matching: lists of POSIX extended regular expressions and first-match
 *        search
 *
 * A pattern list is held by the caller as three variables, which every list call receives by
 * address or by value:
 * - `strings` (char**): heap array of heap copies of the pattern texts, in the order they were
 *   appended, with one slot more than there are patterns; that last slot holds a null.
 * - `regexes` (regex_t*): heap array of the compiled patterns, in the same order, each stored by
 *   value.
 * - `len` (size_t): the number of patterns.
 *
 * An empty list is a null `strings`, a null `regexes` and a `len` of 0. Entry i of both arrays
 * belongs to the same pattern. A list grows with torm_match_regex_append(), is only read by the
 * matching calls, and is released with torm_match_regexes_free(). No call takes a lock: the
 * caller keeps appending and freeing a list from overlapping any other use of it.
 *
 * Patterns are compiled with REG_EXTENDED | REG_NEWLINE: neither '.' nor a non-matching bracket
 * expression ([^...]) matches a newline of the path, and '^' and '$' also match just after and
 * just before one. A pattern matches when it matches anywhere in the path, unless it anchors
 * itself.
 */
#ifndef LIBTORM_MATCH_H
#define LIBTORM_MATCH_H

#include <regex.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Compiles one extended regular expression into the caller's record
 *
 * Compiles `str` into `*regex` with REG_EXTENDED | REG_NEWLINE. Unlike the patterns of a list,
 * a pattern compiled here can report submatch positions to the caller's own regexec.
 *
 * @param[out] regex  Receives the compiled pattern. Must not be null.
 * @param[in]  str    The pattern, NUL-terminated. Must not be null.
 *
 * @return 0 on success; otherwise -EINVAL:
 * @retval 0        `*regex` holds the compiled pattern.
 * @retval -EINVAL  `regex` or `str` is null, or the pattern does not compile, whatever the
 *                  reason (the compiler running out of memory included). `*regex` then holds
 *                  nothing that needs releasing.
 *
 * @par Ownership
 * On 0 the caller owns the compiled pattern and releases it with regfree.
 *
 * @par Logging
 * Nothing is logged, not even a pattern that does not compile.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_match_regex
 */
int torm_match_regex_init(regex_t* regex, const char* str);

/**
 * @brief Appends one pattern to a pattern list
 *
 * In this order: compiles `next` with REG_EXTENDED | REG_NEWLINE | REG_NOSUB (patterns of a list
 * only answer yes or no); enlarges the strings array to `*len` + 2 slots and then the regexes
 * array to `*len` + 1 entries, storing each enlarged array into the caller's variable at once (a
 * null array is allocated new); stores a heap copy of `next` in strings slot `*len`, a null in
 * the slot after it and the compiled pattern in regexes entry `*len`; adds one to `*len`.
 *
 * @param[in,out] strings  Address of the list's strings array. Must not be null; `*strings` is
 *                         null for an empty list. May be replaced, on failure too.
 * @param[in,out] regexes  Address of the list's regexes array. Must not be null; `*regexes` is
 *                         null for an empty list. May be replaced, on failure too.
 * @param[in,out] len      Address of the list's count; one more on success, unchanged on
 *                         failure. Must not be null.
 * @param[in]     next     The pattern, NUL-terminated. Must not be null; it is copied, and stays
 *                         the caller's.
 *
 * @return 0 on success; otherwise a negative errno value, and the list is still a valid list of
 *         `*len` patterns:
 * @retval 0        The pattern is the list's last entry.
 * @retval -EINVAL  A pointer argument is null (nothing logged), or the pattern does not compile
 *                  (logged). The list is unchanged.
 * @retval -ENOMEM  An array could not be enlarged, or the copy could not be made (nothing
 *                  logged). An array that was already enlarged is in the caller's variable (it
 *                  may have moved) and holds the same entries, the strings array still has a
 *                  null right after the last pattern, and the compiled pattern of `next` is
 *                  released.
 *
 * @par Ownership
 * The list owns the copies, the compiled patterns and both arrays; the caller releases them all
 * with torm_match_regexes_free(`*strings`, `*regexes`, `*len`), after a failed append too.
 *
 * @par Logging
 * A pattern that does not compile is logged at error level (torm_log_error) as
 * "regcomp(%s) rc = %d", with the pattern and the compiler's result code.
 *
 * @par Blocking
 * Does not block.
 *
 * @note The compiler running out of memory counts as a pattern that does not compile: -EINVAL
 *       with the "regcomp" line (its code is REG_ESPACE), not -ENOMEM.
 *
 * @see torm_match_regexes_free, torm_match_first_regex
 */
int torm_match_regex_append(char*** strings, regex_t** regexes, size_t* len, const char* next);

/**
 * @brief Releases a pattern list
 *
 * Returns at once when both arrays are null. Otherwise, for each of the `len` patterns: releases
 * its text and sets its slot to null, when the strings array is not null; releases its compiled
 * pattern (regfree), when the regexes array is not null. Then releases each array that is not
 * null.
 *
 * @param[in,out] regex_strs  The list's strings array, or null.
 * @param[in,out] regexes     The list's regexes array, or null.
 * @param[in]     len         The list's count. Must not exceed the entries of an array that is
 *                            not null.
 *
 * @return Always 0.
 * @retval 0  The list is released (or both arrays were null and nothing was touched).
 *
 * @par Ownership
 * Everything the list owned is released. The caller's own variables are not reset: they hold
 * released pointers, and the caller sets both arrays to null and the count to 0 before it
 * reuses the list.
 *
 * @par Logging
 * Nothing is logged.
 *
 * @par Blocking
 * Does not block.
 *
 * @see torm_match_regex_append
 */
int torm_match_regexes_free(char** regex_strs, regex_t* regexes, size_t len);

/**
 * @brief Tells whether a path matches one compiled pattern
 *
 * Runs the matcher on `path` with no submatch array and no execution flags (regexec with 0, a
 * null array and 0).
 *
 * @param[in] path   The text to match, NUL-terminated. Must not be null.
 * @param[in] regex  A compiled pattern: from torm_match_regex_init() or an entry of a list's
 *                   regexes array. Must not be null.
 *
 * @return 1 or 0 for a match or none; a negative value on an error:
 * @retval 1        `path` matches.
 * @retval 0        `path` does not match.
 * @retval -EINVAL  `path` or `regex` is null (nothing logged).
 * @retval <0       The matcher failed: its result code negated, such as -REG_ESPACE when it ran
 *                  out of memory (logged).
 *
 * @par Ownership
 * None: nothing is kept of `path` or `regex`.
 *
 * @par Logging
 * A matcher error is logged at error level (torm_log_error) as "regexec(%s) rc = %d", with
 * `path` and the matcher's (positive) result code.
 *
 * @par Blocking
 * Does not block; the time depends on the pattern and the length of `path`.
 *
 * @note A negative matcher result is a regex code, not an errno value: -REG_ESPACE has the same
 *       number as -ENOMEM with glibc.
 *
 * @see torm_match_first_regex
 */
int torm_match_regex(const char* path, regex_t* regex);

/**
 * @brief Finds the first pattern of a list that matches a path
 *
 * Tries the patterns in order, index 0 first, with torm_match_regex(), and stops at the first
 * that matches or fails.
 *
 * @param[in] path         The text to match, NUL-terminated. Must not be null.
 * @param[in] regexes      The list's regexes array. May be null only when `num_regexes` is 0.
 * @param[in] num_regexes  Number of patterns to try, normally the list's count.
 *
 * @return The index of the first matching pattern, from 0 to `num_regexes` - 1; `num_regexes`
 *         when none matches; a negative value on an error:
 * @retval num_regexes  No pattern matches; for an empty list that is 0.
 * @retval -EINVAL      `path` is null, or `regexes` is null while `num_regexes` is above 0
 *                      (nothing logged).
 * @retval <0           A pattern's matcher failed: the negated code from torm_match_regex();
 *                      the later patterns are not tried.
 *
 * @par Ownership
 * None.
 *
 * @par Logging
 * A matcher error gives two lines at error level (torm_log_error): "regexec(%s) rc = %d" from
 * torm_match_regex(), then "torm_acl_regex_match(%s) rc = %d" with `path` and the negative
 * result.
 *
 * @par Blocking
 * Does not block; the time grows with the number of patterns tried.
 *
 * @note "No match" is `num_regexes`, not 0: 0 means that the first pattern matched, except for
 *       an empty list. The index is an int, so a list holds at most INT_MAX patterns here.
 *
 * @see torm_match_regex, torm_match_regex_append
 */
int torm_match_first_regex(const char* path, regex_t* regexes, size_t num_regexes);

#ifdef __cplusplus
}
#endif

#endif
