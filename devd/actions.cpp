// SPDX-License-Identifier: MIT
// Action files, matching and running (see actions.h).
#include "actions.h"

#include <libtorm/ini.h>
#include <libtorm/misc.h>
#include <libtorm/util.h>
#include <regex.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command.h"
#include "held_groups.h"
#include "settings.h"

namespace devd {

namespace {

struct ActionFile {
  Action* action;
  SeenKeys seen;
  std::string error;
};

// "add remove ..." into a set of kinds; the reason when a word is no kind.
std::string parse_kinds(const char* value, KindSet* kinds) {
  KindSet set = 0;
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    std::optional<Kind> kind = kind_from_name(word);
    if (!kind) return "unknown event kind '" + std::string(word) + "'";
    set |= kind_bit(*kind);
  }
  if (!set) return "no event kind in 'events'";
  *kinds = set;
  return "";
}

std::string parse_flag(const char* key, const char* value, bool* flag) {
  std::optional<bool> b = parse_bool(value);
  if (!b) return std::string(key) + " = '" + value + "': not a boolean (true, false, yes, no, 1 or 0)";
  *flag = *b;
  return "";
}

// The pattern as the matching compiles it, so that a mistake is told with
// the regular-expression library's own words.
std::string check_pattern(const char* pattern) {
  regex_t compiled;
  int rc = regcomp(&compiled, pattern, REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
  if (rc == 0) {
    regfree(&compiled);
    return "";
  }
  char message[256];
  regerror(rc, &compiled, message, sizeof message);
  return std::string("path = '") + pattern + "': the pattern does not compile: " + message;
}

std::string take_entry(Action* a, std::string_view key, const char* value) {
  if (key == "command") {
    a->command = value;
  } else if (key == "path") {
    a->path_pattern = value;
    return check_pattern(value);
  } else if (key == "subsystem") {
    a->subsystem = value;
  } else if (key == "events") {
    return parse_kinds(value, &a->kinds);
  } else if (key == "ancestor") {
    return parse_flag("ancestor", value, &a->ancestor);
  } else if (key == "daemonlet") {
    return parse_flag("daemonlet", value, &a->use_daemonlet);
  } else if (key == "async") {
    return parse_flag("async", value, &a->async);
  } else {
    return "unknown key '" + std::string(key) + "'";
  }
  return "";
}

int action_entry(void* user, const char* section, const char* name, const char* value) {
  auto* file = static_cast<ActionFile*>(user);
  if (strcmp(section, "action") != 0)
    file->error = std::string("entry '") + name + "' outside the [action] section";
  else if (!file->seen.first(section, name))
    file->error = std::string("'") + name + "' given twice";
  else
    file->error = take_entry(file->action, name, value);
  return file->error.empty();
}

struct Loading {
  Actions* actions;
  std::string failure;  // set when a file was rejected; no later file is read
};

// One file into an action; the reason when it is rejected.
std::string read_action(const char* path, Action* action) {
  ActionFile file{action, {}, ""};
  int line = ini_parse(path, action_entry, &file);
  if (line < 0) return std::string(path) + ": cannot be read";
  if (line > 0) return at_line(path, line, file.error.empty() ? "malformed line" : file.error);
  if (action->command.empty()) return std::string(path) + ": no command";
  if (!action->path_pattern.empty() &&
      torm_match_regex_append(&action->pattern_strs, &action->patterns, &action->num_patterns,
                              action->path_pattern.c_str()) != 0)
    return std::string(path) + ": cannot keep the path pattern";
  return "";
}

// Hidden files and editors' leftovers are no actions.
bool is_left_aside(std::string_view name) {
  return name.empty() || name[0] == '.' || name.ends_with("~") || name.ends_with(".bak") || name.ends_with(".swp");
}

// The loader never fails the walk itself, which would log a line of its
// own: a rejected file is kept in `failure` and the rest are passed over.
int load_action(const char* path, void* cls) {
  auto* loading = static_cast<Loading*>(cls);
  if (!loading->failure.empty()) return 0;
  const char* slash = strrchr(path, '/');
  std::string_view name = slash ? slash + 1 : path;
  if (is_left_aside(name)) return 0;
  struct stat st;
  if (stat(path, &st) < 0) {
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) loading->failure = std::string(path) + ": a dangling link";
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return 0;  // directories
  auto action = std::make_unique<Action>();
  action->name = name;
  loading->failure = read_action(path, action.get());
  if (loading->failure.empty()) loading->actions->push_back(std::move(action));
  return 0;
}

// The ancestry lives in sysfs: a device that sysfs does not show (gone
// already, or in another network namespace's view) has no ancestor there.
bool has_ancestor(const Event& event, const std::string& subsystem) {
  if (access((event.sys_path + "/uevent").c_str(), F_OK) != 0) return false;
  return sysfs_get_parent_with_subsystem(event.sys_path.c_str(), subsystem.c_str());
}

int run_daemonlet(Action& a, const Event& event, int64_t* status) {
  std::vector<char*> env;
  for (const std::string& e : event.env) env.push_back(const_cast<char*>(e.c_str()));
  return torm_daemonlet_send_command(env.data(), static_cast<int>(env.size()), a.name.c_str(), a.async, status,
                                     &a.daemonlet);
}

int run_one_shot(const Action& a, const Event& event, const std::string& metadata_dir, int64_t* status) {
  std::vector<std::string> env = event.env;
  env.push_back("TORM_GLOBAL_METADATA=" + metadata_dir);
  pid_t pid;
  if (int rc = start_command(a.command, env, &pid)) return rc;
  *status = wait_command(pid);
  return 0;
}

// Whether the action's runner is gone: its pipes are broken (its replies
// at their end, or nobody reading its requests) or it has ended. A dying
// runner may still exist for a moment after its pipes broke; it can never
// serve again. A runner that only answered "not run" is not gone.
bool runner_gone(const Action& a) {
  if (a.daemonlet.pid <= 0) return true;
  struct pollfd ends[2] = {{a.daemonlet.stdout, POLLIN, 0}, {a.daemonlet.stdin, POLLOUT, 0}};
  if (poll(ends, 2, 0) > 0 && ((ends[0].revents & POLLHUP) || (ends[1].revents & POLLERR))) return true;
  siginfo_t info = {};
  int rc = waitid(P_PID, static_cast<id_t>(a.daemonlet.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return rc < 0 || info.si_pid == a.daemonlet.pid;
}

int start_daemonlet(struct torm_config* cfg, Action& a) {
  int error_fd = 2;
  int rc = torm_daemonlet_start(cfg, &a.daemonlet, a.command.c_str(), a.name.c_str(), a.async, &error_fd);
  if (rc != 0) return rc;
  hold_group(a.daemonlet.pid);  // each runner leads a process group of its own
  a.ready_unread = a.async;
  return 0;
}

// Reads one reply of an asynchronous request: 0 with its value, or the
// reading's negative result (-EAGAIN: the runner ended). The first byte on
// the pipe is the runner's ready byte, which an asynchronous start left.
int read_reply(Action& a, int64_t* status) {
  if (a.ready_unread) {
    char ready;
    ssize_t n = torm_read_uninterrupted(a.daemonlet.stdout, &ready, 1);
    if (n != 1) return n == 0 ? -EAGAIN : static_cast<int>(n);
    a.ready_unread = false;
  }
  return torm_daemonlet_read_int64(a.daemonlet.stdout, status);
}

void stop_daemonlet(Action& a) {
  let_go_group(a.daemonlet.pid);
  torm_daemonlet_stop(&a.daemonlet, a.name.c_str());
}

// A runner that has ended is replaced by a new one, once and told once;
// the replies the old one still owed are lost with it.
void replace_daemonlet(Action& a, struct torm_config* cfg) {
  pid_t old = a.daemonlet.pid;
  stop_daemonlet(a);
  a.failures += a.sent;
  a.sent = 0;
  if (start_daemonlet(cfg, a) == 0) {
    torm_log_error("action '%s': its daemonlet (PID %d) ended; a new one takes the next events\n", a.name.c_str(), old);
    return;
  }
  torm_log_error("action '%s': its daemonlet (PID %d) ended and could not be started again: its events fail\n",
                 a.name.c_str(), old);
  a.broken = true;
}

void record_reply(Action& a, int64_t status) {
  if (status >= 0 && status <= 255)
    a.statuses[status]++;
  else
    a.failures++;  // -1: the runner could not run it
}

bool reply_waiting(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1;
}

}  // namespace

std::string load_actions(const char* dir, Actions* actions) {
  Loading loading{actions, ""};
  int rc = torm_load_all(dir, load_action, &loading);
  if (!loading.failure.empty()) return "rejected action file " + loading.failure;
  if (rc != 0) return std::string("cannot read the actions in ") + dir;
  return "";
}

std::string start_daemonlets(struct torm_config* cfg, Actions& actions) {
  for (auto& a : actions) {
    if (a->use_daemonlet && start_daemonlet(cfg, *a) != 0) return a->name;
  }
  return "";
}

void stop_daemonlets(Actions& actions) {
  for (auto& a : actions) stop_daemonlet(*a);
}

void take_replies(Actions& actions) {
  for (auto& a : actions) {
    while (a->sent > 0 && a->daemonlet.stdout >= 0 && reply_waiting(a->daemonlet.stdout)) {
      int64_t status = -1;
      // A runner that ended leaves its pipe readable at its end: the next
      // request finds it gone and replaces it.
      int rc = read_reply(*a, &status);
      if (rc == -EAGAIN) break;
      a->sent--;
      record_reply(*a, rc == 0 ? status : -1);
    }
  }
}

void await_replies(Actions& actions) {
  for (auto& a : actions) {
    while (a->sent > 0) {
      int64_t status = -1;
      int rc = a->daemonlet.stdout >= 0 ? read_reply(*a, &status) : -EBADF;
      if (rc == -EAGAIN || rc == -EBADF) {
        torm_log_error("action '%s': its daemonlet ended with %ld requests unanswered\n", a->name.c_str(), a->sent);
        a->failures += a->sent;
        a->sent = 0;
        break;
      }
      a->sent--;
      record_reply(*a, rc == 0 ? status : -1);
    }
  }
}

bool action_matches(const Action& a, const Event& event) {
  if (!(a.kinds & kind_bit(event.kind))) return false;
  if (a.num_patterns && torm_match_first_regex(event.devpath.c_str(), a.patterns, a.num_patterns) != 0)
    return false;
  if (a.subsystem.empty()) return true;
  if (a.ancestor) return has_ancestor(event, a.subsystem);
  return a.subsystem == event.subsystem;
}

void replace_gone_daemonlets(struct torm_config* cfg, Actions& actions) {
  for (auto& a : actions) {
    if (!a->gone) continue;
    a->gone = false;
    replace_daemonlet(*a, cfg);
  }
}

void run_action(Action& a, const Event& event, const std::string& metadata_dir) {
  double start = now_seconds();
  a.events++;
  int64_t status = 0;
  if (!a.use_daemonlet) {
    if (run_one_shot(a, event, metadata_dir, &status) == 0)
      a.statuses[status]++;
    else
      a.failures++;
  } else if (a.broken || a.gone) {
    a.failures++;
  } else if (run_daemonlet(a, event, &status) != 0) {
    a.failures++;
    a.gone = runner_gone(a);
  } else if (a.async) {
    a.sent++;  // the status comes with its reply
  } else {
    a.statuses[status]++;
  }
  a.seconds += now_seconds() - start;
}

}  // namespace devd
