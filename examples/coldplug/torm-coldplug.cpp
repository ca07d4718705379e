// torm-coldplug: the daemon's cold-plug pass, built on libtorm's public
// interface alone. It reads the command line and the configuration, loads
// the actions, walks every device of a sysfs tree, sends each device's "add"
// event to the actions that match it, and prints a summary.
#include <libtorm/config.h>
#include <libtorm/daemonlet.h>
#include <libtorm/ini.h>
#include <libtorm/match.h>
#include <libtorm/misc.h>
#include <libtorm/util.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Also what kill_previous_instances is given in start_up, so changing this text changes more than
// the messages.
constexpr const char* kProgram = "torm-coldplug";

// A monotonic clock keeps differences right when the wall clock is set during a run; a single
// value means nothing by itself.
double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Anything else, "yes" and an empty value included, counts as false and raises no error.
bool is_true(const std::string& v) { return strcasecmp(v.c_str(), "true") == 0 || v == "1"; }

// ---- actions ----

struct Action {
  std::string name;  // the action file's name
  std::string command;
  std::string path_pattern;
  std::string subsystem;
  bool ancestor = false;
  bool use_daemonlet = false;
  bool async = false;

  char** pattern_strs = nullptr;  // the path pattern as a one-entry list
  regex_t* patterns = nullptr;
  size_t num_patterns = 0;
  // The never-started value. The stop calls in main and fail go to one-shot actions too, which
  // still hold it.
  struct torm_daemonlet daemonlet = {-1, -1, -1};

  // What happened.
  long events = 0;
  // Events whose command could not be run. A command that ran and exited non-zero is counted in
  // statuses instead.
  long failures = 0;
  double seconds = 0;
  std::map<long long, long> statuses;

  // Frees the compiled pattern, also for an action that load_action rejects halfway. A copied
  // Action would free the same pointers twice, so the list holds actions through unique_ptr.
  ~Action() { torm_match_regexes_free(pattern_strs, patterns, num_patterns); }
};

struct ActionFile {
  Action* action;
  std::string error;
};

// Handler for ini_parse: 1 accepts the entry, 0 rejects it, with the reason left in file->error
// for load_action to report. Values are assigned, so a key given twice keeps the later one.
int action_entry(void* user, const char* section, const char* name, const char* value) {
  auto* file = static_cast<ActionFile*>(user);
  Action* a = file->action;
  if (strcmp(section, "action") != 0) {
    file->error = std::string("entry '") + name + "' outside the [action] section";
    return 0;
  }
  std::string key = name;
  if (key == "command") {
    a->command = value;
  } else if (key == "path") {
    a->path_pattern = value;
  } else if (key == "subsystem") {
    a->subsystem = value;
  } else if (key == "ancestor") {
    a->ancestor = is_true(value);
  } else if (key == "daemonlet") {
    a->use_daemonlet = is_true(value);
  } else if (key == "async") {
    a->async = is_true(value);
  } else {
    file->error = "unknown key '" + key + "'";
    return 0;
  }
  return 1;
}

struct Actions {
  std::vector<std::unique_ptr<Action>> list;
  std::string failure;  // set when a file was rejected
};

// Callback of torm_load_all: 0 goes on to the next entry, non-zero ends the walk with the reason
// in actions->failure. stat follows symbolic links, so a link to a regular file is loaded like the
// file itself.
int load_action(const char* path, void* cls) {
  auto* actions = static_cast<Actions*>(cls);
  struct stat st;
  if (stat(path, &st) < 0 || !S_ISREG(st.st_mode)) return 0;  // ".", "..", directories
  auto action = std::make_unique<Action>();
  const char* slash = strrchr(path, '/');
  action->name = slash ? slash + 1 : path;
  ActionFile file{action.get(), ""};
  // Negative means the file could not be read, positive is the number of a rejected line, 0 means
  // that all of it was accepted. file.error stays empty when the parser itself refused the line.
  int line = ini_parse(path, action_entry, &file);
  if (line < 0) {
    actions->failure = std::string(path) + ": cannot be read";
    return 1;
  }
  if (line > 0) {
    actions->failure = std::string(path) + ":" + std::to_string(line) + ": " +
                       (file.error.empty() ? "malformed line" : file.error);
    return 1;
  }
  if (action->command.empty()) {
    actions->failure = std::string(path) + ": no command";
    return 1;
  }
  // Compiling here turns a bad pattern into a start-up error, before any device is visited.
  // Without a pattern num_patterns stays 0, which action_matches takes as "any path".
  if (!action->path_pattern.empty() &&
      torm_match_regex_append(&action->pattern_strs, &action->patterns, &action->num_patterns,
                              action->path_pattern.c_str()) != 0) {
    actions->failure = std::string(path) + ": bad path pattern '" + action->path_pattern + "'";
    return 1;
  }
  actions->list.push_back(std::move(action));
  return 0;
}

