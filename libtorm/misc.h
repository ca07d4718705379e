/* libtorm: shell pipe, backgrounding, process discovery, sysfs ancestry,
 * login records and small text helpers. */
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

FILE* epopen(const char* cmd, pid_t* pid);
void send_to_background(void);

/* ---- Process discovery ---- */

void kill_previous_instances(const char* binary);
bool is_running(const char* binary);

/* ---- Device ancestry in sysfs ---- */

int sysfs_get_parent_device(const char* dev_path, char** ret_parent_device,
                            size_t* ret_parent_device_len);
bool sysfs_get_parent_with_subsystem(const char* device_path, const char* subsystem_name);

/* ---- Login sessions ---- */

int get_user_sessions(void);

/* ---- Text helpers ---- */

void itoa10_safe(int val, char* str);
char* strncpy_t(char* out, size_t outsz, const char* in, size_t insz);

#ifdef __cplusplus
}
#endif

#endif
