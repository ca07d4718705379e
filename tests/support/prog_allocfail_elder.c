/* An older instance for the process-discovery tests. It survives SIGTERM
 * and reports each one on descriptor 1 as the sender's process id (a raw
 * pid_t), so a test can tell which scan signalled it. It writes one byte
 * once its handler is in place and lives until SIGKILL or SIGINT. */
#include <signal.h>
#include <string.h>
#include <unistd.h>

static void on_term(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)context;
  pid_t sender = info->si_pid;
  if (write(1, &sender, sizeof sender) != (ssize_t)sizeof sender) _exit(92);
}

int main(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_term;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, NULL) < 0) return 90;
  if (write(1, "r", 1) != 1) return 91;
  for (;;) pause();
}