// ---- devices ----

struct Device {
  std::string sys_path;  // absolute path of its directory
  std::string devpath;   // relative to the sysfs root, as the kernel gives it
  std::string subsystem;
  std::vector<std::string> env;  // the event's entries
};

// Collects the directories that have a uevent file, parents before their children. Symbolic links
// have another d_type and are not entered, so links such as "subsystem" cannot lead the walk in
// circles. A directory that cannot be opened is passed over with all that lies below it.
void find_devices(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  if (access((dir + "/uevent").c_str(), F_OK) == 0) out.push_back(dir);
  std::vector<std::string> subdirs;
  while (struct dirent* e = readdir(d)) {
    if (e->d_type != DT_DIR || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    subdirs.push_back(dir + "/" + e->d_name);
  }
  // Closed before the recursion, so that a deep tree does not hold one open descriptor per level.
  closedir(d);
  // readdir promises no order; sorting makes the order of events the same for the same tree.
  std::sort(subdirs.begin(), subdirs.end());
  for (const std::string& s : subdirs) find_devices(s, out);
}

// The last component of the link's target: "../../../class/net" gives "net". No link gives "".
// readlink does not terminate its result; the zeroed buffer, one byte longer than the limit, does.
std::string subsystem_of(const std::string& sys_path) {
  char target[4097] = {};
  if (readlink((sys_path + "/subsystem").c_str(), target, 4096) < 0) return "";
  const char* slash = strrchr(target, '/');
  return slash ? slash + 1 : target;
}

Device describe_device(const std::string& sysfs_root, const std::string& sys_path) {
  Device dev;
  dev.sys_path = sys_path;
  // Needs sys_path to begin with sysfs_root: "/sys/devices/virtual/mem/null" under "/sys" becomes
  // "/devices/virtual/mem/null". A root of "/" works too, since main then builds "//devices" and
  // one slash is cut.
  dev.devpath = sys_path.substr(sysfs_root.size());
  dev.subsystem = subsystem_of(sys_path);
  dev.env = {"ACTION=add", "DEVPATH=" + dev.devpath};
  if (!dev.subsystem.empty()) dev.env.push_back("SUBSYSTEM=" + dev.subsystem);
  // A uevent file is at most a page; entries that repeat ours are skipped.
  char text[4097] = {};
  // A device whose uevent cannot be read, perhaps because it has just gone, still gets its event
  // with the entries set above.
  if (torm_read_file((sys_path + "/uevent").c_str(), text, 4096) != 0) return dev;
  char* save = nullptr;
  for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    if (!strchr(line, '=') || strncmp(line, "ACTION=", 7) == 0 || strncmp(line, "DEVPATH=", 8) == 0 ||
        strncmp(line, "SUBSYSTEM=", 10) == 0)
      continue;
    dev.env.push_back(line);
  }
  return dev;
}

// Path and subsystem must both agree, and one left empty in the action file sets no condition.
// With `ancestor`, the subsystem is looked for from the sysfs directory upwards, hence sys_path
// and not devpath.
bool action_matches(const Action& a, const Device& dev) {
  if (a.num_patterns && torm_match_first_regex(dev.devpath.c_str(), a.patterns, a.num_patterns) != 0)
    return false;
  if (a.subsystem.empty()) return true;
  if (a.ancestor) return sysfs_get_parent_with_subsystem(dev.sys_path.c_str(), a.subsystem.c_str());
  return a.subsystem == dev.subsystem;
}

// ---- running ----

struct Host {
  struct torm_config cfg;
  std::string sysfs_root;
  std::string metadata_dir;
  Actions actions;
  std::map<std::string, long> per_subsystem;
  long devices = 0;
};

// The pointers borrow the strings' own buffers and hold only while `env` is left unchanged. There
// is no closing null, because the daemonlet call takes a count.
std::vector<char*> env_pointers(std::vector<std::string>& env) {
  std::vector<char*> ptrs;
  for (std::string& e : env) ptrs.push_back(e.data());
  return ptrs;
}

