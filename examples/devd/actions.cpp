// Action files, matching and running (see actions.h).
#include "actions.h"

#include <libtorm/ini.h>
#include <libtorm/misc.h>
#include <libtorm/util.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devd {

namespace {

bool is_true(const std::string& v) { return strcasecmp(v.c_str(), "true") == 0 || v == "1"; }

struct ActionFile {
  Action* action;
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
  } else if (key == "events") {
    file->error = parse_kinds(value, &a->kinds);
    return file->error.empty();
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

struct Loading {
  Actions* actions;
  std::string failure;  // set when a file was rejected
};

// One file into an action; the reason when it is rejected.
std::string read_action(const char* path, Action* action) {
  ActionFile file{action, ""};
  int line = ini_parse(path, action_entry, &file);
  if (line < 0) return std::string(path) + ": cannot be read";
  if (line > 0)
    return std::string(path) + ":" + std::to_string(line) + ": " +
           (file.error.empty() ? "malformed line" : file.error);
  if (action->command.empty()) return std::string(path) + ": no command";
  if (!action->path_pattern.empty() &&
      torm_match_regex_append(&action->pattern_strs, &action->patterns, &action->num_patterns,
                              action->path_pattern.c_str()) != 0)
    return std::string(path) + ": bad path pattern '" + action->path_pattern + "'";
  return "";
}

int load_action(const char* path, void* cls) {
  auto* loading = static_cast<Loading*>(cls);
  struct stat st;
  if (stat(path, &st) < 0 || !S_ISREG(st.st_mode)) return 0;  // ".", "..", directories
  auto action = std::make_unique<Action>();
  const char* slash = strrchr(path, '/');
  action->name = slash ? slash + 1 : path;
  loading->failure = read_action(path, action.get());
  if (!loading->failure.empty()) return 1;
  loading->actions->push_back(std::move(action));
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
  std::string metadata = "TORM_GLOBAL_METADATA=" + metadata_dir;
  std::vector<const char*> env;
  for (const std::string& e : event.env) env.push_back(e.c_str());
  env.push_back(metadata.c_str());
  env.push_back(nullptr);
  int exit_status = 0;
  int rc = torm_subprocess(a.command.c_str(), env.data(), nullptr, 0, 2, &exit_status, true);
  *status = exit_status;
  return rc;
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
  int error_fd = 2;
  for (auto& a : actions) {
    if (!a->use_daemonlet) continue;
    if (torm_daemonlet_start(cfg, &a->daemonlet, a->command.c_str(), a->name.c_str(), a->async, &error_fd) != 0)
      return a->name;
  }
  return "";
}

void stop_daemonlets(Actions& actions) {
  for (auto& a : actions) torm_daemonlet_stop(&a->daemonlet, a->name.c_str());
}

bool action_matches(const Action& a, const Event& event) {
  if (!(a.kinds & kind_bit(event.kind))) return false;
  if (a.num_patterns && torm_match_first_regex(event.devpath.c_str(), a.patterns, a.num_patterns) != 0)
    return false;
  if (a.subsystem.empty()) return true;
  if (a.ancestor) return has_ancestor(event, a.subsystem);
  return a.subsystem == event.subsystem;
}

void run_action(Action& a, const Event& event, const std::string& metadata_dir) {
  double start = now_seconds();
  a.events++;
  int64_t status = 0;
  int rc = a.use_daemonlet ? run_daemonlet(a, event, &status) : run_one_shot(a, event, metadata_dir, &status);
  if (rc != 0)
    a.failures++;
  else
    a.statuses[status]++;
  a.seconds += now_seconds() - start;
}

}  // namespace devd
