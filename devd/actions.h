/* SPDX-License-Identifier: MIT */
// Actions: one INI file each in the actions directory, matched against
// device events by kind, path, subsystem and ancestry, and run through a
// daemonlet or as one-shot commands.
#pragma once

#include <libtorm/config.h>
#include <libtorm/daemonlet.h>
#include <libtorm/match.h>

#include <time.h>

#include <map>
#include <memory>
#include <string>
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

  char** pattern_strs = nullptr;  // the path pattern as a one-entry list
  regex_t* patterns = nullptr;
  size_t num_patterns = 0;
  struct torm_daemonlet daemonlet = {-1, -1, -1};

  // What happened.
  long events = 0;     // runs: the events given to the action
  long failures = 0;   // runs that could not be done, or whose outcome is unknown
  long sent = 0;       // asynchronous requests whose reply has not been read yet
  bool ready_unread = false;  // an asynchronous start leaves the ready byte to the replies' reader
  bool gone = false;   // its daemonlet runner has ended, and is not replaced yet
  bool broken = false; // its daemonlet could not be started again: its events fail
  double seconds = 0;
  std::map<long long, long> statuses;

  Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  ~Action() { torm_match_regexes_free(pattern_strs, patterns, num_patterns); }

  const char* via() const { return use_daemonlet ? (async ? "async" : "daemonlet") : "one-shot"; }
};

using Actions = std::vector<std::unique_ptr<Action>>;

// Loads every regular file of `dir` in sorted order. Returns "" or the
// reason the first bad file was rejected ("PATH:LINE: what").
std::string load_actions(const char* dir, Actions* actions);

// Starts the daemonlet of every action that asks for one. Returns "" or
// the name of the action whose daemonlet did not start.
std::string start_daemonlets(struct torm_config* cfg, Actions& actions);
void stop_daemonlets(Actions& actions);

// Records the replies that asynchronous requests have got so far, without
// waiting for more.
void take_replies(Actions& actions);
// Waits for the reply of every asynchronous request still out: the runner
// answers each one it runs. A runner that ends first leaves the rest as
// failures.
void await_replies(Actions& actions);

bool action_matches(const Action& action, const Event& event);

// Runs `action` for `event` and records the outcome: an exit status, a
// failure, or (asynchronous requests) one more request sent. One-shot
// commands get TORM_GLOBAL_METADATA=`metadata_dir` besides the entries. A
// daemonlet runner found to have ended marks the action `gone`; its event
// counts as failed.
void run_action(Action& action, const Event& event, const std::string& metadata_dir);

// Starts a new runner for every action whose runner has ended (told once
// each); the replies the old one still owed are lost with it.
void replace_gone_daemonlets(struct torm_config* cfg, Actions& actions);

}  // namespace devd
