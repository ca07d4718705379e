// SPDX-License-Identifier: MIT
// torm-monitor: follows the events that torm-devd hands on, through the
// channel the daemon's own command line and configuration choose (netlink
// with -N, files otherwise), and prints one line per event until SIGINT or
// SIGTERM. Everything it reads comes from outside and is checked first: a
// netlink message only from the daemon's process as root, every message
// and file bounded and whole.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libtorm/config.h>
#include <libtorm/util.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "settings.h"
#include "uevent.h"

namespace {

constexpr const char* kProgram = "torm-monitor";
constexpr size_t kNameDigits = 20;
// Room for a burst while the terminal is slow; the kernel doubles it.
constexpr int kReceiveBuffer = 16 * 1024 * 1024;

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  exit(1);
}

// ---- the command line and the configuration ----

struct Options {
  bool print_entries = false;
  bool netlink = false;
  unsigned group = 4;
  std::string metadata;  // MOUNTPOINT/metadata
};

bool takes_value(const char* word) {
  for (const char* option : {"-c", "-v", "-l", "-o", "-w", "-p", "--config-file", "--verbose-level", "--logfile",
                             "--pidfile", "--wait"})
    if (strcmp(word, option) == 0) return true;
  return false;
}

// Takes the monitor's own -p out of the words: a -p that is the last word,
// or is followed by an option or by the last word (the mount point). Any
// other -p is the daemon's PID file option, left for the library.
bool take_own_flag(std::vector<char*>* words) {
  bool own = false;
  for (size_t i = 1; i < words->size();) {
    const char* word = (*words)[i];
    if (strcmp(word, "--") == 0) break;
    bool last = i + 1 >= words->size();
    if (strcmp(word, "-p") == 0 && (last || i + 2 == words->size() || (*words)[i + 1][0] == '-')) {
      own = true;
      words->erase(words->begin() + static_cast<long>(i));
      continue;
    }
    i += takes_value(word) ? 2 : 1;
  }
  return own;
}

[[noreturn]] void usage() {
  fprintf(stderr, "Usage: %s [-p] [torm-devd's options] -c file mountpoint\n", kProgram);
  fail("bad command line");
}

// The daemon's words, read as the daemon reads them: the mount point is the
// last word that the options leave.
void read_command_line(torm_config* cfg, std::vector<char*> words) {
  int argc = static_cast<int>(words.size());
  words.push_back(nullptr);
  std::vector<char*> fuse;
  std::string why;
  int rc = devd::read_daemon_words(cfg, argc, words.data(), &fuse, &why);
  if (rc == -1) usage();
  if (rc != 0) fail(why);
}


Options read_options(int argc, char** argv) {
  std::vector<char*> words(argv, argv + argc);
  Options options;
  options.print_entries = take_own_flag(&words);
  torm_config cfg;
  torm_setup_global();
  torm_config_init(&cfg);
  read_command_line(&cfg, words);
  if (!cfg.config_path) {
    torm_config_free(&cfg);
    fail("no configuration file (-c)");
  }
  std::string config_path = cfg.config_path;
  int rc = torm_config_load(config_path.c_str(), &cfg);
  if (rc != 0) {
    torm_config_free(&cfg);
    fail(rc > 0 ? config_path + ":" + std::to_string(rc) + ": rejected (see the line above)"
                : config_path + ": " + strerror(-rc));
  }
  options.netlink = cfg.netlink;
  options.metadata = std::string(cfg.mountpoint ? cfg.mountpoint : "") + "/metadata";
  torm_config_free(&cfg);
  // The daemon's own entries, checked as the daemon checks them.
  devd::Settings settings;
  std::string error = devd::read_settings(config_path, &settings);
  if (!error.empty()) fail(error);
  options.group = settings.event_group;
  // While the view serves the tree, the event files are written in the
  // tree directory, where inotify sees them (it does not see them through
  // the view).
  if (settings.fuse && !options.netlink) options.metadata = settings.tree + "/metadata";
  return options;
}

// ---- what an event is, from either channel ----

struct Event {
  uint64_t sequence = 0;
  std::string action, devpath, subsystem, device_file;
  std::vector<std::string> entries;
};

// A decimal number that fits 64 bits.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > kNameDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The entries the monitor reads; each of them at most once.
struct Known {
  std::optional<std::string_view> action, devpath, subsystem, sequence, device_file;
};

// Notes `entry` when it is NAME=...; false when NAME was seen before.
bool note(std::string_view entry, std::string_view name, std::optional<std::string_view>* slot) {
  if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') return true;
  if (*slot) return false;
  *slot = entry.substr(name.size() + 1);
  return true;
}

