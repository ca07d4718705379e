/* SPDX-License-Identifier: MIT */
// Actions: one INI file each in the actions directory, matched against
// device events by kind, path, subsystem and ancestry, and run through
// daemonlets or as one-shot commands (pool.h).
#pragma once

#include <libtorm/config.h>
#include <libtorm/match.h>

#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uevent.h"

namespace devd {

inline double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One device event as the actions see it.
struct Event {
  Kind kind = Kind::add;
  std::string devpath;    // relative to the sysfs root, as the kernel gives it
  std::string subsystem;  // the event's own
  std::string sys_path;   // its directory in the sysfs tree, where it may be
  std::vector<std::string> env;  // its entries, NAME=VALUE
  bool coldplug = false;         // made by the cold-plug walk, not sent by the kernel
};

struct Action {
  std::string name;  // the action file's name
  std::string command;
  std::string path_pattern;
  std::string subsystem;
  KindSet kinds = kind_bit(Kind::add);
  bool ancestor = false;
  bool use_daemonlet = false;
  bool async = false;

  unsigned workers = 0;  // the most run at once; 0 until the default is applied

  char** pattern_strs = nullptr;  // the path pattern as a one-entry list
  regex_t* patterns = nullptr;
  size_t num_patterns = 0;

  // What happened.
  long events = 0;     // runs: the events given to the action
  long failures = 0;   // runs that could not be done, or whose outcome is unknown
  unsigned most_at_once = 0;  // the most runs under way at one time
  double seconds = 0;  // the runs' time, added up (runs at once each count)
  std::map<long long, long> statuses;

  Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  ~Action() { torm_match_regexes_free(pattern_strs, patterns, num_patterns); }

  const char* via() const { return use_daemonlet ? (async ? "async" : "daemonlet") : "one-shot"; }
};

using Actions = std::vector<std::unique_ptr<Action>>;

// Loads every regular file of `dir` in sorted order; an action without a
// `workers` key gets `default_workers`. Returns "" or the reason the first
// bad file was rejected ("PATH:LINE: what").
std::string load_actions(const char* dir, unsigned default_workers, Actions* actions);

bool action_matches(const Action& action, const Event& event);

// The value of entry `name` in `env` (NAME=VALUE entries), or null.
const char* entry_of(const std::vector<std::string>& env, std::string_view name);

}  // namespace devd
