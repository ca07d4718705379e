// SPDX-License-Identifier: MIT
// The summary, the progress bar and the status line (see report.h).
#include "report.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

namespace devd {

namespace {

// Turns the daemon's counters and its list of actions into plain text. summary_lines passes one
// vector of lines through the add_ helpers, which append their sections in the order they are
// called, and then adds the totals itself. The helpers break or pack long values so that the
// tables keep their columns. progress_line and status_line each build a single string from their
// arguments alone. Nothing here prints or keeps state between calls: the caller adds line ends and
// chooses where the text goes.
constexpr size_t kWidth = 80;
constexpr size_t kNameWidth = 18;
constexpr size_t kStatusWidth = 20;

// The attribute lets the compiler check each call's arguments against its format string, which is
// argument 1, with the values starting at argument 2.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer results are cut to 511 characters, so paths are joined as strings or broken into pieces
  // rather than formatted here whole.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return line;
}

// `label` and then the words, separated by ", ", broken into lines of at
// most kWidth characters; continuation lines are indented.
void add_wrapped(std::vector<std::string>& out, const std::string& label, const std::vector<std::string>& words) {
  std::string line = label;
  for (size_t i = 0; i < words.size(); i++) {
    // The comma is part of the word, so it counts towards the width: a line of 74 characters and
    // the word "add 5," would need 74 + 1 + 6 = 81 and wraps.
    std::string word = words[i] + (i + 1 < words.size() ? "," : "");
    // A line longer than the label already holds a word. The first word after a label is placed
    // without this test, and without an extra space, since the label brings its own.
    if (line.size() > label.size() && line.size() + 1 + word.size() > kWidth) {
      out.push_back(line);
      line = std::string(label.size(), ' ');
      line += word;
    } else {
      if (line.size() > label.size()) line += ' ';
      line += word;
    }
  }
  out.push_back(line);
}

// `text` in pieces of at most `width` characters, each broken after a '/'
// where one falls within the piece.
std::vector<std::string> break_path(const std::string& text, size_t width) {
  std::vector<std::string> pieces;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = std::min(width, text.size() - pos);
    if (pos + len < text.size()) {
      size_t slash = text.rfind('/', pos + len - 1);
      // A slash counts only when the piece up to it is longer than half the width; otherwise the
      // text is cut at the full width. With width 80 and pos 0, a slash at index 40 gives a piece
      // of 41 characters, while one at index 39 is passed over and the piece has 80.
      if (slash != std::string::npos && slash >= pos && slash + 1 > pos + width / 2) len = slash + 1 - pos;
    }
    pieces.push_back(text.substr(pos, len));
    pos += len;
  }
  // Empty text still yields one piece, so that a caller gets a line for it.
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

// "label value", or the value on lines of its own, indented, when both do
// not fit one line.
void add_labelled(std::vector<std::string>& out, const std::string& label, const std::string& value) {
  // The 1 is the space between the two: after the 14 characters of "torm-devd over", a path of up
  // to 65 stays on the same line.
  if (label.size() + 1 + value.size() <= kWidth) {
    out.push_back(label + " " + value);
    return;
  }
  out.push_back(label);
  for (const std::string& piece : break_path(value, kWidth - 2)) out.push_back("  " + piece);
}

// Words that fit `width` each, packed into pieces of at most `width`.
std::vector<std::string> pack(const std::string& words, size_t width) {
  std::vector<std::string> pieces;
  std::string piece;
  size_t pos = 0;
  while (pos < words.size()) {
    size_t end = words.find(' ', pos);
    if (end == std::string::npos) end = words.size();
    std::string word = words.substr(pos, end - pos);
    pos = end + 1;
    // With width 20, "0:499 1:2 127:30 255:4" fills a piece to 16 characters; "255:4" would make
    // it 22, so it opens the next piece.
    if (!piece.empty() && piece.size() + 1 + word.size() > width) {
      pieces.push_back(piece);
      piece.clear();
    }
    piece += (piece.empty() ? "" : " ") + word;
  }
  // There is at least one piece even for empty input, which add_action relies on when it takes
  // pieces[0].
  if (!piece.empty() || pieces.empty()) pieces.push_back(piece);
  return pieces;
}

void add_header(std::vector<std::string>& out, const Stats& s) {
  add_labelled(out, "torm-devd over", s.sysfs_root);
  if (s.coldplug) {
    std::string line = format("devices seen: %ld", s.devices);
    if (s.devices_handled < s.devices) line += format(", %ld handled before the stop", s.devices_handled);
    out.push_back(line);
  }
  if (!s.live) return;
  // The handled count covers both sources, so the cold-plug devices are taken off to leave the
  // kernel's events.
  long handled = s.handled - s.devices_handled;
  // With no kernel event handled, last_done is still 0 and the difference could come out negative.
  double seconds = handled ? s.last_done - s.first_event : 0;
  out.push_back(format("hot-plug events: %ld taken, %ld handled, %ld not handled at the stop", s.taken, handled,
                       s.not_handled));
  out.push_back(format("  handled in %.3f s, %.0f events/s", seconds,
                       seconds > 0 ? static_cast<double>(handled) / seconds : 0.0));
  std::vector<std::string> kinds;
  for (size_t k = 0; k < kKinds; k++)
    if (s.per_kind[k]) kinds.push_back(std::string(kind_name(static_cast<Kind>(k))) + " " + std::to_string(s.per_kind[k]));
  if (!kinds.empty()) add_wrapped(out, "  by kind: ", kinds);
  out.push_back(format("dropped: %ld forged, %ld malformed", s.forged, s.malformed));
  if (s.overruns)
    out.push_back(format("kernel buffer overruns: %ld (events were lost before they could be taken)", s.overruns));
  else
    out.push_back("kernel buffer overruns: none");
}

// A name that does not fit its column gets a line of its own.
void add_named_row(std::vector<std::string>& out, const std::string& name, size_t width, const std::string& rest) {
  std::string shown = name;
  if (shown.size() > width) {
    for (const std::string& piece : break_path(shown, kWidth)) out.push_back(piece);
    // The name now stands on lines of its own, so the row below starts with a blank column and its
    // figures stay aligned.
    shown.clear();
  }
  out.push_back(format("%-*s", static_cast<int>(width), shown.c_str()) + rest);
}

void add_subsystems(std::vector<std::string>& out, const Stats& s) {
  std::vector<std::pair<std::string, long>> subsystems(s.per_subsystem.begin(), s.per_subsystem.end());
  // The map is ordered by name, so the pairs are copied and sorted by count, highest first. Equal
  // counts fall back to the name, which keeps the order the same from run to run: net 9, block 7,
  // input 7.
  std::sort(subsystems.begin(), subsystems.end(),
            [](const auto& x, const auto& y) { return x.second != y.second ? x.second > y.second : x.first < y.first; });
  out.push_back("");
  out.push_back(format("%-24s %8s", "subsystem (top ten)", "events"));
  for (size_t i = 0; i < subsystems.size() && i < 10; i++) {
    std::string name = subsystems[i].first.empty() ? "(none)" : subsystems[i].first;
    add_named_row(out, name, 24, format(" %8ld", subsystems[i].second));
  }
}

// One action's rows: a name too long for its column gets a line of its
// own, and exit statuses that do not fit theirs go on below.
void add_action(std::vector<std::string>& out, const Action& a) {
  std::string statuses = a.statuses.empty() ? "-" : format_statuses(a.statuses);
  std::vector<std::string> pieces = pack(statuses, kStatusWidth);
  // The widths here must match those of the heading in add_actions.
  add_named_row(out, a.name, kNameWidth,
                format(" %-9s %7ld  %-20s %8ld %10.1f", a.via(), a.events, pieces[0].c_str(), a.failures,
                       a.seconds * 1e3));
  // The first piece is in the row already. The 38 blanks reach the status column: 18 for the name,
  // 1 + 9 for via, 1 + 7 for runs and 2 more spaces.
  for (size_t i = 1; i < pieces.size(); i++) out.push_back(format("%38s%s", "", pieces[i].c_str()));
}

void add_actions(std::vector<std::string>& out, const Actions& actions) {
  out.push_back("");
  out.push_back(format("%-18s %-9s %7s  %-20s %8s %10s", "action", "via", "runs", "exit statuses", "failures",
                       "time (ms)"));
  for (const auto& a : actions) add_action(out, *a);
}

// How many runs of each action were under way at once, against how many
// its workers allow.
void add_workers(std::vector<std::string>& out, const Stats& s, const Actions& actions) {
  if (actions.empty()) return;
  out.push_back("");
  out.push_back(format("%-18s %s", "workers", "most at once / allowed"));
  for (const auto& a : actions) add_named_row(out, a->name, kNameWidth, format(" %7u / %u", a->most_at_once, a->workers));
  out.push_back(format("events in hand at once: at most %ld", s.most_in_hand));
}

}  // namespace