const char* note_entry(std::string_view entry, Known* known) {
  if (entry.empty()) return "an empty entry";
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return "an entry without NAME=";
  if (entry.find('\n') != std::string_view::npos || entry.find('\0') != std::string_view::npos)
    return "a newline or NUL in an entry";
  if (!note(entry, "ACTION", &known->action) || !note(entry, "DEVPATH", &known->devpath) ||
      !note(entry, "SUBSYSTEM", &known->subsystem) || !note(entry, "TORM_SEQUENCE", &known->sequence) ||
      !note(entry, "TORM_DEVICE_FILE", &known->device_file))
    return "an entry repeated";
  return nullptr;
}

// Checks the entries and fills `event` from them. An event that has its
// kind and path already (from a message's header) must agree with them.
const char* take_entries(const std::vector<std::string_view>& entries, Event* event) {
  Known known;
  for (std::string_view entry : entries)
    if (const char* why = note_entry(entry, &known)) return why;
  if (event->action.empty()) {
    if (!known.action || !known.devpath) return "no ACTION or no DEVPATH";
    event->action = *known.action;
    event->devpath = *known.devpath;
  }
  if ((known.action && *known.action != event->action) || (known.devpath && *known.devpath != event->devpath))
    return "ACTION or DEVPATH differs from the header";
  if (event->action.empty() || event->devpath.empty() || event->devpath[0] != '/') return "no kind or no device path";
  std::optional<uint64_t> sequence = known.sequence ? decimal(*known.sequence) : std::nullopt;
  if (!sequence) return "no decimal TORM_SEQUENCE";
  event->sequence = *sequence;
  event->subsystem = known.subsystem.value_or("");
  event->device_file = known.device_file.value_or("");
  event->entries.assign(entries.begin(), entries.end());
  return nullptr;
}

// ACTION@DEVPATH \0 KEY=VALUE \0 ... \0, at most kMaxMessage bytes.
const char* parse_message(std::string_view message, Event* event) {
  if (message.empty() || message.size() > devd::kMaxMessage) return "empty or longer than 8192 bytes";
  if (message.back() != '\0') return "not NUL-terminated";
  size_t end = message.find('\0');
  std::string_view header = message.substr(0, end);
  size_t at = header.find('@');
  if (at == std::string_view::npos || at == 0 || header.find('\n') != std::string_view::npos)
    return "no ACTION@DEVPATH header";
  event->action = header.substr(0, at);
  event->devpath = header.substr(at + 1);
  std::vector<std::string_view> entries;
  for (size_t pos = end + 1; pos < message.size();) {
    size_t next = message.find('\0', pos);
    entries.push_back(message.substr(pos, next - pos));
    pos = next + 1;
  }
  return take_entries(entries, event);
}

// KEY=VALUE lines, each ended by a newline, at most kMaxMessage bytes.
const char* parse_file(std::string_view text, uint64_t name, Event* event) {
  if (text.empty() || text.back() != '\n') return "empty, or its last line unended";
  std::vector<std::string_view> entries;
  for (size_t pos = 0; pos < text.size();) {
    size_t next = text.find('\n', pos);
    entries.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  if (const char* why = take_entries(entries, event)) return why;
  return event->sequence == name ? nullptr : "its TORM_SEQUENCE is not its name";
}

// ---- printing ----

// Entries come from devices: a control character would drive the terminal.
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char escaped[5];
    snprintf(escaped, sizeof escaped, "\\x%02x", c);
    out += escaped;
  }
  return out;
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : shown(text); }

struct Follower {
  bool print_entries = false;
  std::optional<uint64_t> last;  // the last number taken, when known
  long events = 0, missed = 0, foreign = 0, malformed = 0, overruns = 0;
  bool told_malformed = false;
};

void tell_gap(Follower& f, uint64_t sequence) {
  if (!f.last || sequence <= *f.last + 1) return;
  uint64_t first = *f.last + 1, count = sequence - first;
  f.missed += static_cast<long>(count);
  if (count == 1)
    printf("missed 1 event: %llu\n", static_cast<unsigned long long>(first));
  else
    printf("missed %llu events: %llu to %llu\n", static_cast<unsigned long long>(count),
           static_cast<unsigned long long>(first), static_cast<unsigned long long>(sequence - 1));
}

void show(Follower& f, const Event& event) {
  tell_gap(f, event.sequence);
  f.last = event.sequence;
  f.events++;
  printf("%llu %s %s %s %s\n", static_cast<unsigned long long>(event.sequence), shown(event.action).c_str(),
         shown(event.devpath).c_str(), or_dash(event.subsystem).c_str(), or_dash(event.device_file).c_str());
  if (f.print_entries)
    for (const std::string& entry : event.entries) printf("  %s\n", shown(entry).c_str());
  fflush(stdout);
}

