/* SPDX-License-Identifier: MIT */
// What torm-devd shows: the summary at the end, the progress bar of the
// cold-plug pass and the one-line status of live mode. Every line fits the
// width it is given; the summary fits 80 columns.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "actions.h"
#include "uevent.h"

namespace devd {

struct Stats {
  std::string sysfs_root;
  std::string metadata_dir;
  bool coldplug = false;     // the cold-plug pass ran
  bool live = false;         // the kernel's events were taken
  long devices = 0;          // found by the cold-plug pass
  long devices_handled = 0;  // of those, handled before a stop
  long taken = 0;            // kernel events taken to be handled
  long handled = 0;          // events handled: devices and kernel events
  long not_handled = 0;      // kernel events taken but not handled at the stop
  std::map<std::string, long> per_subsystem;  // events handled
  std::array<long, kKinds> per_kind = {};      // kernel events taken
  long forged = 0;     // sent by another process, dropped
  long malformed = 0;  // refused by the parser, dropped
  long overruns = 0;   // the kernel's reports that its buffer was full: events were lost
  bool device_files = true;  // the privilege to make device files was there
  long files_made = 0;        // device files made or put right
  long files_removed = 0;
  long malformed_devnames = 0;  // events whose device file could not be named
  long tree_failures = 0;       // device files or properties that could not be written
  bool hand_on = true;          // false: no channel (no -N, event_files = 0)
  long handed_on = 0;           // processed events handed on to listeners
  long hand_on_failures = 0;
  long most_in_hand = 0;   // the most events in hand at one time
  double first_event = 0;  // when the first kernel event was taken
  double last_done = 0;    // when the last one was handled
  double seconds = 0;      // the whole run
};

std::vector<std::string> summary_lines(const Stats& stats, const Actions& actions);

// "[####    ] 12/34 devices", in at most `columns` - 1 characters.
std::string progress_line(size_t done, size_t total, int columns);

// "1234 events, 56/s", in at most `columns` - 1 characters.
std::string status_line(long events, double per_second, int columns);

// "0:499 1:2": each exit status and how often it came.
std::string format_statuses(const std::map<long long, long>& statuses);

}  // namespace devd
