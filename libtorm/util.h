/* libtorm: logging, daemon start-up, uninterrupted I/O, whole files, paths,
 * directory walks, one-shot commands and text helpers. */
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

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Logging and error conventions ---- */

/* Log switches: 0 off, non-zero on. Set once during start-up. */
extern int _TORM_DEBUG_MESSAGES;
extern int _TORM_INFO_MESSAGES;
extern int _TORM_WARN_MESSAGES;
extern int _TORM_ERROR_MESSAGES;
extern int _TORM_SYSLOG;

void torm_set_debug_level(int d);
void torm_set_error_level(int e);
int torm_get_debug_level(void);
int torm_get_error_level(void);
int torm_enable_syslog(void);
unsigned long long torm_pthread_self(void);
void torm_setup_global(void);

#if defined(__FILE_NAME__)
#define TORM_FILE_NAME_ __FILE_NAME__
#else
#define TORM_FILE_NAME_ \
  (__builtin_strrchr(__FILE__, '/') ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)
#endif

/* One line: the switch is tested first, so a disabled level evaluates none
 * of its arguments. The prefix and the message are one format string, so
 * the line leaves in one formatted write. `fmt` must be a string literal. */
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

#define torm_log_debug(fmt, ...) \
  TORM_LOG_LINE_(_TORM_DEBUG_MESSAGES, "DEBUG", LOG_DAEMON | LOG_DEBUG, __func__, fmt, ##__VA_ARGS__)
#define torm_log_info(fmt, ...) \
  TORM_LOG_LINE_(_TORM_INFO_MESSAGES, "INFO", LOG_DAEMON | LOG_INFO, __func__, fmt, ##__VA_ARGS__)
#define torm_log_warn(fmt, ...) \
  TORM_LOG_LINE_(_TORM_WARN_MESSAGES, "WARN", LOG_DAEMON | LOG_WARNING, __func__, fmt, ##__VA_ARGS__)
#define torm_log_error(fmt, ...) \
  TORM_LOG_LINE_(_TORM_ERROR_MESSAGES, "ERROR", LOG_DAEMON | LOG_ERR, __func__, fmt, ##__VA_ARGS__)

/* ---- Daemonizing, log redirection and PID file ---- */

int torm_daemonize(void);
int torm_log_redirect(const char* logfile_path);
int torm_pidfile_write(const char* pidfile_path);

/* ---- Uninterrupted I/O and whole files ---- */

ssize_t torm_write_uninterrupted(int fd, const char* buf, size_t len);
ssize_t torm_read_uninterrupted(int fd, char* buf, size_t len);
int torm_read_file(const char* path, char* buf, size_t len);
int torm_write_file(const char* path, const char* buf, size_t len, int flags, mode_t mode);

/* ---- Path names and directory trees ---- */

char* torm_fullpath(const char* root, const char* path, char* dest);
char* torm_dirname(const char* path, char* dest);
size_t torm_basename_len(const char* path);
char* torm_basename(const char* path, char* dest);
int torm_mkdirs(const char* dirp, int start, mode_t mode);
int torm_rmdirs(const char* dirp);

/* ---- Directory scanning and loaders ---- */

typedef int (*torm_dirent_loader_t)(const char* path, void* cls);
typedef int (*torm_dirent_loader_at_t)(int dirfd, struct dirent* dent, void* cls);

/* Every entry is a heap copy of its whole record: a full struct dirent, or
 * longer where a file system hands out a name past 255 bytes (FUSE allows
 * 1,024), so a record is copied with its name's length, never by value. */
int torm_portable_scandirat(int dirfd, const char* dirp, struct dirent*** namelist,
                            int (*filter)(const struct dirent*),
                            int (*compar)(const struct dirent**, const struct dirent**));
int torm_load_all(const char* dir_path, torm_dirent_loader_t loader, void* cls);
int torm_load_all_at(int dirfd, torm_dirent_loader_at_t loader_at, void* cls);

/* ---- One-shot commands ---- */

int torm_subprocess(const char* cmd, const char** env, char** output, size_t max_output,
                    int stderr_fd, int* exit_status, bool use_shell);

/* ---- Text conversions ---- */

uint64_t torm_parse_uint64(const char* uint64_str, bool* success);
int torm_keyvalue_next(char* keyvalue, char** key, char** value);
int torm_make_env_str(const char* key, const char* value, char** ret);

#ifdef __cplusplus
}
#endif

#endif