void drop_malformed(Follower& f, const char* what, const char* why) {
  f.malformed++;
  if (f.told_malformed) return;
  f.told_malformed = true;
  fprintf(stderr, "%s: dropped a malformed %s: %s (further ones are counted)\n", kProgram, what, why);
}

// ---- the daemon's process id ----

// MOUNTPOINT/metadata/daemon: one decimal line; 0 when there is none.
pid_t daemon_pid(const std::string& metadata) {
  int fd = open((metadata + "/daemon").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[24] = {};
  struct stat st;
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? torm_read_uninterrupted(fd, text, sizeof text - 1) : -1;
  close(fd);
  if (n < 2 || text[n - 1] != '\n') return 0;
  std::optional<uint64_t> pid = decimal(std::string_view(text, static_cast<size_t>(n - 1)));
  return pid && *pid > 0 && *pid <= INT_MAX ? static_cast<pid_t>(*pid) : 0;
}

// Another process id than the one followed: the daemon may have started
// anew, which numbers its events from 1 again.
bool daemon_changed(const std::string& metadata, pid_t* followed) {
  pid_t now = daemon_pid(metadata);
  if (now == 0 || now == *followed) return false;
  if (*followed != 0) printf("torm-devd started anew: process %d\n", static_cast<int>(now));
  *followed = now;
  return true;
}

// ---- netlink ----

int open_group(unsigned group) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) fail(std::string("cannot open a netlink socket: ") + strerror(errno));
  int size = kReceiveBuffer, on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1u << (group - 1);
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail("cannot join netlink group " + std::to_string(group) + ": " + strerror(errno));
  return fd;
}

struct NetlinkSource {
  int fd = -1;
  std::string metadata;
  pid_t daemon = 0;
};

// Root and the daemon's process, told by the kernel.
bool from_daemon(NetlinkSource& source, msghdr& header, Follower& f) {
  const ucred* cred = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
  if (!cred || cred->uid != 0 || cred->pid <= 0) return false;
  if (cred->pid == source.daemon) return true;
  if (!daemon_changed(source.metadata, &source.daemon) || cred->pid != source.daemon) return false;
  f.last.reset();  // a new run: its numbers start again
  return true;
}

