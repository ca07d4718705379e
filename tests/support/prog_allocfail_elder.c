/* SPDX-License-Identifier: MIT */
/* An older instance for the process-discovery tests. It survives SIGTERM
 * and reports each one on descriptor 1 as the sender's process id (a raw
 * pid_t), so a test can tell which scan signalled it. SIGWINCH makes it
 * report 0, after every SIGTERM sent before: a pending SIGTERM is taken
 * first (the lower number), and the SIGTERM handler holds SIGWINCH back.
 * It writes one byte once its handlers are in place and lives until
 * SIGKILL or SIGINT. */
#include <signal.h>
#include <string.h>
#include <unistd.h>

static void report(pid_t pid) {
  if (write(1, &pid, sizeof pid) != (ssize_t)sizeof pid) _exit(92);
}

static void on_term(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)context;
  report(info->si_pid);
}

static void on_winch(int sig) {
  (void)sig;
  report(0);
}

int main(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_term;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGWINCH);
  if (sigaction(SIGTERM, &sa, NULL) < 0) return 90;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_winch;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGWINCH, &sa, NULL) < 0) return 90;
  if (write(1, "r", 1) != 1) return 91;
  for (;;) pause();
}
