// SPDX-License-Identifier: MIT
// Action files and matching (see actions.h).
#include "actions.h"

#include <libtorm/ini.h>
#include <libtorm/misc.h>
#include <libtorm/util.h>
#include <regex.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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
  } else if (key == "workers") {
    std::optional<unsigned> n = parse_workers(value);
    if (!n) return std::string("workers = '") + value + "': " + kWorkersRange;
    a->workers = *n;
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

}  // namespace

std::string load_actions(const char* dir, unsigned default_workers, Actions* actions) {
  Loading loading{actions, ""};
  int rc = torm_load_all(dir, load_action, &loading);
  if (!loading.failure.empty()) return "rejected action file " + loading.failure;
  if (rc != 0) return std::string("cannot read the actions in ") + dir;
  for (auto& a : *actions)
    if (!a->workers) a->workers = default_workers;
  return "";
}

bool action_matches(const Action& a, const Event& event) {
  if (!(a.kinds & kind_bit(event.kind))) return false;
  if (a.num_patterns && torm_match_first_regex(event.devpath.c_str(), a.patterns, a.num_patterns) != 0)
    return false;
  if (a.subsystem.empty()) return true;
  if (a.ancestor) return has_ancestor(event, a.subsystem);
  return a.subsystem == event.subsystem;
}

const char* entry_of(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.c_str() + name.size() + 1;
  return nullptr;
}

}  // namespace devd