// The map gives the statuses in ascending order. No pair contains a space, so pack can break the
// text only between pairs; an empty map gives "".
std::string format_statuses(const std::map<long long, long>& statuses) {
  std::string text;
  for (const auto& [status, count] : statuses)
    text += (text.empty() ? "" : " ") + std::to_string(status) + ":" + std::to_string(count);
  return text;
}

std::vector<std::string> summary_lines(const Stats& s, const Actions& actions) {
  std::vector<std::string> out;
  add_header(out, s);
  add_subsystems(out, s);
  add_actions(out, actions);
  add_workers(out, s, actions);
  long runs = 0;
  // An event counts once for each action that ran for it, so this sum can differ from the number
  // of events handled.
  for (const auto& a : actions) runs += a->events;
  out.push_back("");
  out.push_back(format("total: %ld events handled, %ld action runs, in %.3f s, %.0f events/s", s.handled, runs,
                       s.seconds, s.seconds > 0 ? static_cast<double>(s.handled) / s.seconds : 0.0));
  if (s.device_files)
    out.push_back(format("device files: %ld made, %ld removed; %ld device names not usable; %ld failures",
                         s.files_made, s.files_removed, s.malformed_devnames, s.tree_failures));
  else
    out.push_back(format("device files: none (they need root); %ld device names not usable", s.malformed_devnames));
  if (s.hand_on)
    out.push_back(format("processed events handed on: %ld (%ld failed)", s.handed_on, s.hand_on_failures));
  else
    out.push_back("processed events handed on: none (event_files = 0)");
  add_labelled(out, "output of the actions:", s.metadata_dir);
  return out;
}