void run_action(Host& host, Action& a, Device& dev) {
  double start = now_seconds();
  a.events++;
  if (a.use_daemonlet) {
    std::vector<char*> env = env_pointers(dev.env);
    int64_t status = 0;
    int rc = torm_daemonlet_send_command(env.data(), static_cast<int>(env.size()), a.name.c_str(), a.async,
                                         &status, &a.daemonlet);
    if (rc != 0)
      a.failures++;
    else
      a.statuses[status]++;
  } else {
    // A copy, so that the added entry does not reach the device's later actions through dev.env.
    std::vector<std::string> env = dev.env;
    env.push_back("TORM_GLOBAL_METADATA=" + host.metadata_dir);
    // Taken after the last push_back: a growing vector moves its strings, which would leave
    // earlier pointers dangling.
    std::vector<const char*> ptrs;
    for (const std::string& e : env) ptrs.push_back(e.c_str());
    ptrs.push_back(nullptr);
    int status = 0;
    if (torm_subprocess(a.command.c_str(), ptrs.data(), nullptr, 0, 2, &status, true) != 0)
      a.failures++;
    else
      a.statuses[status]++;
  }
  a.seconds += now_seconds() - start;
}

void show_progress(size_t done, size_t total) {
  struct winsize ws = {};
  // Thirty columns are kept for the counter: a terminal of 100 gives a bar of 70, of which 35 are
  // filled at half way. Narrow terminals and a failed ioctl get 40.
  int width = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 40 ? ws.ws_col - 30 : 40;
  int filled = total ? static_cast<int>(static_cast<double>(width) * static_cast<double>(done) /
                                        static_cast<double>(total))
                     : width;
  // The carriage return draws each bar over the one before; the blanks after the marks keep the
  // width constant.
  fprintf(stderr, "\r[%.*s%*s] %zu/%zu devices", filled,
          "################################################################################"
          "################################################################################",
          width - filled, "", done, total);
  if (done == total) fputc('\n', stderr);
  fflush(stderr);
}

void print_summary(const Host& host, double seconds) {
  // Counts events, not devices: a device matched by two actions adds two, here and in
  // per_subsystem.
  long events = 0;
  for (const auto& a : host.actions.list) events += a->events;
  printf("\ntorm-coldplug over %s\n", host.sysfs_root.c_str());
  printf("devices seen: %ld\n\n", host.devices);

  std::vector<std::pair<std::string, long>> subsystems(host.per_subsystem.begin(), host.per_subsystem.end());
  std::sort(subsystems.begin(), subsystems.end(),
            [](const auto& x, const auto& y) { return x.second != y.second ? x.second > y.second : x.first < y.first; });
  printf("%-24s %8s\n", "subsystem (top ten)", "events");
  for (size_t i = 0; i < subsystems.size() && i < 10; i++)
    printf("%-24s %8ld\n", subsystems[i].first.empty() ? "(none)" : subsystems[i].first.c_str(),
           subsystems[i].second);

  printf("\n%-20s %-9s %8s %-24s %8s %10s\n", "action", "via", "events", "exit statuses", "failures",
         "time (ms)");
  for (const auto& a : host.actions.list) {
    std::string statuses;
    // Written as status, "x", count: "0x12 1x3" is twelve runs that ended with 0 and three with 1,
    // not a hexadecimal number.
    for (const auto& [status, count] : a->statuses)
      statuses += (statuses.empty() ? "" : " ") + std::to_string(status) + "x" + std::to_string(count);
    printf("%-20s %-9s %8ld %-24s %8ld %10.1f\n", a->name.c_str(),
           a->use_daemonlet ? (a->async ? "async" : "daemonlet") : "one-shot", a->events,
           statuses.empty() ? "-" : statuses.c_str(), a->failures, a->seconds * 1e3);
  }
  printf("\ntotal: %ld events in %.3f s, %.0f events/s\n", events, seconds,
         seconds > 0 ? static_cast<double>(events) / seconds : 0.0);
}

// Stops the daemonlets itself because exit does not destroy main's local Host. host.cfg must have
// been through torm_config_init before this is called.
[[noreturn]] void fail(Host& host, const std::string& message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  for (auto& a : host.actions.list) torm_daemonlet_stop(&a->daemonlet, a->name.c_str());
  torm_config_free(&host.cfg);
  exit(1);
}

bool log_to_syslog(const char* logfile_path) {
  // The value "syslog" chooses syslog; the configuration made it absolute.
  const char* slash = strrchr(logfile_path, '/');
  return strcmp(slash ? slash + 1 : logfile_path, "syslog") == 0;
}

