// SPDX-License-Identifier: MIT
// torm-devd: the device manager's event path, built on libtorm's public
// interface alone. It starts up as the daemon does (command line,
// configuration, log, background, PID file), loads the actions, opens the
// kernel's device-event socket, walks the devices of a sysfs tree and sends
// each one's "add" event to the actions that match it (cold-plug), then
// handles the kernel's events as they come (hot-plug) until SIGTERM or
// SIGINT, and ends with a summary.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <libtorm/config.h>
#include <libtorm/misc.h>
#include <libtorm/param.h>
#include <libtorm/util.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "acl_files.h"
#include "actions.h"
#include "device_tree.h"
#include "dispatch.h"
#include "hand_on.h"
#include "held_groups.h"
#include "coldplug.h"
#include "command_line.h"
#include "kernel_socket.h"
#include "report.h"
#include "settings.h"
#include "uevent.h"
#include "view.h"

namespace {

using namespace devd;

constexpr const char* kProgram = "torm-devd";
// Events read ahead of the actions; past this the kernel's buffer holds them.
constexpr size_t kMaxQueued = 16384;
// Devices of the walk described ahead of those in hand.
constexpr size_t kWalkAhead = 1024;

volatile sig_atomic_t g_stop = 0;
int g_wake[2] = {-1, -1};  // the stop handler's byte wakes the wait for events

// The first stop signal lets the events in hand finish; a second one ends
// the actions in hand, so that a hung one cannot hold the stop forever.
constexpr char kStopping[] = "torm-devd: stopping once the events in hand are done (a second SIGTERM or SIGINT ends them)\n";

void on_stop(int) {
  int saved = errno;
  if (g_stop < 2) g_stop = g_stop + 1;
  if (g_stop == 1) [[maybe_unused]] ssize_t told = write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
  if (g_stop >= 2) kill_held_groups();
  // A full pipe needs no further byte: one is waiting already.
  [[maybe_unused]] ssize_t n = write(g_wake[1], "", 1);
  errno = saved;
}

// Caught rather than ignored: a daemonlet that dies must not take the host
// with it, and the one-shot actions, whose exec resets a caught signal,
// start with the default action as programs expect.
void on_broken_pipe(int) {}

// A one-shot command that ended wakes the wait for events.
void on_child(int) {
  int saved = errno;
  [[maybe_unused]] ssize_t n = write(g_wake[1], "", 1);
  errno = saved;
}

struct Host {
  struct torm_config cfg;
  std::vector<char*> fuse_argv;  // the FUSE vector of the command line
  // Where the tree is kept: the mount point, or with the view the tree
  // directory; the actions' configuration names it as their mount point,
  // so that their output goes there (a copy of cfg, not freed).
  std::string kept_in;
  struct torm_config action_cfg;
  View view;
  Settings settings;
  Stats stats;
  Actions actions;
  AclFiles acls;
  DeviceTree tree;
  std::unique_ptr<HandOn> hand_on;
  uint64_t sequence = 0;  // of the processed events handed on
  bool daemon_file_written = false;
  KernelSocket socket;
  std::unique_ptr<Dispatch> dispatch;
  std::deque<Event> backlog;  // kernel events taken during the cold-plug pass
  bool pidfile_written = false;
  int sync_fd = -1;  // held until the cold-plug pass is done, for -S
  bool status_shown = false;
  // Forged messages are counted one by one but told at a bounded rate.
  long forged_untold = 0;
  double forged_told_at = -1;
  int receive_errors = 0;  // in a row; the second ends the daemon
  bool failed = false;     // the daemon ends with status 1
  double status_time = 0;
  long status_handled = 0;
};

// The PID file goes only while it still names this process: a newer
// instance may have taken it over.
void remove_own_pidfile(const char* path) {
  char text[32] = {};
  if (torm_read_file(path, text, sizeof text - 1) != 0) return;
  if (atol(text) == static_cast<long>(getpid())) unlink(path);
}

void release(Host& host) {
  host.view.unmount();  // first, so that nobody sees a tree going away
  if (host.dispatch) host.dispatch->stop();
  if (host.pidfile_written) remove_own_pidfile(host.cfg.pidfile_path);
  if (host.daemon_file_written) host.tree.remove_metadata_if("daemon", std::to_string(getpid()) + "\n");
  if (host.sync_fd >= 0) close(host.sync_fd);
  torm_config_free(&host.cfg);
}

// Standard error is the log file once one is set; with syslog the message
// goes there too.
[[noreturn]] void fail(Host& host, const std::string& message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  if (_TORM_SYSLOG) syslog(LOG_DAEMON | LOG_ERR, "%s", message.c_str());
  release(host);
  exit(1);
}

// A stop asked for while the daemon starts: everything so far is undone.
void stop_if_asked(Host& host) {
  if (!g_stop) return;
  release(host);
  exit(0);
}

// ---- start-up ----

void install_signal_handlers(Host& host) {
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) fail(host, "cannot create the wake-up pipe");
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_broken_pipe;
  sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_handler = on_child;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_handler = on_stop;
  sa.sa_flags = SA_RESTART;  // a child's wait or a daemonlet's reply goes on; poll wakes
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

bool log_to_syslog(const char* logfile_path) {
  // The value "syslog" chooses syslog; the configuration made it absolute.
  const char* slash = strrchr(logfile_path, '/');
  return strcmp(slash ? slash + 1 : logfile_path, "syslog") == 0;
}

// The command line, with what it leaves unresolved told in one line: a
// mount point that does not exist is no reason for the usage text.
void read_command_line(Host& host, int argc, char** argv) {
  std::string why;
  int rc = read_daemon_words(&host.cfg, argc, argv, &host.fuse_argv, &why);
  if (rc == -1) {
    torm_config_usage(argv[0]);
    fail(host, "bad command line");
  }
  if (rc != 0) fail(host, why);
}

void read_configuration(Host& host, int argc, char** argv) {
  torm_setup_global();
  torm_config_init(&host.cfg);
  // -v on the command line wins over the file's loglevel: the file's line
  // would overwrite it, so it is taken again afterwards.
  const int32_t default_level = host.cfg.debug_level;
  host.cfg.debug_level = INT32_MIN;
  read_command_line(host, argc, argv);
  const bool verbose_given = host.cfg.debug_level != INT32_MIN;
  const int32_t verbose = host.cfg.debug_level;
  host.cfg.debug_level = default_level;
  if (!host.cfg.config_path) fail(host, "no configuration file (-c)");
  std::string config_path = host.cfg.config_path;
  std::string error = read_settings(config_path, &host.settings);
  if (!error.empty()) fail(host, error);
  int rc = torm_config_load(config_path.c_str(), &host.cfg);
  if (rc > 0) fail(host, at_line(config_path, rc, "rejected (see the line above)"));
  if (rc < 0) fail(host, config_path + ": " + strerror(-rc));
  if (verbose_given) host.cfg.debug_level = verbose;
  if (torm_config_sanity_check(&host.cfg) != 0) fail(host, "incomplete configuration");
  if (host.cfg.coldplug_only && host.cfg.hotplug_only) fail(host, "cold-plug only and hot-plug only exclude each other");
}

void set_up_logging(Host& host) {
  torm_set_debug_level(host.cfg.debug_level);
  torm_set_error_level(host.cfg.error_level);
  if (!host.cfg.logfile_path) return;
  if (log_to_syslog(host.cfg.logfile_path))
    torm_enable_syslog();
  else if (torm_log_redirect(host.cfg.logfile_path) != 0)
    fail(host, std::string("cannot log to ") + host.cfg.logfile_path);
}

// With -S the calling process waits until the daemon has done the
// cold-plug pass: the daemon writes one byte then; a daemon that ends
// before (a start-up failure) leaves the pipe without it.
[[noreturn]] void wait_for_daemon(int sync_read) {
  char byte;
  ssize_t n;
  while ((n = read(sync_read, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1) exit(0);
  fprintf(stderr, "%s: the daemon did not get through its start-up (see its log)\n", kProgram);
  exit(1);
}

void go_to_background(Host& host) {
  int sync_pipe[2] = {-1, -1};
  if (host.cfg.sync && pipe2(sync_pipe, O_CLOEXEC) != 0) fail(host, "cannot create the -S pipe");
  int rc = torm_daemonize();
  if (rc == 1) {
    if (sync_pipe[0] < 0) exit(0);
    close(sync_pipe[1]);
    wait_for_daemon(sync_pipe[0]);
  }
  if (rc < 0) _exit(1);  // logged; the process that got it is not the daemon
  if (sync_pipe[0] >= 0) close(sync_pipe[0]);
  host.sync_fd = sync_pipe[1];
}

// Tells a waiting -S starter that the cold-plug pass is done.
void report_started(Host& host) {
  if (host.sync_fd < 0) return;
  [[maybe_unused]] ssize_t n = write(host.sync_fd, "1", 1);
  close(host.sync_fd);
  host.sync_fd = -1;
}

// The tree's own directory while the view serves it: made where missing,
// owned by this daemon's user, and only that user may enter it, so that
// the device files in it are reached through the view alone.
int private_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  int rc = fstat(fd, &st) != 0 ? -errno : st.st_uid != geteuid() ? -EPERM : 0;
  if (rc == 0 && (st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) rc = -errno;
  close(fd);
  return rc;
}

// The ACL files, then the tree below the mount point (or, with the view,
// in the tree directory): what an earlier run left there is taken in, and
// the files of devices gone since are removed.
void set_up_device_tree(Host& host) {
  std::string error = host.acls.load(host.cfg.acls_dir);
  if (!error.empty()) fail(host, error);
  host.kept_in = host.cfg.mountpoint;
  if (host.settings.fuse) {
    // A view that a daemon which died left there fails every access.
    if (View::clear_dead_mount(host.cfg.mountpoint) != 0)
      fail(host, std::string("cannot take over the mount point ") + host.cfg.mountpoint);
    if (int rc = private_directory(host.settings.tree))
      fail(host, "tree = " + host.settings.tree + ": " + strerror(-rc));
    host.kept_in = host.settings.tree;
    host.tree.show_at(host.cfg.mountpoint);
  }
  host.stats.metadata_dir = host.kept_in + "/metadata/";
  host.action_cfg = host.cfg;
  host.action_cfg.mountpoint = host.kept_in.data();
  if (host.tree.open(host.kept_in, host.settings.sysfs_root, &host.acls, host.cfg.default_mode) != 0)
    fail(host, "cannot keep the device tree below " + host.kept_in);
}

// With fuse = true: the tree served at the mount point, read only, each
// process seeing what the ACL files let it see.
void mount_view(Host& host) {
  if (!host.settings.fuse) return;
  ViewSetup setup;
  setup.tree_dir = host.tree.root();
  setup.mountpoint = host.cfg.mountpoint;
  setup.sysfs_root = host.settings.sysfs_root;
  setup.acls = &host.acls;
  setup.fuse_options = View::options_of(static_cast<int>(host.fuse_argv.size()), host.fuse_argv.data());
  int rc = host.view.mount(setup);
  if (rc == -ENOTSUP) fail(host, "fuse = true: this torm-devd was built without the FUSE library (libfuse 3)");
  if (rc != 0) fail(host, std::string("cannot serve the view at ") + host.cfg.mountpoint + ": " + strerror(-rc));
}

// The processed events go to the listeners over netlink (-N) or as files.
// Whether this process may send to a netlink group: root's CAP_NET_ADMIN
// in the network namespace it runs in.
bool may_send_to_groups() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

void set_up_hand_on(Host& host) {
  // Without a listener channel (event_files = 0 and no -N) nothing is
  // handed on, and the summary says so.
  host.stats.hand_on = host.cfg.netlink || host.settings.event_files > 0;
  if (host.cfg.netlink && !may_send_to_groups())
    fail(host, "-N: handing the processed events on over netlink needs root (CAP_NET_ADMIN)");
  int rc = 0;
  if (host.cfg.netlink)
    rc = HandOn::open_netlink(host.settings.event_group, &host.hand_on);
  else if (host.stats.hand_on)
    rc = HandOn::open_files(host.stats.metadata_dir + "events", host.settings.event_files, &host.hand_on);
  if (rc != 0) fail(host, std::string("cannot hand the processed events on: ") + strerror(-rc));
  // metadata/daemon names this process, for listeners to tell its
  // messages from anyone else's.
  if (host.tree.write_metadata("daemon", std::to_string(getpid()) + "\n") != 0)
    fail(host, "cannot write " + host.stats.metadata_dir + "daemon");
  host.daemon_file_written = true;
}

// -k: the instance the PID file names is waited for (ten seconds at the
// most) after the stop signal, so that its end, which removes the PID file
// while it still names it, comes before this one writes its own.
// The start of a small file, "" when it cannot be read (quietly: a PID
// file that is not there is no error).
std::string head_of(const std::string& path) {
  char text[64] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

void stop_older_instances(Host& host) {
  pid_t older = host.cfg.pidfile_path ? atoi(head_of(host.cfg.pidfile_path).c_str()) : 0;
  bool ours = older > 0 && older != getpid() && head_of("/proc/" + std::to_string(older) + "/comm") == "torm-devd\n";
  int ended = ours ? static_cast<int>(syscall(SYS_pidfd_open, older, 0)) : -1;
  kill_previous_instances(kProgram);
  if (ended < 0) return;
  struct pollfd p = {ended, POLLIN, 0};
  poll(&p, 1, 10000);
  close(ended);
}

void start_up(Host& host, int argc, char** argv) {
  read_configuration(host, argc, argv);
  set_up_logging(host);
  // Older instances go before this one exists as a daemon, so that neither
  // its starter nor its PID file is taken for theirs.
  if (host.cfg.kill) stop_older_instances(host);
  if (!host.cfg.foreground) go_to_background(host);
  // The daemon and its actions create files with the configured mask, in
  // the foreground as in the background (where daemonizing cleared it).
  umask(host.settings.umask);
  stop_if_asked(host);
  if (host.cfg.pidfile_path) {
    if (torm_pidfile_write(host.cfg.pidfile_path) != 0) fail(host, std::string("cannot write ") + host.cfg.pidfile_path);
    host.pidfile_written = true;
  }

  host.stats.sysfs_root = host.settings.sysfs_root;
  set_up_device_tree(host);
  set_up_hand_on(host);
  mount_view(host);
}

// ---- the kernel's events ----

// The first forged message is told at once, then at most one line every
// ten seconds with how many more came; every one is counted.
constexpr double kForgedTellingInterval = 10;

void tell_forged(Host& host, const char* what, bool at_the_end = false) {
  if (what) {
    host.stats.forged++;
    host.forged_untold++;
  }
  double now = now_seconds();
  if (host.forged_untold == 0 || (!at_the_end && host.forged_told_at >= 0 && now - host.forged_told_at < kForgedTellingInterval))
    return;
  if (host.forged_told_at < 0)
    torm_log_warn("dropped a device event: %s (further ones are counted)\n", what);
  else
    torm_log_warn("dropped %ld more forged device events\n", host.forged_untold);
  host.forged_untold = 0;
  host.forged_told_at = now;
}

void take_message(Host& host, const std::string& message) {
  Uevent parsed;
  ParseResult result = parse_uevent(message, &parsed);
  if (result.status == Parsed::user_space) return tell_forged(host, result.reason);
  if (result.status == Parsed::malformed) {
    host.stats.malformed++;
    torm_log_warn("dropped a malformed device event: %s\n", result.reason);
    return;
  }
  if (host.stats.taken == 0) host.stats.first_event = now_seconds();
  host.stats.taken++;
  host.stats.per_kind[static_cast<size_t>(parsed.kind)]++;
  Event event;
  event.kind = parsed.kind;
  event.devpath = parsed.devpath;
  event.subsystem = parsed.subsystem;
  event.sys_path = host.stats.sysfs_root + event.devpath;
  event.env.assign(parsed.entries.begin(), parsed.entries.end());
  if (host.stats.live)
    host.dispatch->push(std::move(event));
  else
    host.backlog.push_back(std::move(event));
}

size_t events_waiting(const Host& host) { return host.dispatch->waiting() + host.backlog.size(); }

// A receive error is met by listening anew once; one that persists ends
// the daemon (status 1) rather than leaving it to spin on it.
void receive_failed(Host& host) {
  int rc = -errno;
  torm_log_error("recvmsg(device events) rc = %d\n", rc);
  if (++host.receive_errors >= 2 || host.socket.reopen() != 0) {
    fprintf(stderr, "%s: cannot receive the kernel's device events: %s\n", kProgram, strerror(-rc));
    if (_TORM_SYSLOG) syslog(LOG_DAEMON | LOG_ERR, "cannot receive the kernel's device events: %s", strerror(-rc));
    host.failed = true;
    g_stop = g_stop > 0 ? g_stop : 1;
  }
}

// Moves what the kernel has sent into the queue, so that its buffer never
// fills while an action is slow.
void take_kernel_events(Host& host) {
  if (!host.socket.is_open() || host.failed) return;
  std::string message;
  while (events_waiting(host) < kMaxQueued) {
    KernelSocket::Got got = host.socket.receive(&message);
    if (got == KernelSocket::Got::nothing) return;
    if (got == KernelSocket::Got::error) return receive_failed(host);
    host.receive_errors = 0;
    switch (got) {
      case KernelSocket::Got::overrun:
        host.stats.overruns++;
        torm_log_error("device events lost: the kernel found the receive buffer full (%ld times)\n",
                       host.stats.overruns);
        break;
      case KernelSocket::Got::forged:
        tell_forged(host, "another process sent it");
        break;
      case KernelSocket::Got::truncated:
        host.stats.malformed++;
        torm_log_warn("dropped a malformed device event: longer than %zu bytes\n", kMaxMessage);
        break;
      case KernelSocket::Got::message:
        take_message(host, message);
        break;
      default:
        break;
    }
  }
}

void open_kernel_socket(Host& host) {
  int rc = host.socket.open(host.settings.event_buffer);
  if (rc != 0) fail(host, std::string("cannot listen to the kernel's device events: ") + strerror(-rc));
  torm_log_info("device-event socket open, receive buffer %d bytes\n", host.socket.buffer_size());
}

// ---- handling ----

// The event's device file and properties are in place before its actions
// run (and go after the actions of a remove); once all is done, the event
// is handed on.
void start_event(Host& host, const InHand& in_hand) {
  host.stats.per_subsystem[in_hand.event.subsystem]++;
  host.tree.before_actions(in_hand.event);
}

void finish_event(Host& host, const InHand& in_hand) {
  const Event& event = in_hand.event;
  host.tree.after_actions(event);
  host.stats.handled++;
  if (event.coldplug)
    host.stats.devices_handled++;
  else
    host.stats.last_done = now_seconds();
  if (!host.hand_on) return;
  ProcessedEvent done{std::string(kind_name(event.kind)), event.devpath, event.env, host.tree.device_file(event)};
  if (host.hand_on->publish(++host.sequence, done) == 0)
    host.stats.handed_on++;
  else
    host.stats.hand_on_failures++;
}

void set_up_dispatch(Host& host) {
  host.dispatch = std::make_unique<Dispatch>(
      host.actions, &host.action_cfg, host.stats.metadata_dir, [&host](const InHand& e) { start_event(host, e); },
      [&host](const InHand& e) { finish_event(host, e); });
  std::string failure = host.dispatch->start_daemonlets();
  if (!failure.empty()) fail(host, "cannot start the daemonlet of action " + failure);
}

// Sleeps until the kernel sends (while there is room for its events), a
// daemonlet replies, a command ends, a stop signal arrives, or (on a
// terminal) a second passes; then takes what came.
void wait_and_collect(Host& host, bool tty) {
  std::vector<struct pollfd> fds = {{g_wake[0], POLLIN, 0}};
  bool listening = host.socket.is_open() && !g_stop && events_waiting(host) < kMaxQueued;
  if (listening) fds.push_back({host.socket.fd(), POLLIN, 0});
  size_t first_reply = fds.size();
  host.dispatch->want(&fds);
  poll(fds.data(), fds.size(), tty ? 1000 : -1);
  char drain[64];
  while (read(g_wake[0], drain, sizeof drain) > 0) {
  }
  host.dispatch->collect(fds.data() + first_reply);
}

// Once a second stop signal has ended the actions in hand, nothing new
// is started for the events still in hand.
void start_what_may_start(Host& host) {
  if (g_stop >= 2) host.dispatch->refuse_new();
  if (!g_stop) host.dispatch->start_ready();
}

int terminal_columns() {
  struct winsize ws = {};
  return ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}

void show_progress(size_t done, size_t total) {
  fprintf(stderr, "\r%s%s", progress_line(done, total, terminal_columns()).c_str(), done == total ? "\n" : "");
  fflush(stderr);
}

// The walk's devices go through the same workers as the kernel's events,
// parents before children as the walk orders them; the kernel's events
// that come meanwhile wait behind the whole pass.
void coldplug_pass(Host& host) {
  std::vector<std::string> paths = find_devices(host.stats.sysfs_root + "/devices");
  bool tty = isatty(2);
  host.stats.coldplug = true;
  host.stats.devices = static_cast<long>(paths.size());
  size_t next = 0;
  long shown = -1;
  for (;;) {
    while (!g_stop && next < paths.size() && host.dispatch->waiting() < kWalkAhead) {
      Event event = describe_device(host.stats.sysfs_root, paths[next++]);
      event.coldplug = true;
      host.dispatch->push(std::move(event));
    }
    start_what_may_start(host);
    take_kernel_events(host);
    if ((g_stop || next == paths.size()) && (g_stop || host.dispatch->waiting() == 0) && !host.dispatch->busy()) break;
    wait_and_collect(host, false);
    long done = host.stats.devices_handled;
    if (tty && done != shown && (done % 16 == 0 || done == host.stats.devices)) {
      show_progress(static_cast<size_t>(done), paths.size());
      shown = done;
    }
  }
  host.dispatch->drop_waiting();
}

// The one-line status of live mode, on a terminal only, at most twice a
// second: the events handled so far and the rate since the last update.
void show_status(Host& host, bool tty) {
  double now = now_seconds();
  if (!tty || now - host.status_time < 0.5) return;
  long handled = host.stats.handled - host.stats.devices_handled;
  double rate = host.status_time > 0 ? static_cast<double>(handled - host.status_handled) / (now - host.status_time) : 0;
  fprintf(stderr, "\r%s\033[K", status_line(handled, rate, terminal_columns()).c_str());
  fflush(stderr);
  host.status_time = now;
  host.status_handled = handled;
  host.status_shown = true;
}

void listen(Host& host) {
  bool tty = host.cfg.foreground && isatty(2);
  host.stats.live = true;
  for (Event& event : host.backlog) host.dispatch->push(std::move(event));
  host.backlog.clear();
  if (host.cfg.foreground) {
    printf("%s: listening for device events\n", kProgram);
    fflush(stdout);
  }
  torm_log_info("listening for device events\n");
  for (;;) {
    if (!g_stop) take_kernel_events(host);
    start_what_may_start(host);
    tell_forged(host, nullptr);
    show_status(host, tty);
    if (g_stop && !host.dispatch->busy()) break;
    wait_and_collect(host, tty);
  }
  host.stats.not_handled = static_cast<long>(host.dispatch->drop_waiting());
  tell_forged(host, nullptr, true);
  if (host.status_shown) fputs("\r\033[K", stderr);
}

// ---- the end ----

void emit_summary(Host& host) {
  host.stats.files_made = host.tree.files_made;
  host.stats.files_removed = host.tree.files_removed;
  host.stats.malformed_devnames = host.tree.malformed;
  host.stats.tree_failures = host.tree.failures;
  host.stats.device_files = host.tree.can_make_nodes;
  for (const std::string& line : summary_lines(host.stats, host.actions)) {
    if (host.cfg.foreground)
      printf("%s\n", line.c_str());
    else if (_TORM_SYSLOG)
      syslog(LOG_DAEMON | LOG_NOTICE, "%s", line.c_str());
    else
      fprintf(stderr, "%s\n", line.c_str());  // the log file, when there is one
  }
  fflush(stdout);
  fflush(stderr);
}

bool every_action_ran(const Actions& actions) {
  for (const auto& a : actions)
    if (a->failures) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Host host;
  // First of all, so that a stop during start-up still undoes it.
  install_signal_handlers(host);
  start_up(host, argc, argv);
  std::string failure = load_actions(host.cfg.acts_dir, host.settings.workers, &host.actions);
  if (!failure.empty()) fail(host, failure);
  set_up_dispatch(host);
  stop_if_asked(host);
  // Said once, when the whole configuration has been taken.
  if (!host.tree.can_make_nodes) fprintf(stderr, "%s: device files need root; only their properties are kept\n", kProgram);

  double start = now_seconds();
  // Open before the walk, so that nothing that appears during it is missed.
  if (!host.cfg.coldplug_only) open_kernel_socket(host);
  if (!host.cfg.hotplug_only) coldplug_pass(host);
  report_started(host);
  if (!host.cfg.coldplug_only) listen(host);

  host.dispatch->stop();
  host.stats.most_in_hand = static_cast<long>(host.dispatch->most_in_hand());
  host.stats.seconds = now_seconds() - start;
  emit_summary(host);
  bool all_ran = every_action_ran(host.actions);
  bool stopped_by_signal = g_stop > 0;
  bool failed = host.failed;
  release(host);
  if (failed) return 1;
  // A finite run tells through its status whether every action ran; a
  // daemon that was told to stop has done so cleanly.
  if (!all_ran && !stopped_by_signal) {
    fprintf(stderr, "%s: some actions could not be run (see the failures column)\n", kProgram);
    return 1;
  }
  return 0;
}