std::string progress_line(size_t done, size_t total, int columns) {
  // Clamping comes before the cast, so a zero or negative width cannot turn into a huge one. One
  // column stays free, giving 19 to 399 characters.
  size_t room = static_cast<size_t>(std::clamp(columns, 20, 400)) - 1;
  // The count keeps its width as it grows, so that the bar stays put.
  int digits = static_cast<int>(std::to_string(total).size());
  std::string count = format(" %*zu/%zu", digits, done, total);
  // The 2 is for the brackets and the 8 for " devices".
  if (room >= count.size() + 2 + 10 + 8) count += " devices";  // when the bar keeps ten columns
  // No room for even an empty bar: the count goes alone, without its leading space.
  if (count.size() + 2 > room) return count.substr(1, room);
  size_t width = room - count.size() - 2;
  // A total of 0 shows a full bar instead of dividing by zero, and min holds the bar at its width
  // if done exceeds total. At 80 columns, 170 of 340 has a count of 16 characters, so width is 79
  // - 16 - 2 = 61 and filled is 30.
  size_t filled = total ? std::min(width, width * done / total) : width;
  return "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "]" + count;
}

std::string status_line(long events, double per_second, int columns) {
  size_t room = static_cast<size_t>(std::clamp(columns, 20, 400)) - 1;
  // A line too long loses its end, so the rate is cut before the event count.
  return format("%ld events, %.0f/s", events, per_second).substr(0, room);
}

}  // namespace devd