// One datagram; false when none is waiting (or the socket failed).
bool take_datagram(NetlinkSource& source, Follower& f) {
  char buffer[devd::kMaxMessage + 1];
  iovec iov = {buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr header = {};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n = recvmsg(source.fd, &header, 0);
  if (n < 0 && errno == ENOBUFS) {
    f.overruns++;
    return true;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) fail(std::string("cannot receive: ") + strerror(errno));
    return errno == EINTR;
  }
  if (!from_daemon(source, header, f)) {
    f.foreign++;
    return true;
  }
  Event event;
  bool truncated = (header.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > devd::kMaxMessage;
  const char* why = truncated ? "longer than 8192 bytes" : parse_message(std::string_view(buffer, static_cast<size_t>(n)), &event);
  if (why) {
    drop_malformed(f, "message", why);
    return true;
  }
  show(f, event);
  return true;
}

// ---- files ----

struct FilesSource {
  int dir = -1;
  int watch = -1;  // inotify
  std::string path, metadata;
  pid_t daemon = 0;
};

std::optional<uint64_t> event_name(std::string_view name) {
  return name.size() == kNameDigits ? decimal(name) : std::nullopt;
}

// The event numbers in the directory, in order.
std::vector<uint64_t> listed(const FilesSource& source) {
  std::vector<uint64_t> numbers;
  int copy = fcntl(source.dir, F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy < 0 ? nullptr : fdopendir(copy);
  if (!listing) fail("cannot list " + source.path + ": " + strerror(errno));
  while (const dirent* entry = readdir(listing))
    if (std::optional<uint64_t> n = event_name(entry->d_name)) numbers.push_back(*n);
  closedir(listing);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The file's text, bounded; "" when it is gone (removed past the bound).
std::optional<std::string> read_event_file(const FilesSource& source, const std::string& name) {
  int fd = openat(source.dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional<std::string>() : std::optional<std::string>("");
  struct stat st;
  char buffer[devd::kMaxMessage + 1];
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? torm_read_uninterrupted(fd, buffer, sizeof buffer) : -1;
  close(fd);
  if (n < 0 || static_cast<size_t>(n) > devd::kMaxMessage) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

void take_file(FilesSource& source, Follower& f, uint64_t number) {
  // A number not past the last one: one seen already, unless the daemon
  // started anew.
  if (f.last && number <= *f.last) {
    if (!daemon_changed(source.metadata, &source.daemon)) return;
    f.last = 0;
  }
  char name[kNameDigits + 1];
  snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(number));
  std::optional<std::string> text = read_event_file(source, name);
  if (!text) return;  // gone: the next one shows the gap
  Event event;
  if (const char* why = parse_file(*text, number, &event)) {
    drop_malformed(f, "file", text->empty() ? "unreadable, or longer than 8192 bytes" : why);
    f.last = number;
    return;
  }
  show(f, event);
}

void take_listing(FilesSource& source, Follower& f) {
  for (uint64_t number : listed(source))
    if (!f.last || number > *f.last) take_file(source, f, number);
}

// What inotify tells, in the order the files were renamed into place.
// False when there was nothing to take.
bool take_notices(FilesSource& source, Follower& f) {
  alignas(inotify_event) char buffer[64 * 1024];
  ssize_t n = read(source.watch, buffer, sizeof buffer);
  if (n <= 0) return false;
  for (ssize_t pos = 0; pos < n;) {
    const auto* notice = reinterpret_cast<const inotify_event*>(buffer + pos);
    pos += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
    if (notice->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) fail(source.path + " was removed or moved");
    // Too many at once: what the queue lost, the directory still shows.
    if (notice->mask & IN_Q_OVERFLOW) {
      take_listing(source, f);
      continue;
    }
    if (!(notice->mask & IN_MOVED_TO) || notice->len == 0) continue;
    if (std::optional<uint64_t> number = event_name(notice->name)) take_file(source, f, *number);
  }
  return true;
}

FilesSource open_files(const std::string& metadata, Follower& f) {
  FilesSource source;
  source.metadata = metadata;
  // (No trailing slash: with one, the last name would be followed as a link.)
  source.path = metadata + "/events";
  source.dir = open(source.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (source.dir < 0) fail(source.path + ": " + strerror(errno));
  source.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Watched before the listing, so that no file falls between the two.
  if (source.watch < 0 ||
      inotify_add_watch(source.watch, source.path.c_str(), IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW) < 0)
    fail("cannot watch " + source.path + ": " + strerror(errno));
  source.daemon = daemon_pid(metadata);
  std::vector<uint64_t> present = listed(source);
  f.last = present.empty() ? 0 : present.back();
  return source;
}

// ---- the loop ----

int stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  int fd = signalfd(-1, &stops, SFD_CLOEXEC);
  if (fd < 0) fail(std::string("signalfd: ") + strerror(errno));
  return fd;
}

// Waits until `fd` has something or a stop signal came; false on a stop.
bool wait_for(int fd, int stops) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stops, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0)
    if (errno != EINTR) fail(std::string("poll: ") + strerror(errno));
  return !(fds[1].revents & POLLIN);
}

void follow_netlink(const Options& options, Follower& f, int stops) {
  NetlinkSource source;
  source.fd = open_group(options.group);
  source.metadata = options.metadata;
  source.daemon = daemon_pid(options.metadata);
  printf("%s: following torm-devd on netlink group %u\n", kProgram, options.group);
  fflush(stdout);
  // A batch at a time, so that a flood does not hold off a stop.
  constexpr int kBatch = 256;
  while (wait_for(source.fd, stops))
    for (int i = 0; i < kBatch && take_datagram(source, f); i++) {
    }
  // What had arrived before the stop is still told, within a bound.
  for (int i = 0; i < 16 * kBatch && take_datagram(source, f); i++) {
  }
  close(source.fd);
  printf("%ld events, %ld missed; dropped: %ld not sent by torm-devd, %ld malformed; %ld receive buffer overruns\n",
         f.events, f.missed, f.foreign, f.malformed, f.overruns);
}

void follow_files(const Options& options, Follower& f, int stops) {
  FilesSource source = open_files(options.metadata, f);
  printf("%s: following torm-devd in %s/\n", kProgram, source.path.c_str());
  fflush(stdout);
  while (wait_for(source.watch, stops)) take_notices(source, f);
  while (take_notices(source, f)) {  // what had come before the stop
  }
  close(source.watch);
  close(source.dir);
  printf("%ld events, %ld missed; dropped: %ld malformed\n", f.events, f.missed, f.malformed);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked from the start, so that a stop at any point ends with 0.
  int stops = stop_signals();
  Options options = read_options(argc, argv);
  Follower follower;
  follower.print_entries = options.print_entries;
  if (options.netlink)
    follow_netlink(options, follower, stops);
  else
    follow_files(options, follower, stops);
  close(stops);
  fflush(stdout);
  return 0;
}