void start_up(Host& host, int argc, char** argv) {
  torm_setup_global();
  torm_config_init(&host.cfg);
  std::vector<char*> fuse_argv(static_cast<size_t>(2 * argc + 1), nullptr);
  int fuse_argc = 0;
  if (torm_config_load_from_args(&host.cfg, argc, argv, &fuse_argc, fuse_argv.data()) != 0) {
    torm_config_usage(argv[0]);
    fail(host, "bad command line");
  }
  if (!host.cfg.config_path) fail(host, "no configuration file (-c)");
  // A copy, because the load is handed the same cfg that holds this string, and the messages below
  // still need it.
  std::string config_path = host.cfg.config_path;
  int rc = torm_config_load(config_path.c_str(), &host.cfg);
  // A positive result is the line at fault, a negative one a negated errno.
  if (rc != 0)
    fail(host, config_path + (rc > 0 ? ": error at line " + std::to_string(rc) : ": " + std::string(strerror(-rc))));
  if (torm_config_sanity_check(&host.cfg) != 0) fail(host, "incomplete configuration");

  torm_set_debug_level(host.cfg.debug_level);
  torm_set_error_level(host.cfg.error_level);
  if (host.cfg.logfile_path) {
    if (log_to_syslog(host.cfg.logfile_path))
      torm_enable_syslog();
    else if (torm_log_redirect(host.cfg.logfile_path) != 0)
      fail(host, std::string("cannot log to ") + host.cfg.logfile_path);
  }
  if (!host.cfg.foreground) {
    // Comes before the pid file and the daemonlets, so that the recorded pid and the children
    // belong to the process that stays. A result of 1 is the process that leaves.
    rc = torm_daemonize();
    if (rc == 1) exit(0);
    if (rc < 0) fail(host, "cannot daemonize");
  }
  if (host.cfg.pidfile_path && torm_pidfile_write(host.cfg.pidfile_path) != 0)
    fail(host, std::string("cannot write ") + host.cfg.pidfile_path);
  if (host.cfg.kill) kill_previous_instances(kProgram);

  torm_params lookup = {};
  lookup.key = const_cast<char*>("sysfs");
  torm_params* sysfs = sglib_torm_params_find_member(host.cfg.os_config, &lookup);
  // Trailing slashes are cut next, "/mnt/sys//" becoming "/mnt/sys", because describe_device
  // removes exactly this many characters to get DEVPATH.
  host.sysfs_root = sysfs ? sysfs->value : "/sys";
  while (host.sysfs_root.size() > 1 && host.sysfs_root.back() == '/') host.sysfs_root.pop_back();
  host.metadata_dir = std::string(host.cfg.mountpoint) + "/metadata/";
  rc = torm_mkdirs(host.metadata_dir.c_str(), 0, 0755);
  if (rc != 0) fail(host, "cannot create " + host.metadata_dir + ": " + strerror(-rc));
}

void load_actions(Host& host) {
  int rc = torm_load_all(host.cfg.acts_dir, load_action, &host.actions);
  // Looked at before rc: a rejected file also makes the walk return non-zero, and this message
  // names the file and the reason.
  if (!host.actions.failure.empty()) fail(host, "rejected action file " + host.actions.failure);
  if (rc != 0) fail(host, std::string("cannot read the actions in ") + host.cfg.acts_dir);
  int error_fd = 2;
  // Runs once all files have been accepted, so one bad file means that no daemonlet is started.
  for (auto& a : host.actions.list) {
    if (!a->use_daemonlet) continue;
    if (torm_daemonlet_start(&host.cfg, &a->daemonlet, a->command.c_str(), a->name.c_str(), a->async, &error_fd) != 0)
      fail(host, "cannot start the daemonlet of action " + a->name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a daemonlet that dies must not take the host with it
  Host host;
  start_up(host, argc, argv);
  load_actions(host);

  double start = now_seconds();
  std::vector<std::string> paths;
  // The whole list is made before the first event, which gives the progress bar its total.
  find_devices(host.sysfs_root + "/devices", paths);
  bool tty = isatty(2);
  for (size_t i = 0; i < paths.size(); i++) {
    Device dev = describe_device(host.sysfs_root, paths[i]);
    host.devices++;
    for (auto& a : host.actions.list) {
      if (!action_matches(*a, dev)) continue;
      // Counted before the run, so events whose command fails to run are included.
      host.per_subsystem[dev.subsystem]++;
      run_action(host, *a, dev);
    }
    // Every sixteenth device keeps drawing cheap, and the last one is added so that the bar ends
    // full with its newline: 20 devices draw at 1, 17 and 20.
    if (tty && (i % 16 == 0 || i + 1 == paths.size())) show_progress(i + 1, paths.size());
  }

  bool all_ran = true;
  for (auto& a : host.actions.list) {
    torm_daemonlet_stop(&a->daemonlet, a->name.c_str());
    if (a->failures) all_ran = false;
  }
  // Taken after the stops, so the total time includes the scan and the daemonlets' shutdown.
  print_summary(host, now_seconds() - start);
  torm_config_free(&host.cfg);
  if (!all_ran) {
    fprintf(stderr, "%s: some actions could not be run (see the failures column)\n", kProgram);
    return 1;
  }
  return 0;
}
