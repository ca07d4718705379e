// Action files, matching and running (see actions.h).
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

// Turns the files of a directory into actions and runs those actions on device events. Loading
// goes from load_actions through the directory walk to load_action and read_action, where the INI
// reader hands each entry to action_entry. Errors travel back as text, and an empty string means
// success. Once loaded, start_daemonlets prepares the long-running commands that run_action later
// sends events to, and stop_daemonlets ends them. action_matches only decides and changes nothing,
// while run_action does the work and updates the counters kept in the action.
struct ActionFile {
  Action* action;
  SeenKeys seen;
  std::string error;
};

// "add remove ..." into a set of kinds; the reason when a word is no kind.
std::string parse_kinds(const char* value, KindSet* kinds) {
  // Collected locally so that `kinds` is written only when the whole list is good. A repeated word
  // sets the same bit again and does no harm.
  KindSet set = 0;
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // For the last word find_first_of gives npos, and substr then takes all that is left. "add
    // remove" yields "add", leaves " remove", and the next round skips the blank.
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    std::optional<Kind> kind = kind_from_name(word);
    if (!kind) return "unknown event kind '" + std::string(word) + "'";
    set |= kind_bit(*kind);
  }
  // Reached with an empty or all-blank value, which would otherwise give an action that matches no
  // event.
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
  // Only a successful regcomp leaves something to free; on failure `compiled` serves just to let
  // regerror word the message.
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

// Returning 0 rejects the entry, and the reader makes no further calls after that, so `error`
// still holds the reason when ini_parse returns.
int action_entry(void* user, const char* section, const char* name, const char* value) {
  auto* file = static_cast<ActionFile*>(user);
  // Entries before the first section header arrive with an empty section name and are rejected
  // here too.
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
  // A positive result is the line in error. With no reason from action_entry, the reader itself
  // refused the line.
  if (line > 0) return at_line(path, line, file.error.empty() ? "malformed line" : file.error);
  if (action->command.empty()) return std::string(path) + ": no command";
  // Done after parsing, when the pattern is known to compile. An empty pattern is not appended, so
  // it places no limit on the device path.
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
  // stat follows links, so a link to a regular file loads like the file itself. When it fails,
  // only a symbolic link counts as an error; anything else, such as a file removed during the
  // walk, is passed over.
  if (stat(path, &st) < 0) {
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) loading->failure = std::string(path) + ": a dangling link";
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return 0;  // directories
  auto action = std::make_unique<Action>();
  action->name = name;
  loading->failure = read_action(path, action.get());
  // Actions accepted before a rejected file stay in the list, so a caller that gets an error may
  // hold a partial set.
  if (loading->failure.empty()) loading->actions->push_back(std::move(action));
  return 0;
}

// The ancestry lives in sysfs: a device that sysfs does not show (gone
// already, or in another network namespace's view) has no ancestor there.
bool has_ancestor(const Event& event, const std::string& subsystem) {
  if (access((event.sys_path + "/uevent").c_str(), F_OK) != 0) return false;
  return sysfs_get_parent_with_subsystem(event.sys_path.c_str(), subsystem.c_str());
}

// The environment goes over with its length and no terminating null, unlike in run_one_shot. The
// pointers borrow the strings of `event`.
int run_daemonlet(Action& a, const Event& event, int64_t* status) {
  std::vector<char*> env;
  for (const std::string& e : event.env) env.push_back(const_cast<char*>(e.c_str()));
  return torm_daemonlet_send_command(env.data(), static_cast<int>(env.size()), a.name.c_str(), a.async, status,
                                     &a.daemonlet);
}

int run_one_shot(const Action& a, const Event& event, const std::string& metadata_dir, int64_t* status) {
  // Kept in a named local because `env` holds only a pointer to its text, which must last through
  // the call.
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
  // Checked before `rc` because it names the file and the reason. load_action returns 0 in every
  // case, so a nonzero `rc` comes from the walk itself.
  if (!loading.failure.empty()) return "rejected action file " + loading.failure;
  if (rc != 0) return std::string("cannot read the actions in ") + dir;
  return "";
}

// Gives the name of the first action whose daemonlet did not start, or an empty string. Those
// started before it are left running for the caller to stop.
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

// All the conditions must hold, with the sysfs lookup left to the end. For subsystem "usb",
// `ancestor` accepts a disk below a USB device, while without it the event's own subsystem must be
// "usb". With no subsystem given, `ancestor` has no effect.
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
  // A failure here means the command could not be run or answered for, not that it ended badly:
  // `rc` 0 with status 1 adds to statuses[1] and leaves `failures` alone. Each run adds to exactly
  // one of the two.
  if (rc != 0)
    a.failures++;
  else
    a.statuses[status]++;
  a.seconds += now_seconds() - start;
}

}  // namespace devd
