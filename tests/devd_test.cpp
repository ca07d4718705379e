// SPDX-License-Identifier: MIT
// torm-devd, the daemon's event path: the message parser against a table of
// malformed messages, the summary's layout, the ACL files against a table
// of devices and one of rejected files, the cold-plug pass over a fixture
// sysfs tree, and, as root, the kernel's hot-plug events in a private
// network namespace checked against an independent listener. Then the
// hand-on to listeners: the files channel in a temporary directory, the
// netlink channel in a private network namespace, and torm-monitor
// following a stand-in that publishes through either. Last, the device
// tree below the mount point, over fixture and real sysfs trees.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acl_files.h"
#include "hand_on.h"
#include "report.h"
#include "support/support.h"
#include "uevent.h"

namespace {

using torm_test::TempDir;
using torm_test::wait_for_text;
using torm_test::write_text;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> v = split_lines(text);
  std::sort(v.begin(), v.end());
  return v;
}

// ---- the message parser ----

std::string message(const std::vector<std::string>& parts) {
  std::string m;
  for (const std::string& p : parts) m += p + '\0';
  return m;
}

const std::string kGood = message({"add@/devices/virtual/net/v0", "ACTION=add", "DEVPATH=/devices/virtual/net/v0",
                                   "SUBSYSTEM=net", "INTERFACE=v0", "IFINDEX=7", "SEQNUM=4242"});

TEST(UeventParser, TakesAWholeKernelMessage) {
  devd::Uevent ev;
  devd::ParseResult r = devd::parse_uevent(kGood, &ev);
  ASSERT_EQ(r.status, devd::Parsed::ok) << r.reason;
  EXPECT_EQ(r.reason, nullptr);
  EXPECT_EQ(ev.kind, devd::Kind::add);
  EXPECT_EQ(ev.devpath, "/devices/virtual/net/v0");
  EXPECT_EQ(ev.subsystem, "net");
  EXPECT_EQ(ev.seqnum, 4242u);
  EXPECT_EQ(ev.entries, (std::vector<std::string_view>{"ACTION=add", "DEVPATH=/devices/virtual/net/v0",
                                                       "SUBSYSTEM=net", "INTERFACE=v0", "IFINDEX=7", "SEQNUM=4242"}));
}

TEST(UeventParser, KnowsEveryKind) {
  for (const char* kind : {"add", "remove", "change", "move", "bind", "unbind", "online", "offline"}) {
    std::string k = kind;
    devd::Uevent ev;
    std::string m = message({k + "@/devices/x", "ACTION=" + k, "DEVPATH=/devices/x", "SUBSYSTEM=s", "SEQNUM=1"});
    ASSERT_EQ(devd::parse_uevent(m, &ev).status, devd::Parsed::ok) << kind;
    EXPECT_EQ(devd::kind_name(ev.kind), k);
  }
}

TEST(UeventParser, TakesEntriesUpToTheBounds) {
  std::string longest = "X=" + std::string(devd::kMaxEntry - 2, 'v');
  std::vector<std::string> parts = {"change@/d", "ACTION=change", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM=1", longest};
  while (parts.size() < devd::kMaxEntries + 1) parts.push_back("K" + std::to_string(parts.size()) + "=");
  devd::Uevent ev;
  devd::ParseResult r = devd::parse_uevent(message(parts), &ev);
  ASSERT_EQ(r.status, devd::Parsed::ok) << r.reason;
  EXPECT_EQ(ev.entries.size(), devd::kMaxEntries);
  EXPECT_EQ(ev.entries[4].size(), devd::kMaxEntry);
}

struct BadMessage {
  const char* name;
  std::string message;
  devd::Parsed status;
  const char* reason;
};

void PrintTo(const BadMessage& c, std::ostream* os) { *os << c.name; }

class UeventRefusal : public ::testing::TestWithParam<BadMessage> {};

TEST_P(UeventRefusal, IsRefusedWithItsReason) {
  devd::Uevent ev;
  devd::ParseResult r = devd::parse_uevent(GetParam().message, &ev);
  EXPECT_EQ(r.status, GetParam().status);
  ASSERT_NE(r.reason, nullptr);
  EXPECT_STREQ(r.reason, GetParam().reason);
}

std::string many_entries(size_t n) {
  std::vector<std::string> parts = {"add@/d", "ACTION=add", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM=1"};
  while (parts.size() < n + 1) parts.push_back("K" + std::to_string(parts.size()) + "=v");
  return message(parts);
}

const std::string kHead = "add@/d";
const std::vector<std::string> kTail = {"ACTION=add", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM=1"};

std::string with(const std::vector<std::string>& extra) {
  std::vector<std::string> parts = {kHead};
  parts.insert(parts.end(), kTail.begin(), kTail.end());
  parts.insert(parts.end(), extra.begin(), extra.end());
  return message(parts);
}

using devd::Parsed;
INSTANTIATE_TEST_SUITE_P(
    Table, UeventRefusal,
    ::testing::Values(
        BadMessage{"empty", "", Parsed::malformed, "empty message"},
        BadMessage{"too_long", kGood + std::string(devd::kMaxMessage - kGood.size() + 1, '\0'), Parsed::malformed,
                   "longer than 8192 bytes"},
        BadMessage{"user_space", message({"libudev", "ACTION=add"}), Parsed::user_space,
                   "a user-space device manager's message"},
        BadMessage{"unterminated", kGood.substr(0, kGood.size() - 1), Parsed::malformed, "not NUL-terminated"},
        BadMessage{"no_at", message({"add/d", "ACTION=add", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM=1"}),
                   Parsed::malformed, "no '@' in the header"},
        BadMessage{"unknown_kind", message({"plug@/d", "ACTION=plug", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM=1"}),
                   Parsed::malformed, "unknown kind of event"},
        BadMessage{"relative_path", message({"add@d", "ACTION=add", "DEVPATH=d", "SUBSYSTEM=s", "SEQNUM=1"}),
                   Parsed::malformed, "DEVPATH does not start with '/'"},
        BadMessage{"empty_path", message({"add@", "ACTION=add", "DEVPATH=", "SUBSYSTEM=s", "SEQNUM=1"}),
                   Parsed::malformed, "DEVPATH does not start with '/'"},
        BadMessage{"header_only", message({"add@/d"}), Parsed::malformed, "no ACTION entry"},
        BadMessage{"empty_entry", with({""}), Parsed::malformed, "empty entry"},
        BadMessage{"no_name", with({"=v"}), Parsed::malformed, "entry without NAME="},
        BadMessage{"no_equals", with({"WORD"}), Parsed::malformed, "entry without NAME="},
        BadMessage{"newline", with({"K=a\nb"}), Parsed::malformed, "newline in an entry"},
        BadMessage{"entry_too_long", with({"K=" + std::string(devd::kMaxEntry - 1, 'v')}), Parsed::malformed,
                   "entry longer than 4094 characters"},
        BadMessage{"too_many", many_entries(devd::kMaxEntries + 1), Parsed::malformed, "more than 128 entries"},
        BadMessage{"action_differs", message({"add@/d", "ACTION=remove", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM=1"}),
                   Parsed::malformed, "ACTION differs from the header"},
        BadMessage{"devpath_differs", message({"add@/d", "ACTION=add", "DEVPATH=/e", "SUBSYSTEM=s", "SEQNUM=1"}),
                   Parsed::malformed, "DEVPATH differs from the header"},
        BadMessage{"no_devpath", message({"add@/d", "ACTION=add", "SUBSYSTEM=s", "SEQNUM=1"}), Parsed::malformed,
                   "no DEVPATH entry"},
        BadMessage{"no_subsystem", message({"add@/d", "ACTION=add", "DEVPATH=/d", "SEQNUM=1"}), Parsed::malformed,
                   "no SUBSYSTEM entry"},
        BadMessage{"empty_subsystem", message({"add@/d", "ACTION=add", "DEVPATH=/d", "SUBSYSTEM=", "SEQNUM=1"}),
                   Parsed::malformed, "empty SUBSYSTEM"},
        BadMessage{"no_seqnum", message({"add@/d", "ACTION=add", "DEVPATH=/d", "SUBSYSTEM=s"}), Parsed::malformed,
                   "no SEQNUM entry"},
        BadMessage{"seqnum_text", message({"add@/d", "ACTION=add", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM=12a"}),
                   Parsed::malformed, "SEQNUM is not a decimal number"},
        BadMessage{"seqnum_overflow",
                   message({"add@/d", "ACTION=add", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM=18446744073709551616"}),
                   Parsed::malformed, "SEQNUM is not a decimal number"},
        BadMessage{"seqnum_empty", message({"add@/d", "ACTION=add", "DEVPATH=/d", "SUBSYSTEM=s", "SEQNUM="}),
                   Parsed::malformed, "SEQNUM is not a decimal number"},
        BadMessage{"seqnum_twice", with({"SEQNUM=2"}), Parsed::malformed, "SEQNUM repeated"},
        BadMessage{"action_twice", with({"ACTION=add"}), Parsed::malformed, "ACTION repeated"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what torm-devd shows ----

TEST(DevdReport, SummaryFitsEightyColumns) {
  devd::Stats stats;
  stats.sysfs_root = "/sys";
  stats.metadata_dir = "/mnt/" + std::string(60, 'm') + "/metadata/";  // too long to follow its label
  stats.coldplug = stats.live = true;
  stats.devices = 123456;
  for (size_t k = 0; k < devd::kKinds; k++) stats.per_kind[k] = 1234567890L + static_cast<long>(k);
  stats.per_subsystem[std::string(100, 's')] = 1;
  devd::Actions actions;
  actions.push_back(std::make_unique<devd::Action>());
  actions[0]->name = "a-name-much-longer-than-its-column-in-the-table";
  for (long long status = 0; status < 256; status += 7) actions[0]->statuses[status] = 1000 + status;
  actions[0]->events = 999999;

  std::vector<std::string> lines = devd::summary_lines(stats, actions);
  std::string all;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 80u) << line;
    all += line + "\n";
  }
  // Nothing is lost to the layout: every status and every kind is shown.
  for (const auto& [status, count] : actions[0]->statuses)
    EXPECT_NE(all.find(std::to_string(status) + ":" + std::to_string(count)), std::string::npos) << status;
  EXPECT_NE(all.find("offline 1234567897"), std::string::npos) << all;
  EXPECT_NE(all.find(actions[0]->name), std::string::npos) << all;
  EXPECT_NE(all.find("\n  " + stats.metadata_dir + "\n"), std::string::npos) << all;
  // A subsystem name too long for its column has a line of its own; the
  // count stays in its column.
  EXPECT_NE(all.find("\n" + std::string(80, 's') + "\n" + std::string(20, 's') + "\n" + std::string(24, ' ') +
                     "        1\n"),
            std::string::npos)
      << all;
}

// Paths longer than a line are broken up, after a '/' where one falls in
// the second half of the line, and nothing of them is lost.
TEST(DevdReport, LongPathsWrapWithinEightyColumns) {
  devd::Stats stats;
  stats.sysfs_root = "/srv/" + std::string(50, 'r') + "/" + std::string(60, 'o') + "/sys";  // 115 characters
  stats.metadata_dir = "/run/" + std::string(70, 'm') + "/" + std::string(80, 'n') + "/mnt/metadata/";  // 170
  devd::Actions actions;
  std::vector<std::string> lines = devd::summary_lines(stats, actions);
  std::string joined;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 80u) << line;
    if (line.rfind("  /", 0) == 0 || (line.rfind("  ", 0) == 0 && !joined.empty())) joined += line.substr(2);
  }
  EXPECT_NE(joined.find(stats.sysfs_root), std::string::npos) << joined;
  EXPECT_NE(joined.find(stats.metadata_dir), std::string::npos) << joined;
}

TEST(DevdReport, ProgressAndStatusStayOnOneLine) {
  for (int columns : {0, 1, 19, 20, 21, 39, 40, 80, 1000}) {
    size_t room = static_cast<size_t>(std::max(columns, 20)) - 1;
    for (size_t total : {0ul, 1ul, 499ul, 99999ul}) {
      std::string bar = devd::progress_line(total / 2, total, columns);
      EXPECT_LE(bar.size(), std::min<size_t>(room, 399)) << columns << " " << bar;
      EXPECT_EQ(bar.find('\n'), std::string::npos);
      EXPECT_NE(bar.find(std::to_string(total / 2) + "/" + std::to_string(total)), std::string::npos) << bar;
    }
    std::string status = devd::status_line(123456789, 4321, columns);
    EXPECT_LE(status.size(), room) << status;
  }
  EXPECT_EQ(devd::progress_line(5, 10, 80).substr(0, 3), "[##");
  // The bar's closing bracket stays put as the count grows.
  size_t bracket = devd::progress_line(1, 12345, 80).find(']');
  for (size_t done : {9u, 10u, 999u, 1000u, 12345u})
    EXPECT_EQ(devd::progress_line(done, 12345, 80).find(']'), bracket) << done;
  EXPECT_EQ(devd::status_line(12, 3.4, 80), "12 events, 3/s");
}

// ---- the hand-on to listeners: the formats and the files channel ----

using devd::HandOn;
using devd::ProcessedEvent;

// An event as torm-devd processes one: the kernel's entries, a long one
// among them so that a write takes time, and a device file for odd n.
ProcessedEvent sample_event(uint64_t n) {
  ProcessedEvent event;
  event.action = n % 2 ? "add" : "change";
  event.devpath = "/devices/virtual/misc/m" + std::to_string(n);
  event.env = {"ACTION=" + event.action, "DEVPATH=" + event.devpath, "SUBSYSTEM=misc",
               "SEQNUM=" + std::to_string(500 + n), "PAYLOAD=" + std::string(6000, 'p')};
  if (n % 2) event.device_file = "/mnt/dev/m" + std::to_string(n);
  return event;
}

// The names of a directory, "." and ".." left out, sorted as text.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class HandOnTest : public torm_test::TormTest {
 protected:
  std::string events() const { return dir / "events"; }
  std::unique_ptr<HandOn> open_files(size_t bound) {
    std::unique_ptr<HandOn> channel;
    EXPECT_EQ(HandOn::open_files(events(), bound, &channel), 0);
    return channel;
  }

  TempDir dir;
};

// What a listener reads, byte for byte: the message the kernel's way, the
// file the same entries a line each, the daemon's entries last, their
// names the daemon's alone.
TEST_F(HandOnTest, MessageAndFileCarryTheSameEntries) {
  struct Case {
    const char* name;
    uint64_t sequence;
    ProcessedEvent event;
    std::string message;
    std::string file;
  };
  const std::string sda = "/devices/pci0000:00/0000:00:01.0/host0/block/sda";
  const Case cases[] = {
      {"kernel event", 12,
       {"add", "/devices/virtual/net/v0", {"ACTION=add", "DEVPATH=/devices/virtual/net/v0", "SUBSYSTEM=net",
                                           "SEQNUM=7", "TORM_SEQUENCE=99", "TORM_DEVICE_FILE=/elsewhere"}, ""},
       message({"add@/devices/virtual/net/v0", "ACTION=add", "DEVPATH=/devices/virtual/net/v0", "SUBSYSTEM=net",
                "SEQNUM=7", "TORM_SEQUENCE=12"}),
       "ACTION=add\nDEVPATH=/devices/virtual/net/v0\nSUBSYSTEM=net\nSEQNUM=7\nTORM_SEQUENCE=12\n"},
      {"cold-plug event", 13,
       {"add", sda, {"MAJOR=8", "DEVNAME=sda", "SUBSYSTEM=block"}, "/mnt/dev/sda"},
       message({"add@" + sda, "MAJOR=8", "DEVNAME=sda", "SUBSYSTEM=block", "TORM_SEQUENCE=13",
                "TORM_DEVICE_FILE=/mnt/dev/sda"}),
       "ACTION=add\nDEVPATH=" + sda + "\nMAJOR=8\nDEVNAME=sda\nSUBSYSTEM=block\nTORM_SEQUENCE=13\n"
       "TORM_DEVICE_FILE=/mnt/dev/sda\n"},
  };
  std::unique_ptr<HandOn> channel = open_files(10);
  ASSERT_TRUE(channel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(devd::netlink_message(c.sequence, c.event), c.message);
    ASSERT_EQ(channel->publish(c.sequence, c.event), 0);
    EXPECT_EQ(torm_test::read_text(events() + "/" + devd::event_file_name(c.sequence)), c.file);
  }
}

// A listener that follows the directory with inotify and opens every file
// the moment its name appears never finds one partly written: a name it
// may open appears by a rename only, never created or written in place.
// Names sort as the numbers; exactly the newest `bound` remain; an earlier
// run's files go at open, and nothing else of the directory.
TEST_F(HandOnTest, FilesAppearWholeInOrderWithinTheBound) {
  ASSERT_EQ(mkdir(events().c_str(), 0755), 0);
  for (const char* left : {"00000000000000000001", "00000000000000000002", ".00000000000000000003", "notes"})
    write_text(events() + "/" + left, "left by an earlier run\n");
  std::unique_ptr<HandOn> channel = open_files(5);
  ASSERT_TRUE(channel);
  EXPECT_EQ(names_in(events()), std::vector<std::string>{"notes"});

  std::vector<uint64_t> sequences;
  for (uint64_t n = 1; n < 20; n++) sequences.push_back(n);
  sequences.push_back(UINT64_MAX);  // 20 digits, the longest name
  int notices = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(notices, 0);
  ASSERT_GE(inotify_add_watch(notices, events().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  std::vector<std::string> opened, partial;
  std::thread listener([&] {
    const std::string last = "18446744073709551615";
    bool done = false;
    alignas(inotify_event) char buf[16384];
    pollfd p = {notices, POLLIN, 0};
    while (!done && poll(&p, 1, 60000) == 1) {
      ssize_t n = read(notices, buf, sizeof buf);
      for (ssize_t pos = 0; pos < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + pos);
        pos += static_cast<ssize_t>(sizeof *e + e->len);
        std::string name = e->len ? e->name : "";
        if (name.empty() || name[0] == '.') continue;
        if (!(e->mask & IN_MOVED_TO)) partial.push_back(name + ": written in place");
        done = done || name == last;
        std::string text = torm_test::read_text(events() + "/" + name);
        if (text.empty()) continue;  // removed past the bound before it was read
        opened.push_back(name);
        uint64_t number = std::stoull(name);
        if (text != devd::event_file_text(number, sample_event(number)))
          partial.push_back(name + ": " + text.substr(0, 80));
      }
    }
  });
  for (uint64_t n : sequences) EXPECT_EQ(channel->publish(n, sample_event(n)), 0) << n;
  listener.join();
  close(notices);

  EXPECT_EQ(partial, std::vector<std::string>{});
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back(), "18446744073709551615");
  EXPECT_EQ(names_in(events()),
            (std::vector<std::string>{"00000000000000000016", "00000000000000000017", "00000000000000000018",
                                      "00000000000000000019", "18446744073709551615", "notes"}));
  // Taken in the order the names sort, the files give the events' order.
  std::vector<uint64_t> read_back;
  for (const std::string& name : names_in(events()))
    if (name != "notes") read_back.push_back(std::stoull(name));
  EXPECT_TRUE(std::is_sorted(read_back.begin(), read_back.end()));
}

// events_dir as a symbolic link is refused and nothing lands where it
// points; a link planted at an event's name (or a temporary name) is
// replaced, never written through.
TEST_F(HandOnTest, NothingIsWrittenThroughASymbolicLink) {
  ASSERT_EQ(mkdir((dir / "target").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "target").c_str(), events().c_str()), 0);
  std::unique_ptr<HandOn> channel;
  std::string log = torm_test::capture_fd(2, [&] { EXPECT_EQ(HandOn::open_files(events(), 5, &channel), -ELOOP); });
  EXPECT_FALSE(channel);
  EXPECT_NE(log.find("rc = " + std::to_string(-ELOOP)), std::string::npos) << log;
  EXPECT_EQ(names_in(dir / "target"), std::vector<std::string>{});

  ASSERT_EQ(unlink(events().c_str()), 0);
  channel = open_files(5);
  ASSERT_TRUE(channel);
  write_text(dir / "outside", "keep\n");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (events() + "/00000000000000000001").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside").c_str(), (events() + "/.00000000000000000002").c_str()), 0);
  ASSERT_EQ(channel->publish(1, sample_event(1)), 0);
  ASSERT_EQ(channel->publish(2, sample_event(2)), 0);
  EXPECT_EQ(torm_test::read_text(dir / "outside"), "keep\n");
  for (uint64_t n : {1, 2}) {
    std::string path = events() + "/" + devd::event_file_name(n);
    EXPECT_TRUE(is_regular_file(path)) << path;
    EXPECT_EQ(torm_test::read_text(path), devd::event_file_text(n, sample_event(n)));
  }
}

// What a listener could not take back whole is refused by both channels
// alike, logged, and leaves nothing behind; the bound of a message is
// 8192 bytes, that many are taken.
TEST_F(HandOnTest, BothChannelsRefuseWhatAListenerCouldNotTakeWhole) {
  struct Case {
    const char* name;
    uint64_t sequence;
    std::function<void(ProcessedEvent*)> change;
    int rc;
    bool files_only = false;  // what would reach the host's group, or needs an event before
  };
  auto size_of = [](uint64_t n, const ProcessedEvent& e) {
    return std::max(devd::netlink_message(n, e).size(), devd::event_file_text(n, e).size());
  };
  auto grow_to = [&](size_t size) {
    return [&, size](ProcessedEvent* e) {
      e->env.back() = "PAYLOAD=";
      e->env.back() += std::string(size - size_of(7, *e), 'p');
    };
  };
  const Case cases[] = {
      {"newline in an entry", 7, [](ProcessedEvent* e) { e->env.push_back("MODEL=a\nACTION=remove"); }, -EINVAL},
      {"NUL in an entry", 7, [](ProcessedEvent* e) { e->env.push_back(std::string("MODEL=a\0b", 9)); }, -EINVAL},
      {"entry without a name", 7, [](ProcessedEvent* e) { e->env.push_back("=v"); }, -EINVAL},
      {"ACTION differs", 7, [](ProcessedEvent* e) { e->env[0] = "ACTION=remove"; }, -EINVAL},
      {"DEVPATH twice", 7, [](ProcessedEvent* e) { e->env.push_back(e->env[1]); }, -EINVAL},
      {"relative DEVPATH", 7, [](ProcessedEvent* e) { e->devpath = "devices/x"; e->env.erase(e->env.begin() + 1); },
       -EINVAL},
      {"'@' in the kind", 7, [](ProcessedEvent* e) { e->action = "a@b"; e->env.erase(e->env.begin()); }, -EINVAL},
      {"relative device file", 7, [](ProcessedEvent* e) { e->device_file = "dev/m7"; }, -EINVAL},
      {"number 0", 0, [](ProcessedEvent*) {}, -EINVAL},
      {"number not growing", 5, [](ProcessedEvent*) {}, -EINVAL, true},
      {"one byte too long", 7, grow_to(devd::kMaxMessage + 1), -EMSGSIZE},
      {"as long as allowed", 7, grow_to(devd::kMaxMessage), 0, true},
  };
  for (bool netlink : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(netlink ? "netlink: " : "files: ") + c.name);
      if (netlink && c.files_only) continue;
      TempDir fresh;
      std::unique_ptr<HandOn> channel;
      ASSERT_EQ(netlink ? HandOn::open_netlink(31, &channel) : HandOn::open_files(fresh / "events", 5, &channel), 0);
      if (!netlink) {
        ASSERT_EQ(channel->publish(5, sample_event(5)), 0);
      }
      ProcessedEvent event = sample_event(7);
      c.change(&event);
      int rc = 1;
      std::string log = torm_test::capture_fd(2, [&] { rc = channel->publish(c.sequence, event); });
      EXPECT_EQ(rc, c.rc) << log;
      if (c.rc != 0) {
        EXPECT_NE(log.find("not handed on"), std::string::npos) << log;
      } else {
        EXPECT_EQ(size_of(7, event), devd::kMaxMessage);
      }
      if (!netlink) {
        EXPECT_EQ(names_in(fresh / "events"),
                  (c.rc == 0 ? std::vector<std::string>{"00000000000000000005", "00000000000000000007"}
                             : std::vector<std::string>{"00000000000000000005"}));
      }
    }
  }
}

TEST_F(HandOnTest, NetlinkGroupsAreTwoToThirtyTwo) {
  for (unsigned group : {0u, 1u, 33u, 1000u}) {
    std::unique_ptr<HandOn> channel;
    std::string log = torm_test::capture_fd(2, [&] { EXPECT_EQ(HandOn::open_netlink(group, &channel), -EINVAL); });
    EXPECT_FALSE(channel) << group;
    EXPECT_NE(log.find("rc = -22"), std::string::npos) << log;
  }
  for (unsigned group : {2u, 32u}) {
    std::unique_ptr<HandOn> channel;
    EXPECT_EQ(HandOn::open_netlink(group, &channel), 0) << group;
    EXPECT_TRUE(channel);
  }
}

}  // namespace

#if defined(TORM_DEVD_BIN) && defined(TORM_RUNNER_DIR)

namespace {

void exec_devd(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(TORM_DEVD_BIN)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(TORM_DEVD_BIN, argv.data());
}

// A fixture sysfs tree, a configuration and actions in a temporary
// directory, and torm-devd run over them as the daemon would run.
class DevdTest : public torm_test::TormTest {
 protected:
  void SetUp() override {
    TormTest::SetUp();
    for (const char* d : {"sys/devices/pci0000:00/0000:00:01.0/host0/block/sda", "sys/devices/platform/serial8250",
                          "sys/devices/virtual/net/lo", "sys/bus/pci", "sys/bus/platform", "sys/class/block",
                          "sys/class/net", "acls", "actions", "mnt"})
      mkdir_p(dir / d);
    write_text(dir / "torm.conf", "[torm-config]\nacls = " + dir / "acls" + "\nactions = " + dir / "actions" +
                                      "\nhelpers = " + TORM_RUNNER_DIR + "\nloglevel = error\n[torm-OS]\nsysfs = " +
                                      dir / "sys" + "\n" + kOneWorker);
  }

  // The tests of one event at a time run with one worker per action; those
  // of events at once give the number they need.
  static constexpr const char* kOneWorker = "workers = 1\n";
  void set_workers(unsigned n) {
    std::string conf = torm_test::read_text(dir / "torm.conf");
    conf.replace(conf.find(kOneWorker), strlen(kOneWorker), "workers = " + std::to_string(n) + "\n");
    write_text(dir / "torm.conf", conf);
  }

  void fixture_devices() {
    device("pci0000:00/0000:00:01.0", "../../../bus/pci", "PCI_ID=8086:1234\n");
    // host0 has no uevent file: not a device, only a directory on the way.
    device("pci0000:00/0000:00:01.0/host0/block/sda", "../../../../../../class/block", "MAJOR=8\nDEVNAME=sda\n");
    device("platform/serial8250", "../../../bus/platform", "DRIVER=serial8250\n");
    device("virtual/net/lo", "../../../../class/net", "INTERFACE=lo\n");
  }

  void fixture_actions() {
    write_text(dir / "actions/10-log",
               "[action]\ncommand = echo \"$SUBSYSTEM $DEVPATH\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n"
               "daemonlet = true\n");
    write_text(dir / "actions/20-block",
               "[action]\ncommand = echo \"block $DEVNAME\" >> \"$TORM_GLOBAL_METADATA/block.log\"\n"
               "subsystem = block\ndaemonlet = false\n");
    write_text(dir / "actions/30-under-pci",
               "[action]\ncommand = echo \"$DEVPATH\" >> \"$TORM_GLOBAL_METADATA/pci.log\"; exit 3\n"
               "path = ^/devices/pci\nsubsystem = pci\nancestor = true\ndaemonlet = true\n");
    // Takes no "add": the cold-plug pass sends it nothing.
    write_text(dir / "actions/40-removals",
               "[action]\ncommand = echo \"$DEVPATH\" >> \"$TORM_GLOBAL_METADATA/removals.log\"\n"
               "events = remove change\n");
  }

  static void mkdir_p(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++)
      if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }

  void device(const std::string& rel, const std::string& subsystem_link, const std::string& uevent) {
    std::string path = dir / ("sys/devices/" + rel);
    write_text(path + "/uevent", uevent);
    symlink(subsystem_link.c_str(), (path + "/subsystem").c_str());
  }

  // Runs torm-devd with `args`; returns its exit status and output.
  int run(const std::vector<std::string>& args, std::string* out) {
    auto child = torm_test::run_in_child([&](int report_fd) {
      dup2(report_fd, 1);
      dup2(report_fd, 2);
      exec_devd(args);
      return 127;
    });
    *out = child.output;
    return WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
  }

  // Starts torm-devd with `args`, its standard output and error on a pipe
  // whose reading end is left in `*out`; its pid, or -1.
  static pid_t start(const std::vector<std::string>& args, int* out) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], 1);
      dup2(pipe_fds[1], 2);
      exec_devd(args);
      _exit(127);
    }
    close(pipe_fds[1]);
    if (pid < 0) {
      close(pipe_fds[0]);
      return -1;
    }
    *out = pipe_fds[0];
    return pid;
  }

  // What is read from `fd` up to a line holding `text` (or its end).
  static std::string read_until(int fd, const std::string& text) {
    std::string read_so_far;
    char c;
    while (read(fd, &c, 1) == 1) {
      read_so_far.push_back(c);
      if (c == '\n' && read_so_far.find(text) != std::string::npos) break;
    }
    return read_so_far;
  }

  // Everything read from `fd` up to its end, after which it is closed.
  static std::string read_to_end(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;)
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
  }

  // A fixture of devices that have device files: a character device, a block
  // device, one below a subdirectory, and one the kernel gives a mode.
  void tree_devices() {
    for (const char* d : {"sys/devices/virtual/mem/null", "sys/devices/virtual/block/loop9", "sys/devices/virtual/input/event7",
                          "sys/devices/virtual/misc/fuse", "sys/class/mem", "sys/class/input", "sys/class/misc"})
      mkdir_p(dir / d);
    device("virtual/mem/null", "../../../../class/mem", "MAJOR=1\nMINOR=3\nDEVNAME=null\nDEVMODE=0666\n");
    device("virtual/block/loop9", "../../../../class/block", "MAJOR=7\nMINOR=9\nDEVNAME=loop9\n");
    device("virtual/input/event7", "../../../../class/input", "MAJOR=13\nMINOR=71\nDEVNAME=input/event7\n");
    device("virtual/misc/fuse", "../../../../class/misc", "MAJOR=10\nMINOR=229\nDEVNAME=fuse\n");
  }

  std::vector<std::string> once() { return {"-f", "--once", "-c", dir / "torm.conf", dir / "mnt"}; }

  TempDir dir;
};

TEST_F(DevdTest, ColdplugGivesEveryActionTheEventsItMatches) {
  fixture_devices();
  fixture_actions();
  std::string out;
  ASSERT_EQ(run(once(), &out), 0) << out;

  EXPECT_EQ(sorted_lines(torm_test::read_text(dir / "mnt/metadata/events.log")),
            (std::vector<std::string>{"block /devices/pci0000:00/0000:00:01.0/host0/block/sda",
                                      "net /devices/virtual/net/lo", "pci /devices/pci0000:00/0000:00:01.0",
                                      "platform /devices/platform/serial8250"}));
  EXPECT_EQ(torm_test::read_text(dir / "mnt/metadata/block.log"), "block sda\n");
  // Only sda has a pci ancestor (the pci device itself is not its own).
  EXPECT_EQ(torm_test::read_text(dir / "mnt/metadata/pci.log"), "/devices/pci0000:00/0000:00:01.0/host0/block/sda\n");
  EXPECT_FALSE(torm_test::is_dir(dir / "mnt/metadata/removals.log") ||
               access((dir / "mnt/metadata/removals.log").c_str(), F_OK) == 0);

  EXPECT_NE(out.find("devices seen: 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n10-log "), std::string::npos) << out;
  EXPECT_NE(out.find(" 3:1 "), std::string::npos) << out;  // the exit status of 30-under-pci
  EXPECT_NE(out.find("\ntotal: 4 events handled, 6 action runs, in "), std::string::npos) << out;
  EXPECT_NE(out.find("output of the actions: " + dir / "mnt/metadata/"), std::string::npos) << out;
  // A finite run has no live part.
  EXPECT_EQ(out.find("hot-plug events"), std::string::npos) << out;
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  for (const std::string& line : split_lines(out)) EXPECT_LE(line.size(), 80u) << line;
}

struct BadActionFile {
  const char* name;
  const char* text;
  const char* expected;  // after "PATH:"
};

void PrintTo(const BadActionFile& c, std::ostream* os) { *os << c.name; }

class DevdBadActionFile : public DevdTest, public ::testing::WithParamInterface<BadActionFile> {};

TEST_P(DevdBadActionFile, IsNamedWithItsLine) {
  fixture_devices();
  write_text(dir / "actions/15-bad", GetParam().text);
  std::string out;
  EXPECT_EQ(run(once(), &out), 1);
  // torm-devd's own line and nothing else: no line of the library's before it.
  EXPECT_EQ(out.rfind("torm-devd: rejected action file " + dir / "actions/15-bad:" + GetParam().expected, 0), 0u)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_FALSE(access((dir / "mnt/metadata/events.log").c_str(), F_OK) == 0) << "an action ran";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DevdBadActionFile,
    ::testing::Values(BadActionFile{"malformed", "[action]\ncommand = true\nno divider here\n", "3: malformed line"},
                      BadActionFile{"unknown_kind", "[action]\ncommand = true\nevents = add plug\n",
                                    "3: unknown event kind 'plug'"},
                      BadActionFile{"no_kind", "[action]\nevents =\ncommand = true\n", "2: no event kind in 'events'"},
                      BadActionFile{"unknown_key", "[action]\ncommand = true\nkind = add\n", "3: unknown key 'kind'"},
                      BadActionFile{"workers", "[action]\ncommand = true\nworkers = 257\n",
                                    "3: workers = '257': not a number of workers (1 to 256)"},
                      BadActionFile{"no_command", "[action]\nevents = add\n", " no command"},
                      BadActionFile{"not_a_boolean", "[action]\ncommand = true\ndaemonlet = maybe\n",
                                    "3: daemonlet = 'maybe': not a boolean (true, false, yes, no, 1 or 0)"},
                      BadActionFile{"key_twice", "[action]\ncommand = true\nsubsystem = net\ncommand = false\n",
                                    "4: 'command' given twice"},
                      BadActionFile{"bad_pattern", "[action]\ncommand = true\npath = ^/devices/(pci\n",
                                    "3: path = '^/devices/(pci': the pattern does not compile: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevdTest, CommandLineMistakesStopItBeforeAnyAction) {
  fixture_devices();
  fixture_actions();
  std::string out;
  // A missing mount point is one line, not the usage text.
  EXPECT_EQ(run({"-f", "--once", "-c", dir / "torm.conf", dir / "no-such-mnt"}, &out), 1);
  EXPECT_EQ(out, "torm-devd: mount point '" + dir / "no-such-mnt" + "': No such file or directory\n");
  EXPECT_EQ(run({"-f", "--once", "-x", "-c", dir / "torm.conf", dir / "mnt"}, &out), 1);
  EXPECT_NE(out.find("Usage: "), std::string::npos) << out;
  EXPECT_EQ(run({"-f", "-C", "-H", "-c", dir / "torm.conf", dir / "mnt"}, &out), 1);
  EXPECT_NE(out.find("cold-plug only and hot-plug only exclude each other"), std::string::npos) << out;
  EXPECT_FALSE(access((dir / "mnt/metadata/events.log").c_str(), F_OK) == 0) << "an action ran";
}

// Waits until process `pid` (anyone's) has ended; false after a minute.
bool gone(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  struct pollfd pfd = {fd, POLLIN, 0};
  int n = poll(&pfd, 1, 60000);
  close(fd);
  return n == 1;
}

// ---- the device tree ----

struct NodeSeen {
  mode_t type = 0;
  dev_t dev = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

std::optional<NodeSeen> node_at(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return NodeSeen{st.st_mode & S_IFMT, st.st_rdev, st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Cold-plug over the fixture: each device file as the kernel's numbers, the
// ACL files and the defaults make it, and its properties beside it.
TEST_F(DevdTest, ColdplugMakesTheDeviceFilesWithTheirOwnersAndModes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: device files";
  tree_devices();
  write_text(dir / "acls/10-base", "[acl]\nsubsystem = input\nmode = 0640\ngroup = 4\n");
  write_text(dir / "acls/20-later", "[acl]\ndevname = ^input/\nmode = 0660\n[acl]\nsubsystem = block\nowner = daemon\n");
  write_text(dir / "torm.conf", torm_test::read_text(dir / "torm.conf") + "[torm-config]\ndefault_permissions = 0644\n");
  std::string out;
  ASSERT_EQ(run(once(), &out), 0) << out;
  struct Case {
    const char* name;
    mode_t type;
    unsigned major, minor;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  for (const Case& c : {Case{"null", S_IFCHR, 1, 3, 0, 0, 0666},          // the kernel's DEVMODE
                        Case{"loop9", S_IFBLK, 7, 9, 1, 0, 0644},         // default_permissions, owner by name
                        Case{"input/event7", S_IFCHR, 13, 71, 0, 4, 0660},  // later section wins on mode
                        Case{"fuse", S_IFCHR, 10, 229, 0, 0, 0644}}) {
    SCOPED_TRACE(c.name);
    std::optional<NodeSeen> n = node_at(dir / ("mnt/" + std::string(c.name)));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->type, c.type);
    EXPECT_EQ(n->dev, makedev(c.major, c.minor));
    EXPECT_EQ(n->uid, c.uid);
    EXPECT_EQ(n->gid, c.gid);
    EXPECT_EQ(n->mode, c.mode);
    std::string props = torm_test::read_text(dir / ("mnt/metadata/dev/" + std::string(c.name) + "/properties"));
    EXPECT_NE(props.find("\nDEVNAME=" + std::string(c.name) + "\n"), std::string::npos) << props;
  }
  EXPECT_NE(out.find("device files: 4 made, 0 removed; 0 device names not usable; 0 failures\n"), std::string::npos)
      << out;
}

// Without the privilege to make device files, the rest goes on, and the
// start-up says so once.
// Without the privilege to make device files (as root, the capability
// taken away) everything else is kept.
TEST_F(DevdTest, WithoutRootOnlyThePropertiesAreKept) {
  tree_devices();
  auto child = torm_test::run_in_child([&](int report_fd) {
    dup2(report_fd, 1);
    dup2(report_fd, 2);
    if (prctl(PR_CAPBSET_DROP, CAP_MKNOD, 0, 0, 0) != 0 && geteuid() == 0) return 126;
    exec_devd(once());
    return 127;
  });
  std::string out = child.output;
  ASSERT_TRUE(child.exited_with(0)) << out;
  EXPECT_NE(out.find("torm-devd: device files need root"), std::string::npos) << out;
  EXPECT_FALSE(node_at(dir / "mnt/null").has_value());
  EXPECT_NE(torm_test::read_text(dir / "mnt/metadata/dev/input/event7/properties").find("DEVNAME=input/event7"),
            std::string::npos);
}

// -N needs the right to send to a group, and says so at start; with
// event_files = 0 and no -N nothing is handed on, as the summary says.
TEST_F(DevdTest, TheHandOnNeedsItsChannel) {
  fixture_devices();
  auto child = torm_test::run_in_child([&](int report_fd) {
    dup2(report_fd, 1);
    dup2(report_fd, 2);
    if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0 && geteuid() == 0) return 126;
    exec_devd({"-f", "--once", "-N", "-c", dir / "torm.conf", dir / "mnt"});
    return 127;
  });
  EXPECT_TRUE(child.exited_with(1)) << child.output;
  EXPECT_NE(child.output.find("torm-devd: -N: handing the processed events on over netlink needs root (CAP_NET_ADMIN)\n"),
            std::string::npos)
      << child.output;

  write_text(dir / "torm.conf", torm_test::read_text(dir / "torm.conf") + "event_files = 0\n");
  std::string out;
  ASSERT_EQ(run(once(), &out), 0) << out;
  EXPECT_NE(out.find("\nprocessed events handed on: none (event_files = 0)\n"), std::string::npos) << out;
  EXPECT_FALSE(torm_test::is_dir(dir / "mnt/metadata/events"));
}

// Links planted where the tree needs a directory or a device file are
// replaced, the links themselves; nothing outside the mount point is made,
// changed or removed. Names that would leave it make no file.
TEST_F(DevdTest, PlantedLinksAndBadNamesCannotLeadOutOfTheMountPoint) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: device files";
  tree_devices();
  mkdir_p(dir / "outside/input");
  write_text(dir / "outside/target", "precious\n", 0600);
  mkdir_p(dir / "mnt");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "mnt/input").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside/target").c_str(), (dir / "mnt/null").c_str()), 0);
  mkdir_p(dir / "mnt/metadata");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "mnt/metadata/dev").c_str()), 0);
  int bad = 0;
  for (const std::string& name : std::vector<std::string>{"/abs", "../up", "a//b", "a/./b", "a/../../b", std::string(5000, 'x'),
                                                          "metadata/daemon", "metadata"}) {
    std::string rel = "virtual/misc/bad" + std::to_string(bad++);
    mkdir_p(dir / ("sys/devices/" + rel));
    device(rel, "../../../../class/misc", "MAJOR=10\nMINOR=" + std::to_string(200 + bad) + "\nDEVNAME=" + name + "\n");
  }
  std::string out;
  ASSERT_EQ(run(once(), &out), 0) << out;
  // Outside: as it was.
  EXPECT_EQ(torm_test::read_text(dir / "outside/target"), "precious\n");
  EXPECT_EQ(node_at(dir / "outside/target")->mode, 0600u);
  DIR* d = opendir((dir / "outside/input").c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (struct dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 0);
  EXPECT_FALSE(node_at(dir / "outside/input7").has_value());
  // Inside: real directories and device files where the links were.
  EXPECT_EQ(node_at(dir / "mnt/input")->type, static_cast<mode_t>(S_IFDIR));
  EXPECT_EQ(node_at(dir / "mnt/input/event7")->type, static_cast<mode_t>(S_IFCHR));
  EXPECT_EQ(node_at(dir / "mnt/null")->type, static_cast<mode_t>(S_IFCHR));
  EXPECT_EQ(node_at(dir / "mnt/metadata/dev")->type, static_cast<mode_t>(S_IFDIR));
  EXPECT_FALSE(node_at(dir / "up").has_value());
  EXPECT_FALSE(node_at(dir / "abs").has_value());
  // The daemon's own names are not a device's.
  std::optional<NodeSeen> daemon_file = node_at(dir / "mnt/metadata/daemon");
  EXPECT_TRUE(!daemon_file || daemon_file->type == S_IFREG);
  EXPECT_EQ(node_at(dir / "mnt/metadata")->type, static_cast<mode_t>(S_IFDIR));
  EXPECT_NE(out.find("; 8 device names not usable;"), std::string::npos) << out;
}

// A later run removes the files of devices that have gone meanwhile, and
// keeps the others.
TEST_F(DevdTest, AnEarlierRunsFilesOfDevicesGoneAreRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: device files";
  tree_devices();
  std::string out;
  ASSERT_EQ(run(once(), &out), 0) << out;
  ASSERT_TRUE(node_at(dir / "mnt/input/event7").has_value());
  // The device goes, and so does an unrelated file of the same name later.
  ASSERT_EQ(system(("rm -rf " + dir / "sys/devices/virtual/input").c_str()), 0);
  ASSERT_EQ(run({"-f", "--once", "-c", dir / "torm.conf", dir / "mnt"}, &out), 0) << out;
  EXPECT_FALSE(node_at(dir / "mnt/input/event7").has_value());
  EXPECT_FALSE(node_at(dir / "mnt/input").has_value()) << "the directory it made stays";
  EXPECT_FALSE(node_at(dir / "mnt/metadata/dev/input").has_value());
  EXPECT_TRUE(node_at(dir / "mnt/null").has_value());
  EXPECT_TRUE(node_at(dir / "mnt/metadata/dev/null/properties").has_value());
}

// The configuration file is checked as the action files are: the first
// mistake with its file and line, status 1, no action run.
struct BadConfig {
  const char* name;
  const char* extra;     // appended to the fixture's configuration
  const char* expected;  // after "torm.conf:"
};

void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.name; }

class DevdBadConfig : public DevdTest, public ::testing::WithParamInterface<BadConfig> {};

TEST_P(DevdBadConfig, IsNamedWithItsLine) {
  fixture_devices();
  fixture_actions();
  write_text(dir / "torm.conf", torm_test::read_text(dir / "torm.conf") + GetParam().extra);
  std::string out;
  EXPECT_EQ(run(once(), &out), 1);
  EXPECT_NE(out.find("torm-devd: " + dir / "torm.conf:" + GetParam().expected), std::string::npos) << out;
  EXPECT_FALSE(access((dir / "mnt/metadata/events.log").c_str(), F_OK) == 0) << "an action ran";
}

// The fixture's file has 8 lines; [torm-OS] is the last section.
INSTANTIATE_TEST_SUITE_P(
    Table, DevdBadConfig,
    ::testing::Values(BadConfig{"event_buffer", "event_buffer = lots\n",
                                "9: event_buffer = 'lots': not a size in bytes (1 to 2147483647)"},
                      BadConfig{"umask", "umask = 0999\n", "9: umask = '0999': not an octal file creation mask"},
                      BadConfig{"event_group", "event_group = 1\n",
                                "9: event_group = '1': not a netlink group of the device events (2 to 32)"},
                      BadConfig{"event_files", "event_files = 1000001\n",
                                "9: event_files = '1000001': not a number of files (0 to 1000000)"},
                      BadConfig{"key_twice", "sysfs = /sys\n", "9: 'sysfs' given twice in [torm-OS]"},
                      BadConfig{"config_key_twice", "[torm-config]\nloglevel = info\n",
                                "10: 'loglevel' given twice in [torm-config]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevdTest, AMissingSysfsTreeIsAnError) {
  fixture_actions();
  write_text(dir / "torm.conf", "[torm-config]\nacls = " + dir / "acls" + "\nactions = " + dir / "actions" +
                                    "\nhelpers = " + TORM_RUNNER_DIR + "\n[torm-OS]\nsysfs = " + dir / "nowhere" +
                                    "\n");
  std::string out;
  EXPECT_EQ(run(once(), &out), 1);
  EXPECT_NE(out.find(dir / "torm.conf:6: sysfs = '" + dir / "nowhere" + "': no sysfs tree there"), std::string::npos)
      << out;
}

// Booleans take the usual words; editors' leftovers and hidden files are no
// actions; a dangling link is an error.
TEST_F(DevdTest, ActionFilesTakeTheUsualWordsAndSkipLeftovers) {
  fixture_devices();
  write_text(dir / "actions/10-log",
             "[action]\ncommand = echo \"$DEVPATH\" >> \"$TORM_GLOBAL_METADATA/events.log\"\ndaemonlet = yes\n");
  for (const char* leftover : {"10-log~", "10-log.bak", ".10-log.swp", ".hidden", "10-log.swp"})
    write_text(dir / ("actions/" + std::string(leftover)), "not an action file at all\n");
  std::string out;
  ASSERT_EQ(run(once(), &out), 0) << out;
  EXPECT_EQ(split_lines(torm_test::read_text(dir / "mnt/metadata/events.log")).size(), 4u);
  EXPECT_NE(out.find("\n10-log             daemonlet"), std::string::npos) << out;

  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "actions/20-link").c_str()), 0);
  EXPECT_EQ(run(once(), &out), 1);
  EXPECT_NE(out.find("torm-devd: rejected action file " + dir / "actions/20-link: a dangling link"), std::string::npos)
      << out;
}

// ---- the ACL files ----

// The fixture's sysfs tree with a serial line below the platform device,
// and the ACL directory's files loaded as the daemon loads them.
class AclFilesTest : public DevdTest {
 protected:
  void SetUp() override {
    DevdTest::SetUp();
    fixture_devices();
    mkdir_p(dir / "sys/class/tty");
    mkdir_p(dir / "sys/devices/platform/serial8250/tty/ttyS0");
    device("platform/serial8250/tty/ttyS0", "../../../../../class/tty", "DEVNAME=ttyS0\n");
  }

  void acl_file(const std::string& name, const std::string& text) { write_text(dir / ("acls/" + name), text); }

  devd::DeviceFacts facts(const std::string& devpath, const std::string& subsystem, const std::string& devname) {
    return {devpath, subsystem, devname, dir / ("sys" + devpath)};
  }

  devd::AclFiles acls;
};

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owned&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Owned& o) {
  return os << "{uid " << o.uid << ", gid " << o.gid << ", mode 0" << std::oct << o.mode << std::dec << "}";
}

Owned applied(const devd::AclFiles& acls, const devd::DeviceFacts& device) {
  devd::Ownership o;
  o.uid = 11;  // the caller's base: what no section sets keeps it
  o.gid = 12;
  o.mode = 0601;
  acls.apply(device, &o);
  return {o.uid, o.gid, o.mode};
}

uid_t user_id(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

gid_t group_id(const char* name) {
  struct group* gr = getgrnam(name);
  return gr ? gr->gr_gid : static_cast<gid_t>(-1);
}

// Sections override one another key by key, within a file and across
// files in sorted (byte) order: "10-base", "20-pci", "9-last", whatever
// order the directory lists them in.
TEST_F(AclFilesTest, SectionsApplyInTheFilesSortedOrderKeyByKey) {
  const uid_t daemon_uid = user_id("daemon");
  const gid_t daemon_gid = group_id("daemon");
  ASSERT_NE(daemon_uid, static_cast<uid_t>(-1)) << "no user daemon";
  ASSERT_NE(daemon_gid, static_cast<gid_t>(-1)) << "no group daemon";
  acl_file("9-last",
           "# a later file overrides what an earlier one set, and only that\n"
           "[acl]\nsubsystem = block\nancestor = false\nmode = 0620\n\n"
           "[acl]\npath = ^/devices/pci[^/]*/\ndevname = b$\ngroup = root\nmode = 0604\n\n"
           "[acl]\nsubsystem = platform\nancestor = true\ngroup = 77\n");
  acl_file("20-pci",
           "[acl]\nsubsystem = pci\nancestor = yes\nowner = 4242 ; a number nobody has\n"
           "[acl]\npath = ^/devices/platform/\nmode = 0440\n");
  acl_file("10-base",
           "[acl]\ngroup = 0           ; no match key: every device\n"
           "[acl]\ndevname = .*        ; every device that has a device file\nmode = 0640\n"
           "[acl]\nsubsystem = block\ngroup = daemon\nmode = 0660\n"
           "[acl]\ndevname = ^tty\nowner = daemon\n"
           "[acl]\nsubsystem = pci\nowner = root\n");
  ASSERT_EQ(acls.load(dir / "acls"), "");
  EXPECT_EQ(acls.sections(), 10u);

  const std::string pci = "/devices/pci0000:00/0000:00:01.0";
  struct Case {
    const char* what;
    devd::DeviceFacts device;
    Owned expected;
  };
  const Case cases[] = {
      // Below the PCI device: its owner from 20-pci, its mode from 9-last.
      {"sda", facts(pci + "/host0/block/sda", "block", "sda"), {4242, daemon_gid, 0620}},
      // Gone from sysfs: no ancestor there, but its path and name still match.
      {"gone sdb", facts(pci + "/host0/block/sdb", "block", "sdb"), {11, 0, 0604}},
      {"ttyS0", facts("/devices/platform/serial8250/tty/ttyS0", "tty", "ttyS0"), {daemon_uid, 77, 0440}},
      // Its own subsystem is pci, which ancestor does not look at; no
      // DEVNAME, which no devname pattern matches.
      {"pci device", facts(pci, "pci", ""), {0, 0, 0601}},
  };
  for (const Case& c : cases) EXPECT_EQ(applied(acls, c.device), c.expected) << c.what;
}

// The files are read as the INI reader reads them: a byte-order mark,
// CRLF line ends, indented section lines and comments do not hide where a
// section begins, and past 4095 bytes the rest of a line is a line of its
// own, here a section line.
TEST_F(AclFilesTest, SectionsAreFoundAsTheReaderFindsThem) {
  acl_file("10-crlf", "\xEF\xBB\xBF[acl]\r\nmode = 0660\r\n\t  [acl] ; the second\r\n; [acl]\r\nmode = 0606\r\n");
  acl_file("20-indented", "  # [acl]\n   [acl]\n  subsystem = tty\n  owner = 5\n");
  acl_file("30-long", "[acl]\ngroup = 6\n# " + std::string(4093, 'x') + "[acl]\nsubsystem = tty\ngroup = 7\n");
  ASSERT_EQ(acls.load(dir / "acls"), "");
  EXPECT_EQ(acls.sections(), 5u);
  EXPECT_EQ(applied(acls, facts("/devices/platform/serial8250/tty/ttyS0", "tty", "ttyS0")), (Owned{5, 7, 0606}));
}

// Every rejection names its file and line, the first in the file's order,
// and leaves the sections that were loaded before as they were.
struct BadAclFile {
  const char* name;
  const char* text;
  std::string expected;  // after "PATH:"
};

void PrintTo(const BadAclFile& c, std::ostream* os) { *os << c.name; }

class AclFilesRejection : public AclFilesTest, public ::testing::WithParamInterface<BadAclFile> {};

TEST_P(AclFilesRejection, NamesTheFileAndLine) {
  acl_file("10-good", "[acl]\nsubsystem = tty\nmode = 0620\n");
  ASSERT_EQ(acls.load(dir / "acls"), "");
  acl_file("40-good-too", "[acl]\nmode = 0666\n");
  acl_file("50-bad", GetParam().text);
  EXPECT_EQ(acls.load(dir / "acls"), dir / "acls/50-bad:" + GetParam().expected);
  EXPECT_EQ(acls.sections(), 1u);
  EXPECT_EQ(applied(acls, facts("/devices/platform/serial8250/tty/ttyS0", "tty", "ttyS0")), (Owned{11, 12, 0620}));
}

std::string regex_error(const char* pattern) {
  regex_t compiled;
  int rc = regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB);
  if (rc == 0) {
    regfree(&compiled);
    return "(compiles)";
  }
  char message[256];
  regerror(rc, &compiled, message, sizeof message);
  return message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AclFilesRejection,
    ::testing::Values(
        BadAclFile{"unknown_user", "[acl]\nowner = no-such-user-here\n", "2: owner = 'no-such-user-here': no such user"},
        BadAclFile{"unknown_group", "[acl]\nmode = 0600\ngroup = no-such-group-here\n",
                   "3: group = 'no-such-group-here': no such group"},
        BadAclFile{"user_number_too_large", "[acl]\nowner = 4294967295\n",
                   "2: owner = '4294967295': not a user number (0 to 4294967294)"},
        BadAclFile{"group_number_too_large", "[acl]\ngroup = 99999999999999999999\n",
                   "2: group = '99999999999999999999': not a group number (0 to 4294967294)"},
        BadAclFile{"mode_not_octal", "[acl]\nmode = 0999\n", "2: mode = '0999': not an octal mode (0 to 07777)"},
        BadAclFile{"mode_too_large", "[acl]\nmode = 010000\n", "2: mode = '010000': not an octal mode (0 to 07777)"},
        BadAclFile{"mode_empty", "[acl]\nmode =\n", "2: mode = '': not an octal mode (0 to 07777)"},
        BadAclFile{"mode_symbolic", "[acl]\nmode = u+rw\n", "2: mode = 'u+rw': not an octal mode (0 to 07777)"},
        BadAclFile{"not_a_boolean", "[acl]\nsubsystem = pci\nancestor = maybe\nmode = 0600\n",
                   "3: ancestor = 'maybe': not a boolean (true, false, yes, no, 1 or 0)"},
        BadAclFile{"bad_path", "[acl]\npath = ^/devices/(pci\nmode = 0600\n",
                   "2: path = '^/devices/(pci': the pattern does not compile: " + regex_error("^/devices/(pci")},
        BadAclFile{"bad_devname", "[acl]\nmode = 0600\ndevname = [z-a]\n",
                   "3: devname = '[z-a]': the pattern does not compile: " + regex_error("[z-a]")},
        BadAclFile{"empty_subsystem", "[acl]\nsubsystem =\nmode = 0600\n", "2: subsystem = '': no subsystem named"},
        BadAclFile{"key_twice", "[acl]\nmode = 0600\nsubsystem = tty\nmode = 0660\n",
                   "4: 'mode' given twice in the section"},
        BadAclFile{"process_key_with_mode", "[acl]\nmode = 0600\nusers = alice\n",
                   "3: 'users': a section with process keys sets only visible (owners and modes are the same for "
                   "every process)"},
        BadAclFile{"another_section", "[acl]\nmode = 0600\n[device]\nmode = 0600\n",
                   "3: [device]: not an [acl] section"},
        // The reader never hands on a section without entries.
        BadAclFile{"another_section_empty", "[acl]\nmode = 0600\n[acls]\n", "3: [acls]: not an [acl] section"},
        BadAclFile{"entry_before_section", "mode = 0600\n[acl]\nmode = 0600\n",
                   "1: entry 'mode' outside an [acl] section"},
        BadAclFile{"sets_nothing", "[acl]\nsubsystem = tty\n\n[acl]\nmode = 0600\n",
                   "1: [acl] sets nothing (no owner, group, mode or visible)"},
        BadAclFile{"sets_nothing_last", "[acl]\nmode = 0600\n[acl]\nsubsystem = tty\n",
                   "3: [acl] sets nothing (no owner, group, mode or visible)"},
        BadAclFile{"empty_section", "[acl]\n[acl]\nmode = 0600\n", "1: [acl] sets nothing (no owner, group, mode or visible)"},
        // Told at its own line, before the mistakes that follow.
        BadAclFile{"sets_nothing_first", "[acl]\nsubsystem = tty\n[acl]\nmode = 0999\n",
                   "1: [acl] sets nothing (no owner, group, mode or visible)"},
        BadAclFile{"sets_nothing_before_malformed", "[acl]\nsubsystem = tty\n[acl]\nno divider\n",
                   "1: [acl] sets nothing (no owner, group, mode or visible)"},
        BadAclFile{"malformed", "[acl]\nmode = 0600\nno divider here\n", "3: malformed line"},
        BadAclFile{"section_unclosed", "[acl]\nmode = 0600\n[acl\nmode = 0600\n", "3: malformed line"}),
    [](const auto& info) { return std::string(info.param.name); });

// Hidden files, editors' leftovers and directories are no ACL files; a
// dangling link and a missing directory are errors of their own.
TEST_F(AclFilesTest, LeftoversAreSkippedAndDanglingLinksRejected) {
  acl_file("10-acl", "[acl]\nmode = 0660\n");
  for (const char* leftover : {"10-acl~", "10-acl.bak", ".10-acl.swp", ".hidden", "10-acl.swp"})
    acl_file(leftover, "not an ACL file at all\n");
  mkdir_p(dir / "acls/20-directory");
  ASSERT_EQ(acls.load(dir / "acls"), "");
  ASSERT_EQ(acls.load(dir / "acls"), "");  // in place of the first load's
  EXPECT_EQ(acls.sections(), 1u);

  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "acls/30-link").c_str()), 0);
  EXPECT_EQ(acls.load(dir / "acls"), dir / "acls/30-link: a dangling link");
  EXPECT_EQ(acls.load(dir / "nowhere"), dir / "nowhere: cannot be read: No such file or directory");
  EXPECT_EQ(acls.sections(), 1u);
}

// -v on the command line is not hidden by the file's loglevel.
TEST_F(DevdTest, VerbosityOfTheCommandLineWins) {
  fixture_devices();
  write_text(dir / "actions/10-log", "[action]\ncommand = true\ndaemonlet = true\n");
  std::string out;
  ASSERT_EQ(run({"-f", "--once", "-v", "2", "-c", dir / "torm.conf", dir / "mnt"}, &out), 0) << out;
  EXPECT_NE(out.find(": DEBUG: run daemonlet (async=1): '10-log'"), std::string::npos) << out;
  ASSERT_EQ(run(once(), &out), 0) << out;
  EXPECT_EQ(out.find(": DEBUG: "), std::string::npos) << out;
}

// Files an action creates get the daemon's mask: 022 unless the [torm-OS]
// entry umask says otherwise, in the background (where daemonizing clears
// the mask) as in the foreground (whatever the caller's mask).
TEST_F(DevdTest, ActionsCreateFilesWithTheDaemonsMask) {
  fixture_devices();
  for (const char* via : {"daemonlet", "oneshot"})
    write_text(dir / ("actions/" + std::string(via)),
               std::string("[action]\ncommand = : > \"$TORM_GLOBAL_METADATA/") + via + "\"\npath = /lo$\ndaemonlet = " +
                   (std::string(via) == "daemonlet" ? "true" : "false") + "\n");
  const std::string plain = torm_test::read_text(dir / "torm.conf");
  struct Case {
    const char* name;
    const char* mode_arg;  // -S: in the background, or -f
    const char* extra;
    mode_t expected;
  };
  for (const Case& c : {Case{"background", "-S", "", 0644}, Case{"foreground", "-f", "", 0644},
                        Case{"configured", "-S", "umask = 077\n", 0600}}) {
    SCOPED_TRACE(c.name);
    write_text(dir / "torm.conf", plain + c.extra);
    for (const char* via : {"daemonlet", "oneshot"}) unlink((dir / ("mnt/metadata/" + std::string(via))).c_str());
    auto child = torm_test::run_in_child([&](int report_fd) {
      umask(0);
      dup2(report_fd, 1);
      dup2(report_fd, 2);
      exec_devd({c.mode_arg, "--once", "-c", dir / "torm.conf", dir / "mnt"});
      return 127;
    });
    ASSERT_TRUE(child.exited_with(0)) << child.output;
    // In the background the daemon may still be at its end; its files are made.
    for (const char* via : {"daemonlet", "oneshot"}) {
      struct stat st = {};
      ASSERT_EQ(stat((dir / ("mnt/metadata/" + std::string(via))).c_str(), &st), 0) << via;
      EXPECT_EQ(st.st_mode & 0777, c.expected) << via;
    }
  }
}

// A one-shot action starts with SIGPIPE at its default, as a program
// started from a shell does (the daemon itself survives a daemonlet's end).
TEST_F(DevdTest, ActionsStartWithBrokenPipeAtItsDefault) {
  fixture_devices();
  for (const char* via : {"daemonlet", "oneshot"})
    write_text(dir / ("actions/" + std::string(via)),
               std::string("[action]\ncommand = grep SigIgn /proc/self/status > \"$TORM_GLOBAL_METADATA/") + via +
                   "\"\npath = /lo$\ndaemonlet = " + (std::string(via) == "daemonlet" ? "true" : "false") + "\n");
  std::string out;
  ASSERT_EQ(run(once(), &out), 0) << out;
  for (const char* via : {"daemonlet", "oneshot"}) {
    std::string line = torm_test::read_text(dir / ("mnt/metadata/" + std::string(via)));
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << via << ": " << line;
    unsigned long long ignored = strtoull(line.c_str() + 7, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << via << ": " << line;
  }
}

// In the background with -S, the calling process ends only once the
// daemon has done the cold-plug pass.
TEST_F(DevdTest, SyncStartReturnsAfterTheColdplugPass) {
  fixture_devices();
  fixture_actions();
  int out = -1;
  pid_t pid = start({"-S", "--once", "-p", dir / "pid", "-c", dir / "torm.conf", dir / "mnt"}, &out);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(split_lines(torm_test::read_text(dir / "mnt/metadata/events.log")).size(), 4u);
  // The daemon holds the pipe until it ends; its summary goes there.
  std::string log = read_to_end(out);
  EXPECT_NE(log.find("devices seen: 4"), std::string::npos) << log;
  EXPECT_FALSE(access((dir / "pid").c_str(), F_OK) == 0) << "the PID file stays";
}

// -S: the starter ends with 0 only when the daemon says its cold-plug pass
// is done; a daemon that fails at start-up leaves it with 1.
TEST_F(DevdTest, SyncStartFailsWhenTheDaemonDoes) {
  fixture_devices();
  fixture_actions();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  write_text(dir / "bad-actions/10-bad", "[action]\ncommand = true\nkind = add\n");
  write_text(dir / "bad.conf", "[torm-config]\nacls = " + dir / "acls" + "\nactions = " + dir / "bad-actions" +
                                   "\nhelpers = " + TORM_RUNNER_DIR + "\n[torm-OS]\nsysfs = " + dir / "sys" + "\n");
  for (const Case& c : {Case{"bad action file", {"-S", "--once", "-c", dir / "bad.conf", dir / "mnt"}},
                        Case{"PID file", {"-S", "--once", "-p", dir / "no-dir/pid", "-c", dir / "torm.conf", dir / "mnt"}}}) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(run(c.args, &out), 1) << out;
    EXPECT_NE(out.find("torm-devd: the daemon did not get through its start-up"), std::string::npos) << out;
  }
}

// A stop that comes as soon as the PID file is there, during the rest of
// the start-up, leaves no PID file behind: the handlers come first, and
// every way out removes the file.
TEST_F(DevdTest, StopDuringStartUpLeavesNoPidFile) {
  fixture_devices();
  fixture_actions();
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE("try " + std::to_string(i));
    int out = -1;
    pid_t pid = start({"-f", "-H", "-p", dir / "pid", "-c", dir / "torm.conf", dir / "mnt"}, &out);
    ASSERT_GT(pid, 0);
    bool written = torm_test::wait_for_file(dir / "pid", [](const std::string& text) { return !text.empty(); });
    kill(pid, SIGTERM);
    std::string printed = read_to_end(out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(written) << printed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << printed;
    ASSERT_FALSE(access((dir / "pid").c_str(), F_OK) == 0) << printed;
  }
}

// Runs `body` as the first process of a private PID namespace with a /proc
// of its own, so that -k sees only the instances the test started; its
// report, or "skip: why".
std::string in_pid_namespace(const std::function<std::string()>& body) {
  auto child = torm_test::run_in_child([&](int report_fd) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      torm_test::report(report_fd, std::string("skip: no private PID and mount namespace: ") + strerror(errno));
      return 0;
    }
    pid_t init = fork();
    if (init == 0) {
      if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(2);
      std::string report = body();
      // Whatever the body left ends with the namespace; as its first
      // process this one reaps the daemons too.
      kill(-1, SIGKILL);
      while (wait(nullptr) > 0) {
      }
      torm_test::report(report_fd, report);
      _exit(0);
    }
    int status = 0;
    return init > 0 && waitpid(init, &status, 0) == init && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  });
  return child.exited_with(0) ? child.output : "the namespace's first process failed: " + child.output;
}

// Reads the process id a PID file holds; 0 when there is none.
pid_t pid_in_file(const std::string& path) {
  std::string text = torm_test::read_text(path);
  return static_cast<pid_t>(atol(text.c_str()));
}


// -S -k: the new instance stops the old one, not its own starter, and the
// old one's end leaves the new one's PID file alone.
TEST_F(DevdTest, KillStopsTheOlderInstanceOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private PID namespace";
  fixture_devices();
  fixture_actions();
  std::string report = in_pid_namespace([&]() -> std::string {
    std::string result;
    auto sync_start = [&](bool kill_older) {
      pid_t starter = fork();
      if (starter == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<std::string> args = {"-S", "-H", "-p", dir / "pid", "-c", dir / "torm.conf", dir / "mnt"};
        if (kill_older) args.insert(args.begin(), "-k");
        exec_devd(args);
        _exit(127);
      }
      // A starter that never ends is a failure too; in the namespace,
      // everything but its first process can then be ended at once.
      bool ended = gone(starter);
      if (!ended) kill(-1, SIGKILL);
      int status = -1;
      waitpid(starter, &status, 0);
      if (!ended) return -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    for (int i = 0; i < 5; i++) {
      if (int rc = sync_start(false); rc != 0) return "the first instance's starter ended with " + std::to_string(rc);
      pid_t older = pid_in_file(dir / "pid");
      // Only a strictly older start counts as an older instance.
      torm_test::wait_past_start_of(older);
      if (int rc = sync_start(true); rc != 0) return "the second instance's starter ended with " + std::to_string(rc);
      if (!gone(older)) return "the older instance is still there";
      pid_t newer = pid_in_file(dir / "pid");
      if (newer <= 0 || newer == older || kill(newer, 0) != 0)
        return "try " + std::to_string(i) + ": the PID file names " + std::to_string(newer) + ", not the new instance";
      kill(newer, SIGTERM);
      if (!gone(newer)) return "the newer instance did not stop";
      if (access((dir / "pid").c_str(), F_OK) == 0) return "the PID file stays after the stop";
    }
    return "ok";
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

// The summary's row of an action: name, via, runs, exit statuses and
// failures, without the time.
std::vector<std::string> row_of(const std::string& out, const std::string& action) {
  for (const std::string& line : split_lines(out)) {
    if (line.rfind(action + " ", 0) != 0) continue;
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (!fields.empty()) fields.pop_back();
    return fields;
  }
  return {};
}

// Asynchronous requests: each event counts as sent until its reply is
// read, and the run reads one reply per request before it stops, so the
// summary shows the commands' real statuses and every request ran.
TEST_F(DevdTest, AsynchronousActionsReportTheStatusesTheirCommandsGave) {
  for (int i = 0; i < 40; i++) {
    mkdir_p(dir / ("sys/devices/virtual/misc/d" + std::to_string(i)));
    device("virtual/misc/d" + std::to_string(i), "../../../../class/misc", "MINOR=" + std::to_string(i) + "\n");
  }
  write_text(dir / "actions/10-async",
             "[action]\ncommand = echo \"$DEVPATH\" >> \"$TORM_GLOBAL_METADATA/async.log\"; (exit 3)\n"
             "daemonlet = true\nasync = true\n");
  std::string out;
  ASSERT_EQ(run(once(), &out), 0) << out;
  EXPECT_EQ(split_lines(torm_test::read_text(dir / "mnt/metadata/async.log")).size(), 40u);
  EXPECT_EQ(row_of(out, "10-async"), (std::vector<std::string>{"10-async", "async", "40", "3:40", "0"})) << out;
}

// A daemonlet runner that dies is replaced: its event is reported failed,
// with one line naming the action, and the later events run.
TEST_F(DevdTest, ADeadRunnerIsReplaced) {
  fixture_devices();
  write_text(dir / "actions/10-fragile",
             "[action]\ncommand = echo \"$DEVPATH\" >> \"$TORM_GLOBAL_METADATA/ran.log\"; "
             "case $DEVPATH in */0000:00:01.0) kill -9 $PPID;; esac\ndaemonlet = true\n");
  std::string out;
  EXPECT_EQ(run(once(), &out), 1) << out;  // a failure in a finite run
  EXPECT_EQ(split_lines(torm_test::read_text(dir / "mnt/metadata/ran.log")).size(), 4u);
  EXPECT_EQ(row_of(out, "10-fragile"), (std::vector<std::string>{"10-fragile", "daemonlet", "4", "0:3", "1"})) << out;
  size_t lines = 0;
  for (const std::string& line : split_lines(out)) lines += line.find("action '10-fragile'") != std::string::npos;
  EXPECT_EQ(lines, 1u) << out;
}

// A second SIGTERM during the stop ends the actions in hand, through a
// daemonlet or one-shot, and the daemon ends with its summary.
TEST_F(DevdTest, ASecondStopEndsTheActionsInHand) {
  fixture_devices();
  for (const char* daemonlet : {"true", "false"}) {
    SCOPED_TRACE(std::string("daemonlet = ") + daemonlet);
    write_text(dir / "actions/10-hangs",
               std::string("[action]\ncommand = echo $$ > \"$TORM_GLOBAL_METADATA/hung\"; sleep 1000\n"
                           "path = /lo$\ndaemonlet = ") + daemonlet + "\n");
    unlink((dir / "mnt/metadata/hung").c_str());
    mkdir_p(dir / "mnt/metadata");
    int out = -1;
    pid_t pid = start(once(), &out);
    ASSERT_GT(pid, 0);
    bool hung = torm_test::wait_for_file(dir / "mnt/metadata/hung", [](const std::string& t) { return !t.empty(); });
    pid_t sleeper = static_cast<pid_t>(atol(torm_test::read_text(dir / "mnt/metadata/hung").c_str()));
    // The second signal only once the first has been taken (two at once
    // would arrive as one).
    kill(pid, SIGTERM);
    std::string printed = read_until(out, "stopping once the events in hand are done");
    kill(pid, SIGTERM);
    bool ended = gone(pid);
    if (!ended) {
      kill(pid, SIGKILL);
      if (sleeper > 0) kill(sleeper, SIGKILL);
    }
    printed += read_to_end(out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(hung) << printed;
    ASSERT_TRUE(ended) << "the second SIGTERM did not end the hung action";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << printed;
    EXPECT_NE(printed.find("\ntotal: "), std::string::npos) << printed;
    EXPECT_TRUE(gone(sleeper));
  }
}

// SIGTERM while an action runs: that event is finished (the command's
// status counts, it is no failure), no further device is taken, and the
// run ends cleanly with its summary.
TEST_F(DevdTest, StopFinishesTheEventInHand) {
  fixture_devices();
  ASSERT_EQ(mkfifo((dir / "go").c_str(), 0600), 0);
  mkdir_p(dir / "mnt/metadata");  // watched before torm-devd makes it
  write_text(dir / "actions/10-slow", "[action]\ncommand = echo start >> \"$TORM_GLOBAL_METADATA/slow.log\"; read x < " +
                                          dir / "go" + "; echo end >> \"$TORM_GLOBAL_METADATA/slow.log\"; exit 4\n"
                                          "path = ^/devices/pci0000:00/0000:00:01.0$\n");
  write_text(dir / "actions/20-log", "[action]\ncommand = echo \"$DEVPATH\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n");
  int out = -1;
  pid_t pid = start(once(), &out);
  ASSERT_GT(pid, 0);
  bool started = wait_for_text(dir / "mnt/metadata/slow.log", "start\n");
  kill(pid, SIGTERM);
  int go = open((dir / "go").c_str(), O_WRONLY);  // the action waits for this
  if (go >= 0) {
    EXPECT_EQ(write(go, "x\n", 2), 2);
    close(go);
  }
  std::string printed = read_to_end(out);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << printed;
  EXPECT_EQ(torm_test::read_text(dir / "mnt/metadata/slow.log"), "start\nend\n");
  EXPECT_EQ(torm_test::read_text(dir / "mnt/metadata/events.log"), "/devices/pci0000:00/0000:00:01.0\n");
  EXPECT_NE(printed.find("devices seen: 4, 1 handled before the stop\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find(" 4:1 "), std::string::npos) << printed;
}

// ---- the kernel's events, in a private network namespace ----

// An independent listener: a group of the device-event family (the
// kernel's unless told), every datagram with its sender's port and
// credentials.
class Listener {
 public:
  explicit Listener(unsigned group = 1) {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    int size = 64 << 20, on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1u << (group - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // One datagram within a minute (a bound for a broken kernel, not a
  // pace): false when none came. The sender's credentials go to `*sender`.
  bool next(std::string* message, bool* from_kernel, ucred* sender = nullptr) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    char buf[16384];
    sockaddr_nl from = {};
    iovec iov = {buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header = {};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &header, 0);
    if (n < 0) return false;
    message->assign(buf, static_cast<size_t>(n));
    *from_kernel = from.nl_pid == 0;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    if (sender && c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
      memcpy(sender, CMSG_DATA(c), sizeof *sender);
    return true;
  }
  // Whether a datagram waits now.
  bool pending() const {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
};

// NAME=VALUE of a raw message, or "".
std::string entry_of(const std::string& message, const std::string& name) {
  for (size_t pos = 0; pos < message.size();) {
    size_t end = message.find('\0', pos);
    if (end == std::string::npos) end = message.size();
    if (message.compare(pos, name.size() + 1, name + "=") == 0)
      return message.substr(pos + name.size() + 1, end - pos - name.size() - 1);
    pos = end + 1;
  }
  return "";
}

bool send_forged_event(const std::string& devpath) {
  std::string m = message({"add@" + devpath, "ACTION=add", "DEVPATH=" + devpath, "SUBSYSTEM=net", "SEQNUM=1",
                           "INTERFACE=forged"});
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  bool sent = sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(m.size());
  close(fd);
  return sent;
}

// Runs `ip -batch FILE` with `commands`; true when it succeeded.
bool ip_batch(const std::string& file, const std::string& commands) {
  write_text(file, commands);
  return system(("ip -batch " + file + " >/dev/null 2>&1").c_str()) == 0;
}

constexpr int kSkip = 77;
constexpr int kPairs = 16;

// Enters a private network namespace; "" or why that is not possible here.
std::string enter_network_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("no private network namespace: ") + strerror(errno);
  if (system("ip link show lo >/dev/null 2>&1") != 0) return "the ip command (iproute2) is not available";
  return "";
}

// torm-devd in the foreground: its standard output on a pipe, its standard
// error in a file.
class RunningDevd {
 public:
  // Starts it and waits for its line that it listens; false if it ended
  // before.
  bool start(const std::vector<std::string>& args, const std::string& err_path) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      if (before_exec) before_exec();
      exec_devd(args);
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    return read_until("listening for device events");
  }

  // SIGTERM, then everything it prints until it ends; its wait status.
  int stop() {
    kill(pid_, SIGTERM);
    return finish();
  }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Everything it prints until it ends, within a minute (after that it is
  // killed); its wait status, -1 when it had to be killed.
  int finish() {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    struct pollfd ended = {fd, POLLIN, 0};
    bool in_time = fd < 0 || poll(&ended, 1, 60000) == 1;
    if (fd >= 0) close(fd);
    if (!in_time) kill(pid_, SIGKILL);
    read_until("\x01");  // to the end
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    return in_time ? status : -1;
  }
  // Run in the child before torm-devd is executed.
  std::function<void()> before_exec;

  std::string printed;

 private:
  bool read_until(const std::string& text) {
    char c;
    while (read(out_, &c, 1) == 1) {
      printed.push_back(c);
      if (c == '\n' && printed.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

// A private network namespace with a listener of the kernel's events and
// torm-devd beside it, the listener first, so that it sees at least what
// torm-devd may.
struct InNamespace {
  std::optional<Listener> listener;
  RunningDevd devd;
  // 0, or kSkip or 1 after reporting why.
  int start(const TempDir& dir, const std::vector<std::string>& words, int report_fd) {
    std::string why = enter_network_namespace();
    if (!why.empty()) {
      torm_test::report(report_fd, why);
      return kSkip;
    }
    listener.emplace();
    if (!listener->ok() || !devd.start(words, dir / "err")) {
      torm_test::report(report_fd, "no listener, or torm-devd did not start listening: " + devd.printed);
      devd.stop();
      return 1;
    }
    return 0;
  }
};

std::string describe(const std::string& m) {
  return entry_of(m, "ACTION") + " " + entry_of(m, "DEVPATH") + " " + entry_of(m, "SEQNUM") + "\n";
}

// The whole run inside the namespace. Its facts go to files in `dir`:
// listener.log (the kernel's events as "ACTION DEVPATH SEQNUM"), out (what
// torm-devd printed), and the report: "status N forged M" or what failed.
int hotplug_run(const TempDir& dir, int report_fd) {
  InNamespace ns;
  if (int rc = ns.start(dir, {"-f", "-H", "-p", dir / "pid", "-c", dir / "torm.conf", dir / "mnt"}, report_fd)) return rc;
  Listener& listener = *ns.listener;
  RunningDevd& devd = ns.devd;

  // A burst: the pairs made at once, one renamed, a forged event, all gone.
  std::string add, del;
  for (int i = 0; i < kPairs; i++) {
    add += "link add tda" + std::to_string(i) + " type veth peer name tdb" + std::to_string(i) + "\n";
    del += "link del tdb" + std::to_string(i) + "\n";
  }
  bool made = ip_batch(dir / "add.ip", add + "link set tda0 name tdr0\n");
  bool forged = send_forged_event("/devices/virtual/net/forged");
  bool gone = ip_batch(dir / "del.ip", del);

  // The listener's view, up to the removal of every interface.
  std::string listened, last_seqnum;
  int forged_seen = 0, removed = 0;
  std::string m;
  bool from_kernel = false;
  while (removed < 2 * kPairs && listener.next(&m, &from_kernel)) {
    if (!from_kernel) {
      forged_seen++;
      continue;
    }
    // Other devices' events (a block device's, say) reach every network
    // namespace: only this namespace's interfaces are compared.
    if (!entry_of(m, "DEVPATH").starts_with("/devices/virtual/net/")) continue;
    last_seqnum = entry_of(m, "SEQNUM");
    listened += describe(m);
    if (entry_of(m, "ACTION") == "remove" && entry_of(m, "SUBSYSTEM") == "net") removed++;
  }
  write_text(dir / "listener.log", listened);

  bool handled = !last_seqnum.empty() && wait_for_text(dir / "mnt/metadata/events.log", " " + last_seqnum + "\n");
  int status = devd.stop();
  write_text(dir / "out", devd.printed);
  torm_test::report(report_fd, std::string(made ? "" : "ip link add failed\n") + (gone ? "" : "ip link del failed\n") +
                                   (forged ? "" : "forged event not sent\n") +
                                   (handled ? "" : "torm-devd did not handle the last event\n") + "status " +
                                   std::to_string(status) + " forged " + std::to_string(forged_seen) + "\n");
  return made && gone && forged && handled ? 0 : 1;
}

TEST_F(DevdTest, HotplugEventsReachTheActionsInKernelOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  // Every event of the namespace's interfaces, through a daemonlet,
  // recorded with its SEQNUM.
  write_text(dir / "actions/10-all",
             "[action]\ncommand = echo \"$ACTION $DEVPATH $SEQNUM\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n"
             "events = add remove change move bind unbind online offline\npath = ^/devices/virtual/net/\n"
             "daemonlet = true\n");
  // The network interfaces, one-shot; the kernel's own entries arrive.
  write_text(dir / "actions/20-net",
             "[action]\ncommand = echo \"$ACTION $INTERFACE $SEQNUM\" >> \"$TORM_GLOBAL_METADATA/net.log\"\n"
             "subsystem = net\nevents = add remove move\n");
  // The host's sysfs does not show this namespace's devices: no ancestry.
  write_text(dir / "actions/30-under-net",
             "[action]\ncommand = echo \"$DEVPATH\" >> \"$TORM_GLOBAL_METADATA/ancestry.log\"\n"
             "subsystem = net\nancestor = true\nevents = add remove\n");

  auto child = torm_test::run_in_child([&](int report_fd) { return hotplug_run(dir, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
  EXPECT_NE(child.output.find("status 0 "), std::string::npos) << child.output;  // exit status 0 on SIGTERM
  EXPECT_NE(child.output.find(" forged 1\n"), std::string::npos) << child.output;  // the group got it

  // None missed, none added, in the kernel's order.
  std::string listened = torm_test::read_text(dir / "listener.log");
  EXPECT_EQ(torm_test::read_text(dir / "mnt/metadata/events.log"), listened);
  std::vector<std::string> kernel = split_lines(listened);
  ASSERT_GE(kernel.size(), static_cast<size_t>(4 * kPairs));

  // The one-shot action saw the interfaces' own events, the rename too.
  std::string net = torm_test::read_text(dir / "mnt/metadata/net.log");
  std::vector<std::string> net_lines = split_lines(net);
  EXPECT_EQ(net_lines.size(), static_cast<size_t>(4 * kPairs + 1)) << net;
  EXPECT_NE(net.find("move tdr0 "), std::string::npos) << net;
  EXPECT_NE(net.find("remove tdr0 "), std::string::npos) << net;
  EXPECT_FALSE(access((dir / "mnt/metadata/ancestry.log").c_str(), F_OK) == 0);

  std::string out = torm_test::read_text(dir / "out");
  std::map<std::string, long> kinds;
  for (const std::string& line : kernel) kinds[line.substr(0, line.find(' '))]++;
  // The summary counts every event taken, other devices' too.
  size_t by_kind = out.find("  by kind: add ");
  ASSERT_NE(by_kind, std::string::npos) << out;
  std::string counts = out.substr(by_kind, out.find('\n', by_kind) - by_kind);
  EXPECT_GE(std::stol(counts.substr(15)), kinds["add"]) << counts;
  ASSERT_NE(counts.find(", remove "), std::string::npos) << counts;
  EXPECT_GE(std::stol(counts.substr(counts.find(", remove ") + 9)), kinds["remove"]) << counts;
  EXPECT_NE(counts.find(", move 1"), std::string::npos) << counts;
  EXPECT_NE(out.find("dropped: 1 forged, 0 malformed\nkernel buffer overruns: none\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("forged\n"), std::string::npos);
  for (const std::string& line : split_lines(out)) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_FALSE(access((dir / "pid").c_str(), F_OK) == 0) << "the PID file stays";
}


// Waits until the listener has seen the kernel's `action` of the network
// interface `name`; its SEQNUM, or "" when it did not come. Counts what it
// reads.
std::string seqnum_of(Listener& listener, const std::string& action, const std::string& name, long* seen) {
  std::string m;
  bool from_kernel = false;
  while (listener.next(&m, &from_kernel)) {
    // Other devices' events (loop devices, say) reach every namespace.
    if (!from_kernel || !entry_of(m, "DEVPATH").starts_with("/devices/virtual/net/")) continue;
    ++*seen;
    if (entry_of(m, "ACTION") == action && entry_of(m, "DEVPATH") == "/devices/virtual/net/" + name)
      return entry_of(m, "SEQNUM");
  }
  return "";
}

// A burst that a small receive buffer cannot hold while torm-devd is held
// stopped. Reports "status N seen M last S" (the listener's events up to
// the last one, and its SEQNUM) or what failed; torm-devd's output goes to
// `dir`/out.
int overrun_run(const TempDir& dir, int report_fd) {
  InNamespace ns;
  if (int rc = ns.start(dir, {"-f", "-H", "-c", dir / "torm.conf", dir / "mnt"}, report_fd)) return rc;
  Listener& listener = *ns.listener;
  RunningDevd& devd = ns.devd;
  long seen = 0;
  // Held stopped, torm-devd cannot read its socket: a burst overruns the
  // small buffer. Let go, it reads on, and what comes after has room.
  devd.signal(SIGSTOP);
  std::string burst;
  for (int i = 0; i < 20; i++)
    burst += "link add tda" + std::to_string(i) + " type veth peer name tdb" + std::to_string(i) + "\n";
  bool made = ip_batch(dir / "burst.ip", burst);
  std::string burst_end = seqnum_of(listener, "add", "tda19", &seen);  // the listener keeps up
  devd.signal(SIGCONT);
  made = made && system("ip link add tdend type veth peer name tdendp") == 0;
  std::string last = seqnum_of(listener, "add", "tdend", &seen);
  bool handled = !last.empty() && wait_for_text(dir / "mnt/metadata/events.log", " " + last + "\n");
  int status = devd.stop();
  write_text(dir / "out", devd.printed);
  bool ok = made && !burst_end.empty() && handled;
  torm_test::report(report_fd, std::string(ok ? "" : "a step failed\n") + "status " + std::to_string(status) +
                                   " seen " + std::to_string(seen) + " last " + last + "\n");
  return ok ? 0 : 1;
}

// A stop while events wait in the queue: the summary counts the events
// taken, handled and not handled, and the actions ran for exactly the
// handled ones.
int queued_stop_run(const TempDir& dir, int report_fd) {
  InNamespace ns;
  if (int rc = ns.start(dir, {"-f", "-H", "-c", dir / "torm.conf", dir / "mnt"}, report_fd)) return rc;
  Listener& listener = *ns.listener;
  RunningDevd& devd = ns.devd;
  long seen = 0;
  // The first interface holds its action; ten more pairs come meanwhile.
  bool made = system("ip link add tdgate type veth peer name tdgatp") == 0;
  bool held = !seqnum_of(listener, "add", "tdgatp", &seen).empty() &&
              wait_for_text(dir / "mnt/metadata/gate.log", "start\n");
  std::string burst;
  for (int i = 0; i < 10; i++)
    burst += "link add tda" + std::to_string(i) + " type veth peer name tdb" + std::to_string(i) + "\n";
  made = made && ip_batch(dir / "burst.ip", burst) && !seqnum_of(listener, "add", "tda9", &seen).empty();
  devd.signal(SIGTERM);
  bool stopping = wait_for_text(dir / "err", "stopping once the events in hand are done");
  int go = open((dir / "go").c_str(), O_WRONLY);
  bool released = go >= 0 && write(go, "x\n", 2) == 2;
  if (go >= 0) close(go);
  int status = devd.finish();
  write_text(dir / "out", devd.printed);
  bool ok = made && held && stopping && released;
  torm_test::report(report_fd, std::string(ok ? "" : "a step failed\n") + "status " + std::to_string(status) + "\n");
  return ok ? 0 : 1;
}

// The numbers of "hot-plug events: T taken, H handled, N not handled".
bool hotplug_counts(const std::string& out, long* taken, long* handled, long* not_handled) {
  size_t at = out.find("hot-plug events: ");
  return at != std::string::npos &&
         sscanf(out.c_str() + at, "hot-plug events: %ld taken, %ld handled, %ld not handled at the stop", taken,
                handled, not_handled) == 3;
}

TEST_F(DevdTest, AStopCountsTheEventsNotHandled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  ASSERT_EQ(mkfifo((dir / "go").c_str(), 0600), 0);
  write_text(dir / "actions/10-gate",
             "[action]\ncommand = echo start >> \"$TORM_GLOBAL_METADATA/gate.log\"; read x < " + dir / "go" +
                 "\npath = ^/devices/virtual/net/tdgate$\n");
  write_text(dir / "actions/20-all",
             "[action]\ncommand = echo \"$ACTION $DEVPATH $SEQNUM\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n"
             "events = add remove change move bind unbind online offline\ndaemonlet = true\n");
  mkdir_p(dir / "mnt/metadata");  // watched before torm-devd makes it
  auto child = torm_test::run_in_child([&](int report_fd) { return queued_stop_run(dir, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
  EXPECT_NE(child.output.find("status 0\n"), std::string::npos) << child.output;
  std::string out = torm_test::read_text(dir / "out");
  long taken = -1, handled = -1, not_handled = -1;
  ASSERT_TRUE(hotplug_counts(out, &taken, &handled, &not_handled)) << out;
  EXPECT_EQ(taken, handled + not_handled) << out;
  EXPECT_GE(not_handled, 1) << out;
  EXPECT_EQ(static_cast<long>(split_lines(torm_test::read_text(dir / "mnt/metadata/events.log")).size()), handled);
  EXPECT_NE(out.find("\ntotal: " + std::to_string(handled) + " events handled, "), std::string::npos) << out;
}

// Whether process `pid` has ended: gone, or a zombie (its descriptors closed).
bool has_ended(pid_t pid) {
  std::string status = torm_test::read_text("/proc/" + std::to_string(pid) + "/status");
  return status.empty() || status.find("\nState:\tZ") != std::string::npos;
}

// An idle runner killed from outside: the next event runs on a new one.
int idle_runner_run(const TempDir& dir, int report_fd) {
  InNamespace ns;
  if (int rc = ns.start(dir, {"-f", "-H", "-c", dir / "torm.conf", dir / "mnt"}, report_fd)) return rc;
  std::istringstream children(torm_test::read_text("/proc/" + std::to_string(ns.devd.pid()) + "/task/" +
                                                   std::to_string(ns.devd.pid()) + "/children"));
  pid_t runner = 0;
  children >> runner;
  bool killed = runner > 0 && kill(runner, SIGKILL) == 0;
  while (killed && !has_ended(runner)) sched_yield();
  long seen = 0;
  bool made = system("ip link add tdidle type veth peer name tdidlep") == 0;
  std::string seqnum = made ? seqnum_of(*ns.listener, "add", "tdidle", &seen) : "";
  bool ran = !seqnum.empty() && wait_for_text(dir / "mnt/metadata/events.log", " " + seqnum + "\n");
  int status = ns.devd.stop();
  write_text(dir / "out", ns.devd.printed);
  torm_test::report(report_fd, std::string(killed ? "" : "no runner to kill\n") + (ran ? "" : "the event did not run\n") +
                                   "status " + std::to_string(status) + "\n");
  return 0;
}

TEST_F(DevdTest, AnIdleRunnerKilledFromOutsideIsReplacedForTheNextEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  write_text(dir / "actions/10-idle",
             "[action]\ncommand = echo \"$ACTION $DEVPATH $SEQNUM\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n"
             "path = ^/devices/virtual/net/tdidle$\ndaemonlet = true\n");
  auto child = torm_test::run_in_child([&](int report_fd) { return idle_runner_run(dir, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output;
  EXPECT_EQ(child.output, "status 0\n") << torm_test::read_text(dir / "err");
  std::string out = torm_test::read_text(dir / "out");
  EXPECT_EQ(row_of(out, "10-idle"), (std::vector<std::string>{"10-idle", "daemonlet", "1", "0:1", "0"})) << out;
}

// Forged messages: every one is counted, a few lines tell of them.
int forged_run(const TempDir& dir, int report_fd) {
  InNamespace ns;
  if (int rc = ns.start(dir, {"-f", "-H", "-c", dir / "torm.conf", dir / "mnt"}, report_fd)) return rc;
  Listener& listener = *ns.listener;
  RunningDevd& devd = ns.devd;
  bool sent = true;
  for (int i = 0; i < 200; i++) sent = sent && send_forged_event("/devices/virtual/net/forged" + std::to_string(i));
  // torm-devd reads in order: once the real event after them is handled,
  // it has taken every forged one.
  long seen = 0;
  bool made = system("ip link add tdlast type veth peer name tdlastp") == 0;
  std::string last = seqnum_of(listener, "add", "tdlastp", &seen);
  bool handled = !last.empty() && wait_for_text(dir / "mnt/metadata/events.log", " " + last + "\n");
  int status = devd.stop();
  write_text(dir / "out", devd.printed);
  bool ok = sent && made && handled;
  torm_test::report(report_fd, std::string(ok ? "" : "a step failed\n") + "status " + std::to_string(status) + "\n");
  return ok ? 0 : 1;
}

TEST_F(DevdTest, ForgedMessagesAreCountedButToldAtABoundedRate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  // Warnings on, so that the lines about forged messages show.
  write_text(dir / "torm.conf", "[torm-config]\nacls = " + dir / "acls" + "\nactions = " + dir / "actions" +
                                    "\nhelpers = " + TORM_RUNNER_DIR + "\nloglevel = warn\n[torm-OS]\nsysfs = " +
                                    dir / "sys" + "\n");
  write_text(dir / "actions/10-all",
             "[action]\ncommand = echo \"$ACTION $DEVPATH $SEQNUM\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n"
             "daemonlet = true\nevents = add remove\n");
  mkdir_p(dir / "mnt/metadata");
  auto child = torm_test::run_in_child([&](int report_fd) { return forged_run(dir, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
  std::string out = torm_test::read_text(dir / "out");
  EXPECT_NE(out.find("dropped: 200 forged, 0 malformed\n"), std::string::npos) << out;
  size_t told = 0;
  for (const std::string& line : split_lines(torm_test::read_text(dir / "err")))
    told += line.find("forged") != std::string::npos || line.find("another process") != std::string::npos;
  EXPECT_GE(told, 1u);
  EXPECT_LE(told, 3u) << torm_test::read_text(dir / "err");
}

// Makes every recvmsg of this process and its children fail with EIO.
bool fail_every_recvmsg() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvmsg, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

int receive_error_run(const TempDir& dir, int report_fd) {
  std::string why = enter_network_namespace();
  if (!why.empty()) {
    torm_test::report(report_fd, why);
    return kSkip;
  }
  RunningDevd devd;
  devd.before_exec = [] {
    if (!fail_every_recvmsg()) _exit(126);
  };
  if (!devd.start({"-f", "-H", "-c", dir / "torm.conf", dir / "mnt"}, dir / "err")) {
    torm_test::report(report_fd, "torm-devd did not start listening: " + devd.printed);
    devd.stop();
    return 1;
  }
  // Events wait on its socket, which it cannot read.
  bool made = system("ip link add tdx type veth peer name tdxp") == 0;
  int status = devd.finish();
  write_text(dir / "out", devd.printed);
  torm_test::report(report_fd, std::string(made ? "" : "ip link add failed\n") + "status " + std::to_string(status) + "\n");
  return made ? 0 : 1;
}

// A receive error that persists ends the daemon with status 1 and a
// message, rather than leaving it to spin on the error.
TEST_F(DevdTest, APersistentReceiveErrorEndsTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  write_text(dir / "actions/10-all", "[action]\ncommand = true\ndaemonlet = true\n");
  auto child = torm_test::run_in_child([&](int report_fd) { return receive_error_run(dir, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output;
  EXPECT_NE(child.output.find("status 256\n"), std::string::npos) << child.output << torm_test::read_text(dir / "err");
  std::string err = torm_test::read_text(dir / "err");
  EXPECT_NE(err.find("torm-devd: cannot receive the kernel's device events: Input/output error"), std::string::npos)
      << err;
  size_t lines = 0;
  for (const std::string& line : split_lines(err)) lines += line.find("recvmsg(device events)") != std::string::npos;
  EXPECT_LE(lines, 2u) << err;
}

// Events the kernel could not deliver are reported in the log and the
// summary, never lost silently.
TEST_F(DevdTest, LostEventsAreReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  write_text(dir / "torm.conf", torm_test::read_text(dir / "torm.conf") + "event_buffer = 16384\n");
  write_text(dir / "actions/20-all",
             "[action]\ncommand = echo \"$ACTION $DEVPATH $SEQNUM\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n"
             "events = add remove change move bind unbind online offline\npath = ^/devices/virtual/net/\ndaemonlet = true\n");
  mkdir_p(dir / "mnt/metadata");  // watched before torm-devd makes it

  auto child = torm_test::run_in_child([&](int report_fd) { return overrun_run(dir, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
  EXPECT_NE(child.output.find("status 0 "), std::string::npos) << child.output;

  long seen = std::stol(child.output.substr(child.output.find(" seen ") + 6));
  long last = std::stol(child.output.substr(child.output.find(" last ") + 6));
  // The events logged up to the listener's last one (the last interface's
  // queues come after it).
  long logged = 0;
  for (const std::string& line : split_lines(torm_test::read_text(dir / "mnt/metadata/events.log")))
    logged += std::stol(line.substr(line.rfind(' ') + 1)) <= last;
  EXPECT_LT(logged, seen) << "nothing was lost: the test proves nothing";
  std::string out = torm_test::read_text(dir / "out");
  size_t at = out.find("kernel buffer overruns: ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::stol(out.substr(at + 24)), 1) << out;
  EXPECT_NE(out.find(" (events were lost before they could be taken)\n", at), std::string::npos) << out;
  EXPECT_NE(torm_test::read_text(dir / "err").find("device events lost"), std::string::npos);
}


// ---- the hand-on over netlink, in a private network namespace ----

// Sends `m` to `group` of the device-event family; with `as_pid`, in that
// process's name (root may).
bool send_to_group(unsigned group, const std::string& m, pid_t as_pid = 0) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1u << (group - 1);
  iovec iov = {const_cast<char*>(m.data()), m.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr header = {};
  header.msg_name = &to;
  header.msg_namelen = sizeof to;
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  if (as_pid > 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred who = {as_pid, 0, 0};
    memcpy(CMSG_DATA(c), &who, sizeof who);
  }
  bool sent = sendmsg(fd, &header, 0) == static_cast<ssize_t>(m.size());
  close(fd);
  return sent;
}

// Every message reaches a listener of the group once, in order, byte for
// byte, in the sender's name; the kernel's group and the next one get
// nothing (the group is a bit of a mask, not a number).
int netlink_run(int report_fd) {
  if (unshare(CLONE_NEWNET) != 0) {
    torm_test::report(report_fd, std::string("no private network namespace: ") + strerror(errno));
    return kSkip;
  }
  auto failed = [&](const std::string& step) {
    torm_test::report(report_fd, step + "\n");
    return 1;
  };
  Listener listener(7), kernels(1), next_group(8);
  std::unique_ptr<HandOn> channel;
  if (!listener.ok() || !kernels.ok() || !next_group.ok() || HandOn::open_netlink(7, &channel) != 0)
    return failed("no listener or no channel");
  constexpr uint64_t kEvents = 200;
  for (uint64_t n = 1; n <= kEvents; n++)
    if (int rc = channel->publish(n, sample_event(n)); rc != 0)
      return failed("publish " + std::to_string(n) + " rc " + std::to_string(rc));
  for (uint64_t n = 1; n <= kEvents; n++) {
    std::string m;
    bool from_kernel = true;
    ucred who = {};
    std::string step = "message " + std::to_string(n) + ": ";
    if (!listener.next(&m, &from_kernel, &who)) return failed(step + "none");
    if (m != devd::netlink_message(n, sample_event(n))) return failed(step + "differs: " + describe(m));
    if (who.pid != getpid() || who.uid != 0 || from_kernel)
      return failed(step + "from pid " + std::to_string(who.pid) + " uid " + std::to_string(who.uid));
  }
  if (listener.pending() || kernels.pending() || next_group.pending())
    return failed("more messages than events, or on another group");
  torm_test::report(report_fd, "ok\n");
  return 0;
}

class HandOnNetlinkTest : public torm_test::TormTest {};

TEST_F(HandOnNetlinkTest, AListenerGetsEveryMessageOnceInOrderInTheSendersName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace, and sending to a group";
  auto child = torm_test::run_in_child(netlink_run);
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  EXPECT_TRUE(child.exited_with(0)) << child.output;
  EXPECT_EQ(child.output, "ok\n");
}

// Without CAP_NET_ADMIN the kernel refuses every send: -EPERM each time,
// one line in the log, nothing on the group.
TEST_F(HandOnNetlinkTest, SendingNeedsPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace, then a user without privilege";
  auto child = torm_test::run_in_child([](int report_fd) {
    if (unshare(CLONE_NEWNET) != 0) {
      torm_test::report(report_fd, std::string("no private network namespace: ") + strerror(errno));
      return kSkip;
    }
    Listener listener(7);
    std::unique_ptr<HandOn> channel;
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
        HandOn::open_netlink(7, &channel) != 0) {
      torm_test::report(report_fd, "no unprivileged channel\n");
      return 1;
    }
    int first = 0, second = 0;
    std::string log = torm_test::capture_fd(2, [&] {
      first = channel->publish(1, sample_event(1));
      second = channel->publish(2, sample_event(2));
    });
    long told = std::count(log.begin(), log.end(), '\n');
    torm_test::report(report_fd, std::to_string(first) + " " + std::to_string(second) + ", told " +
                                     std::to_string(told) + ", received " + std::to_string(listener.pending()) +
                                     "\n" + log);
    return 0;
  });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output;
  EXPECT_EQ(child.output.rfind("-1 -1, told 1, received 0\n", 0), 0u) << child.output;
  EXPECT_NE(child.output.find("sendto(netlink group 7) rc = -1"), std::string::npos) << child.output;
}

// ---- Events at once: the order rule, the workers' bound, a dead runner, a stop ----

// What the kernel sent of this namespace's interfaces, by SEQNUM.
struct Sent {
  std::string action, devpath, devpath_old;
};

// The action of the tests of events at once: at its start it notes itself
// among those running and logs "start SEQNUM ACTION DEVPATH N PID" (N: how
// many run now, itself included; PID: its runner's), sleeps one to nine
// milliseconds, then logs "end SEQNUM".
constexpr const char* kParallelAction =
    "[action]\ncommand = M=$TORM_GLOBAL_METADATA; : > \"$M/running/$SEQNUM\"; "
    "echo \"start $SEQNUM $ACTION $DEVPATH $(ls \"$M/running\" | wc -l) $PPID\" >> \"$M/order.log\"; "
    "sleep 0.00$((SEQNUM % 9 + 1)); rm \"$M/running/$SEQNUM\"; echo \"end $SEQNUM\" >> \"$M/order.log\"\n"
    "events = add remove change move\npath = ^/devices/virtual/net/\ndaemonlet = true\n";

// One run's log, read back.
struct Handling {
  long start_line = -1, end_line = -1;
  std::string action, devpath;
  int running = 0;
  pid_t runner = 0;
  int starts = 0, ends = 0;
};

std::map<long, Handling> read_order_log(const std::string& path) {
  std::map<long, Handling> runs;
  long n = 0;
  for (const std::string& line : split_lines(torm_test::read_text(path))) {
    std::istringstream in(line);
    std::string what;
    long seqnum = 0;
    in >> what >> seqnum;
    Handling& h = runs[seqnum];
    if (what == "start") {
      in >> h.action >> h.devpath >> h.running >> h.runner;
      h.start_line = n;
      h.starts++;
    } else {
      h.end_line = n;
      h.ends++;
    }
    n++;
  }
  return runs;
}

// The order rule as the tests see it: the same device, one an ancestor of
// the other, or a move's old path.
bool related_paths(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return a == b || b.starts_with(a + "/") || a.starts_with(b + "/");
}

bool related(const Sent& x, const Sent& y) {
  for (const std::string& p : {x.devpath, x.devpath_old})
    for (const std::string& q : {y.devpath, y.devpath_old})
      if (related_paths(p, q)) return true;
  return false;
}

// The kernel's events of this namespace's interfaces up to the removal of
// every one made by `pairs` pairs (one of them renamed), by SEQNUM.
std::map<long, Sent> listen_to_burst(Listener& listener, int pairs) {
  std::map<long, Sent> sent;
  std::string m;
  bool from_kernel = false;
  for (int removed = 0; removed < 2 * pairs && listener.next(&m, &from_kernel);) {
    if (!from_kernel || !entry_of(m, "DEVPATH").starts_with("/devices/virtual/net/")) continue;
    sent[std::stol(entry_of(m, "SEQNUM"))] = {entry_of(m, "ACTION"), entry_of(m, "DEVPATH"), entry_of(m, "DEVPATH_OLD")};
    if (entry_of(m, "ACTION") == "remove" && entry_of(m, "SUBSYSTEM") == "net") removed++;
  }
  return sent;
}

bool make_burst(const TempDir& dir, int pairs) {
  std::string add, del;
  for (int i = 0; i < pairs; i++) {
    add += "link add tpa" + std::to_string(i) + " type veth peer name tpb" + std::to_string(i) + "\n";
    del += "link del tpb" + std::to_string(i) + "\n";
  }
  return ip_batch(dir / "add.ip", add + "link set tpa0 name tpr0\n") && ip_batch(dir / "del.ip", del);
}

enum class Burst { whole, stopped };

// torm-devd under a burst in a private network namespace; `stop`: a
// SIGTERM once a few events have started. The kernel's events go to
// `dir`/sent (SEQNUM ACTION DEVPATH DEVPATH_OLD), torm-devd's output to
// `dir`/out; the report is "status N".
constexpr int kParallelPairs = 6;
int parallel_run(const TempDir& dir, Burst burst, int report_fd) {
  InNamespace ns;
  if (int rc = ns.start(dir, {"-f", "-H", "-c", dir / "torm.conf", dir / "mnt"}, report_fd)) return rc;
  Listener& listener = *ns.listener;
  RunningDevd& devd = ns.devd;
  bool made = make_burst(dir, kParallelPairs);
  std::map<long, Sent> sent = listen_to_burst(listener, kParallelPairs);
  std::string listed;
  for (const auto& [seqnum, s] : sent)
    listed += std::to_string(seqnum) + " " + s.action + " " + s.devpath + " " + (s.devpath_old.empty() ? "-" : s.devpath_old) + "\n";
  write_text(dir / "sent", listed);
  std::string log = dir / "mnt/metadata/order.log";
  bool reached;
  if (burst == Burst::stopped) {
    // A stop while a dozen events are still to come.
    reached = torm_test::wait_for_file(log, [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') >= 20; });
  } else {
    std::string last = sent.empty() ? "" : std::to_string(sent.rbegin()->first);
    reached = !last.empty() && wait_for_text(log, "end " + last + "\n");
  }
  int status = devd.stop();
  write_text(dir / "out", devd.printed);
  bool ok = made && reached && sent.size() > 100;
  torm_test::report(report_fd, std::string(ok ? "" : "the burst did not arrive, or was not handled\n") + "status " +
                                   std::to_string(status) + "\n");
  return ok ? 0 : 1;
}

std::map<long, Sent> read_sent(const std::string& path) {
  std::map<long, Sent> sent;
  for (const std::string& line : split_lines(torm_test::read_text(path))) {
    std::istringstream in(line);
    long seqnum = 0;
    Sent s;
    in >> seqnum >> s.action >> s.devpath >> s.devpath_old;
    if (s.devpath_old == "-") s.devpath_old.clear();
    sent[seqnum] = s;
  }
  return sent;
}

// The summary's row of an action's workers: NAME MOST / ALLOWED.
std::vector<std::string> workers_row(const std::string& out, const std::string& action) {
  std::vector<std::string> fields;
  for (const std::string& line : split_lines(out)) {
    if (line.rfind(action + " ", 0) != 0 || line.find(" / ") == std::string::npos) continue;
    std::istringstream in(line);
    for (std::string f; in >> f;) fields.push_back(f);
  }
  return fields;
}

class DevdParallelTest : public DevdTest {
 protected:
  // The run of `burst` with `workers`, its output in `*out`; false (with
  // the test failed or skipped) when it could not be made.
  bool run_burst(unsigned workers, Burst burst, std::string* out) {
    set_workers(workers);
    write_text(dir / "actions/10-order", kParallelAction);
    mkdir_p(dir / "mnt/metadata/running");
    auto child = torm_test::run_in_child([&](int report_fd) { return parallel_run(dir, burst, report_fd); });
    if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) {
      skip_reason = child.output;
      return false;
    }
    EXPECT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
    EXPECT_EQ(child.output, "status 0\n") << torm_test::read_text(dir / "err");
    *out = torm_test::read_text(dir / "out");
    return child.exited_with(0);
  }
  std::string skip_reason;
};

// For every device, its ancestors and descendants, the events' handling
// never overlaps and keeps the kernel's order; unrelated devices' events
// do overlap; every event is handled once; no more run at once than the
// workers allow.
TEST_F(DevdParallelTest, RelatedEventsNeverOverlapAndKeepTheKernelsOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  constexpr unsigned kWorkers = 4;
  std::string out;
  if (!run_burst(kWorkers, Burst::whole, &out)) {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    return;
  }
  std::map<long, Sent> sent = read_sent(dir / "sent");
  std::map<long, Handling> runs = read_order_log(dir / "mnt/metadata/order.log");
  // Once each, every one of them, and nothing else.
  ASSERT_EQ(runs.size(), sent.size()) << out;
  int most = 0;
  for (const auto& [seqnum, h] : runs) {
    ASSERT_TRUE(sent.count(seqnum)) << "not the kernel's: " << seqnum;
    EXPECT_EQ(h.starts, 1) << seqnum;
    EXPECT_EQ(h.ends, 1) << seqnum;
    EXPECT_EQ(h.action + " " + h.devpath, sent[seqnum].action + " " + sent[seqnum].devpath);
    most = std::max(most, h.running);
  }
  EXPECT_LE(most, static_cast<int>(kWorkers));
  EXPECT_GE(most, 2) << "no two ran at once";
  long overlapping = 0;
  for (auto x = runs.begin(); x != runs.end(); ++x) {
    for (auto y = std::next(x); y != runs.end(); ++y) {
      // x came first from the kernel (SEQNUM order).
      bool overlap = y->second.start_line < x->second.end_line;
      if (related(sent[x->first], sent[y->first]))
        EXPECT_LT(x->second.end_line, y->second.start_line)
            << x->first << " " << sent[x->first].devpath << " and " << y->first << " " << sent[y->first].devpath;
      else
        overlapping += overlap;
    }
  }
  EXPECT_GT(overlapping, 0) << "unrelated devices' events never overlapped";
  // The daemon's own count: at least what the action saw, within the bound.
  std::vector<std::string> row = workers_row(out, "10-order");
  ASSERT_EQ(row.size(), 4u) << out;
  EXPECT_GE(std::stoi(row[1]), most) << out;
  EXPECT_EQ(row[3], std::to_string(kWorkers)) << out;
  EXPECT_LE(std::stoi(row[1]), static_cast<int>(kWorkers)) << out;
}

// A runner killed mid-burst: its event is reported failed, a new runner
// takes the next events, and nothing else is lost.
TEST_F(DevdParallelTest, ARunnerKilledMidBurstFailsItsEventOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  std::string action = kParallelAction;
  action.replace(action.find("sleep"), 0, "case $ACTION$DEVPATH in add/devices/virtual/net/tpb2) kill -9 $PPID $$;; esac; ");
  std::string out;
  set_workers(3);
  write_text(dir / "actions/10-order", action);
  mkdir_p(dir / "mnt/metadata/running");
  auto child = torm_test::run_in_child([&](int report_fd) { return parallel_run(dir, Burst::whole, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
  out = torm_test::read_text(dir / "out");
  std::map<long, Sent> sent = read_sent(dir / "sent");
  std::map<long, Handling> runs = read_order_log(dir / "mnt/metadata/order.log");
  ASSERT_EQ(runs.size(), sent.size()) << out;
  long killed = 0;
  std::set<pid_t> runners;
  for (const auto& [seqnum, h] : runs) {
    EXPECT_EQ(h.starts, 1) << seqnum;
    runners.insert(h.runner);
    if (h.action + h.devpath == "add/devices/virtual/net/tpb2")
      killed = seqnum;
    else
      EXPECT_EQ(h.ends, 1) << "event " << seqnum << " lost";
  }
  ASSERT_NE(killed, 0) << out;
  EXPECT_EQ(runs[killed].ends, 0);
  EXPECT_GE(runners.size(), 2u) << "no new runner";
  std::vector<std::string> row = row_of(out, "10-order");
  ASSERT_EQ(row.size(), 5u) << out;
  EXPECT_EQ(row[2], std::to_string(sent.size())) << out;
  EXPECT_EQ(row[4], "1") << out;  // one failure: the killed runner's event
  EXPECT_EQ(row[3], "0:" + std::to_string(sent.size() - 1)) << out;
}

// SIGTERM while events run at once: every event started is finished, the
// summary counts those not started, and no runner is left.
TEST_F(DevdParallelTest, AStopFinishesEveryEventStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  std::string out;
  if (!run_burst(4, Burst::stopped, &out)) {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    return;
  }
  std::map<long, Handling> runs = read_order_log(dir / "mnt/metadata/order.log");
  std::set<pid_t> runners;
  for (const auto& [seqnum, h] : runs) {
    EXPECT_EQ(h.starts, 1) << seqnum;
    EXPECT_EQ(h.ends, 1) << "event " << seqnum << " started but not finished";
    runners.insert(h.runner);
  }
  for (pid_t runner : runners) EXPECT_NE(kill(runner, 0), 0) << "runner " << runner << " left behind";
  long taken = -1, handled = -1, not_handled = -1;
  ASSERT_TRUE(hotplug_counts(out, &taken, &handled, &not_handled)) << out;
  // Other devices' events (loop devices of other tests) are handled too,
  // without the action.
  EXPECT_GE(handled, static_cast<long>(runs.size())) << out;
  std::vector<std::string> row = row_of(out, "10-order");
  ASSERT_EQ(row.size(), 5u) << out;
  EXPECT_EQ(row[2], std::to_string(runs.size())) << out;
  EXPECT_EQ(taken, handled + not_handled) << out;
  EXPECT_GT(not_handled, 0) << out;
}

#if defined(TORM_MONITOR_BIN)

// ---- torm-monitor against a stand-in that publishes through the hand-on ----

// A program run as a child, its standard input and output on pipes, its
// standard error in a file; killed and reaped at the end whatever happens.
class Spawned {
 public:
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  bool start(const std::vector<std::string>& argv, const std::string& err_path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }
  bool say(const std::string& text) { return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }
  // Waits until a SIGSTOP has taken effect.
  bool stopped() {
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }

  // The next line within a minute (a bound for a broken run, not a pace);
  // false at the end or after the minute.
  bool line(std::string* text) {
    for (;;) {
      size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        *text = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return true;
      }
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) return false;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  // The next `count` lines, each with its newline.
  std::string lines(size_t count) {
    std::string text, l;
    for (size_t i = 0; i < count && line(&l); i++) text += l + "\n";
    return text;
  }
  // Ends its input, takes what it still prints into `*rest`; its wait
  // status, or -1 when it had to be killed.
  int finish(std::string* rest) {
    close(in_);
    in_ = -1;
    for (std::string l; line(&l);) *rest += l + "\n";
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd ended = {fd, POLLIN, 0};
    bool in_time = fd < 0 || poll(&ended, 1, 60000) == 1;
    if (fd >= 0) close(fd);
    if (!in_time) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return in_time ? status : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
};

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

// What torm-monitor prints for event n of the stand-in (prog_hand_on),
// with every entry under -p.
std::string monitor_lines(uint64_t n, bool entries) {
  static const char* const kKinds[] = {"add", "change", "remove"};
  std::string number = std::to_string(n), kind = kKinds[n % 3], devpath = "/devices/virtual/test/t" + number;
  std::string file = n % 2 ? "/dev/test/t" + number : "";
  std::string text = number + " " + kind + " " + devpath + " test " + (file.empty() ? "-" : file) + "\n";
  if (!entries) return text;
  text += "  ACTION=" + kind + "\n  DEVPATH=" + devpath + "\n  SUBSYSTEM=test\n  SEQNUM=" + std::to_string(1000 + n) +
          "\n  TORM_SEQUENCE=" + number + "\n";
  return file.empty() ? text : text + "  TORM_DEVICE_FILE=" + file + "\n";
}

std::string monitor_lines(uint64_t first, uint64_t last, bool entries) {
  std::string text;
  for (uint64_t n = first; n <= last; n++) text += monitor_lines(n, entries);
  return text;
}

size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Tells the stand-in to publish `count` more; true when it says it
// published up to `last`.
bool publish(Spawned& devd, int count, uint64_t last) {
  std::string l;
  return devd.say(std::to_string(count) + "\n") && devd.line(&l) && l == "published " + std::to_string(last);
}

class MonitorTest : public torm_test::TormTest {
 protected:
  void SetUp() override {
    TormTest::SetUp();
    mkdir(mnt().c_str(), 0755);
    write_text(conf(), "[torm-config]\nloglevel = error\n[torm-OS]\nevent_group = 9\n");
  }
  std::string conf() const { return dir / "torm.conf"; }
  std::string mnt() const { return dir / "mnt"; }
  static std::vector<std::string> monitor_words(std::vector<std::string> args) {
    args.insert(args.begin(), TORM_MONITOR_BIN);
    return args;
  }
  std::vector<std::string> stand_in(const std::string& kind, const std::string& value) const {
    return {torm_test::test_program("hand_on"), kind, value, mnt()};
  }
  TempDir dir;
};

// From after the newest file present at its start, every event in order,
// each entry under -p; stopped while the bound removes files, it tells the
// gap when it goes on. Its own -p comes before the daemon's -p PATH.
TEST_F(MonitorTest, FollowsTheFilesInOrderAndTellsAGap) {
  Spawned devd, monitor;
  std::string l;
  ASSERT_TRUE(devd.start(stand_in("files", "5"), dir / "devd.err"));
  ASSERT_TRUE(devd.line(&l) && l == "ready") << l << torm_test::read_text(dir / "devd.err");
  ASSERT_TRUE(publish(devd, 2, 2));
  ASSERT_TRUE(monitor.start(monitor_words({"-p", "-p", dir / "devd.pid", "-c", conf(), mnt()}), dir / "monitor.err"));
  ASSERT_TRUE(monitor.line(&l)) << torm_test::read_text(dir / "monitor.err");
  ASSERT_EQ(l, "torm-monitor: following torm-devd in " + canonical(mnt()) + "/metadata/events/");

  ASSERT_TRUE(publish(devd, 3, 5));
  std::string expected = monitor_lines(3, 5, true);
  EXPECT_EQ(monitor.lines(count_lines(expected)), expected);

  monitor.signal(SIGSTOP);
  ASSERT_TRUE(monitor.stopped());
  ASSERT_TRUE(publish(devd, 20, 25));  // the bound keeps 21 to 25
  monitor.signal(SIGCONT);
  expected = "missed 15 events: 6 to 20\n" + monitor_lines(21, 25, true);
  EXPECT_EQ(monitor.lines(count_lines(expected)), expected);

  monitor.signal(SIGTERM);
  std::string rest;
  int status = monitor.finish(&rest);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(rest, "8 events, 15 missed; dropped: 0 malformed\n");
  EXPECT_EQ(torm_test::read_text(dir / "monitor.err"), "");
  EXPECT_EQ(devd.finish(&rest), 0);
}

// On netlink only the daemon's messages count: another process's is
// dropped and counted, and so is a broken one even in the daemon's name; a
// daemon started anew (another process) is followed from its first event.
// The monitor's output goes to DIR/monitor.out; the report is "status N"
// and the line the restart should give, or the step that failed.
int monitor_netlink_run(const std::vector<std::string>& monitor_args, const std::vector<std::string>& devd_args,
                        const std::string& dir, int report_fd) {
  if (unshare(CLONE_NEWNET) != 0) {
    torm_test::report(report_fd, std::string("no private network namespace: ") + strerror(errno));
    return kSkip;
  }
  auto failed = [&](const std::string& step) {
    torm_test::report(report_fd, step + "\n");
    return 1;
  };
  Spawned devd, monitor;
  std::string l;
  if (!devd.start(devd_args, dir + "/devd.err") || !devd.line(&l) || l != "ready") return failed("no stand-in: " + l);
  if (!monitor.start(monitor_args, dir + "/monitor.err") || !monitor.line(&l) ||
      l != "torm-monitor: following torm-devd on netlink group 9")
    return failed("no monitor: " + l);

  const std::string good = message({"add@/devices/x", "ACTION=add", "DEVPATH=/devices/x", "TORM_SEQUENCE=99"});
  bool sent = send_to_group(9, good);
  for (const std::string& bad :
       {good.substr(0, good.size() - 1), message({"add@/devices/x", "ACTION=add", "DEVPATH=/devices/x"}),
        message({"add@/devices/x", "ACTION=remove", "TORM_SEQUENCE=1"}),
        message({"add@/devices/x", "MODEL=a\nb", "TORM_SEQUENCE=1"}),
        message({"add@/devices/x", "TORM_SEQUENCE=1", "PAD=" + std::string(8200, 'p')})})
    sent = sent && send_to_group(9, bad, devd.pid());
  if (!sent) return failed("a message was not sent");
  // The monitor reads in order: once it shows these, it has taken those.
  if (!publish(devd, 3, 3)) return failed("the stand-in did not publish");
  std::string out = monitor.lines(3);

  std::string rest;
  devd.finish(&rest);
  Spawned again;
  if (!again.start(devd_args, dir + "/devd.err") || !again.line(&l) || l != "ready") return failed("no second stand-in");
  if (!publish(again, 2, 2)) return failed("the second stand-in did not publish");
  out += monitor.lines(3);
  monitor.signal(SIGTERM);
  int status = monitor.finish(&out);
  write_text(dir + "/monitor.out", out);
  torm_test::report(report_fd, "status " + std::to_string(status) + "\ntorm-devd started anew: process " +
                                   std::to_string(again.pid()) + "\n");
  return 0;
}

TEST_F(MonitorTest, TakesOnlyTheDaemonsWholeMessagesOnNetlink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace, and sending to a group";
  auto child = torm_test::run_in_child([&](int report_fd) {
    return monitor_netlink_run(monitor_words({"-N", "-c", conf(), mnt()}), stand_in("netlink", "9"), dir.path(), report_fd);
  });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "monitor.err");
  std::vector<std::string> report = split_lines(child.output);
  ASSERT_EQ(report.size(), 2u) << child.output;
  EXPECT_EQ(report[0], "status 0");
  EXPECT_EQ(torm_test::read_text(dir / "monitor.out"),
            monitor_lines(1, 3, false) + report[1] + "\n" + monitor_lines(1, 2, false) +
                "5 events, 0 missed; dropped: 1 not sent by torm-devd, 5 malformed; 0 receive buffer overruns\n");
  std::string err = torm_test::read_text(dir / "monitor.err");
  EXPECT_EQ(count_lines(err), 1u) << err;
  EXPECT_EQ(err.rfind("torm-monitor: dropped a malformed message: ", 0), 0u) << err;
}

// A mistake on the command line or in the configuration, or no channel to
// follow: one line, status 1.
TEST_F(MonitorTest, StartMistakesAreOneLineAndStatusOne) {
  write_text(dir / "group.conf", "[torm-OS]\nevent_group = 1\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string last_line;
  };
  const Case cases[] = {
      {"no configuration file", {mnt()}, "torm-monitor: no configuration file (-c)"},
      {"unknown option", {"-x", "-c", conf(), mnt()}, "torm-monitor: bad command line"},
      {"no mount point", {"-c", conf(), dir / "nowhere"},
       "torm-monitor: mount point '" + dir / "nowhere" + "': No such file or directory"},
      {"unreadable configuration", {"-c", dir / "none.conf", mnt()},
       "torm-monitor: " + dir / "none.conf" + ": No such file or directory"},
      {"group out of range", {"-N", "-c", dir / "group.conf", mnt()},
       "torm-monitor: " + dir / "group.conf" + ":2: event_group = '1': not a netlink group of the device events (2 to 32)"},
      {"no events directory", {"-c", conf(), mnt()},
       "torm-monitor: " + canonical(mnt()) + "/metadata/events: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spawned run;
    ASSERT_TRUE(run.start(monitor_words(c.args), dir / "err"));
    std::string out;
    int status = run.finish(&out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(out, "");
    std::vector<std::string> err = split_lines(torm_test::read_text(dir / "err"));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), c.last_line);
    if (std::string(c.name) == "unknown option") {
      ASSERT_GE(err.size(), 2u);
      EXPECT_EQ(err[err.size() - 2].rfind("Usage: torm-monitor ", 0), 0u);
    }
  }
}

#endif  // TORM_MONITOR_BIN

// Enters a private mount namespace with a tmpfs on `mnt`; "" or why not.
std::string private_tmpfs(const std::string& mnt) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no private mount namespace: ") + strerror(errno);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "mode=0755") != 0) return std::string("no tmpfs: ") + strerror(errno);
  return "";
}

// The DEVNAME of every device below /sys/devices, by its path.
std::map<std::string, std::string> sysfs_devnames() {
  std::map<std::string, std::string> names;
  std::function<void(const std::string&, int)> walk = [&](const std::string& d, int depth) {
    if (depth > 40) return;
    DIR* dh = opendir(d.c_str());
    if (!dh) return;
    std::vector<std::string> subs;
    while (struct dirent* e = readdir(dh))
      if (e->d_type == DT_DIR && e->d_name[0] != '.') subs.push_back(d + "/" + e->d_name);
    closedir(dh);
    std::string uevent = torm_test::read_text(d + "/uevent");
    size_t at = uevent.find("DEVNAME=");
    if (at != std::string::npos && (at == 0 || uevent[at - 1] == '\n'))
      names[d] = uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
    for (const std::string& sub : subs) walk(sub, depth + 1);
  };
  walk("/sys/devices", 0);
  return names;
}

// Cold-plug over this machine's /sys into a tmpfs: every device with a
// DEVNAME gets its file, of the type and numbers of the kernel's own node
// of that name in /dev (devtmpfs), and the ACL files' modes.
TEST_F(DevdTest, ColdplugOverTheRealSysfsMakesWhatDevtmpfsHas) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: device files and a private mount namespace";
  struct statfs fs;
  if (statfs("/dev", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "/dev is no devtmpfs here";
  write_text(dir / "torm.conf", "[torm-config]\nacls = " + dir / "acls" + "\nactions = " + dir / "actions" +
                                    "\nhelpers = " + TORM_RUNNER_DIR + "\nloglevel = error\n[torm-OS]\nsysfs = /sys\n");
  write_text(dir / "acls/10-mem", "[acl]\nsubsystem = mem\nmode = 0666\n[acl]\nsubsystem = tty\ngroup = 5\nmode = 0620\n");
  auto child = torm_test::run_in_child([&](int report_fd) {
    std::string why = private_tmpfs(dir / "mnt");
    if (!why.empty()) {
      torm_test::report(report_fd, why);
      return kSkip;
    }
    // Devices come and go machine-wide meanwhile (loop devices of other
    // tests): only those present before the walk and still there after it
    // are compared.
    std::map<std::string, std::string> before = sysfs_devnames();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      exec_devd({"-f", "--once", "-c", dir / "torm.conf", dir / "mnt"});
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string problems;
    int compared = 0;
    std::map<std::string, std::string> after = sysfs_devnames();
    for (const auto& [path, devname] : before) {
      if (!after.count(path) || after[path] != devname) continue;
      std::optional<NodeSeen> kernel = node_at("/dev/" + devname), ours = node_at(dir / ("mnt/" + devname));
      if (!kernel || (kernel->type != S_IFCHR && kernel->type != S_IFBLK)) continue;
      compared++;
      if (!ours || ours->type != kernel->type || ours->dev != kernel->dev) problems += devname + ": not as in /dev\n";
      char link[4096] = {};
      if (readlink((path + "/subsystem").c_str(), link, sizeof link - 1) > 0 && ours) {
        std::string sub = strrchr(link, '/') ? strrchr(link, '/') + 1 : link;
        mode_t want = sub == "mem" ? 0666 : sub == "tty" ? 0620 : ours->mode;
        if (ours->mode != want || (sub == "tty" && ours->gid != 5)) problems += devname + ": wrong mode or group\n";
      }
    }
    torm_test::report(report_fd, "status " + std::to_string(status) + " compared " + std::to_string(compared) + "\n" + problems);
    return 0;
  });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output;
  EXPECT_EQ(child.output.rfind("status 0 compared ", 0), 0u) << child.output;
  EXPECT_GT(atoi(child.output.c_str() + 18), 5) << child.output;
  EXPECT_EQ(child.output.find('\n'), child.output.size() - 1) << child.output;
}

// The processed event of `devname` of kind `action` among the event files,
// waited for; its entries, or "" after a minute.
std::string processed_event(const std::string& events_dir, const std::string& action, const std::string& devname) {
  std::string found;
  torm_test::wait_for_file(events_dir + "/.", [&](const std::string&) {
    DIR* d = opendir(events_dir.c_str());
    if (!d) return false;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string text = torm_test::read_text(events_dir + "/" + e->d_name);
      if (text.find("ACTION=" + action + "\n") != std::string::npos &&
          text.find("\nDEVNAME=" + devname + "\n") != std::string::npos)
        found = text;
    }
    closedir(d);
    return !found.empty();
  });
  return found;
}

// A loop device of our own, made and removed through /dev/loop-control,
// with a small file attached and detached in between: its device file is
// there with the ACL's owner and mode before its processed event reaches a
// listener of the event files, and gone after its removal.
int loop_run(const TempDir& dir, int report_fd) {
  std::string why = private_tmpfs(dir / "mnt");
  if (!why.empty()) {
    torm_test::report(report_fd, why);
    return kSkip;
  }
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    torm_test::report(report_fd, std::string("no /dev/loop-control: ") + strerror(errno));
    return kSkip;
  }
  RunningDevd devd;
  if (!devd.start({"-f", "-H", "-c", dir / "torm.conf", dir / "mnt"}, dir / "err")) {
    torm_test::report(report_fd, "torm-devd did not start listening: " + devd.printed);
    close(control);
    devd.stop();
    return 1;
  }
  // A number of our own, far from the usual ones.
  int index = -1;
  for (int n = 300 + getpid() % 400; n < 1000 && index < 0; n++) index = ioctl(control, LOOP_CTL_ADD, n);
  std::string name = "loop" + std::to_string(index), report;
  if (index < 0) report = std::string("LOOP_CTL_ADD: ") + strerror(errno) + "\n";
  std::string added = index < 0 ? "" : processed_event(dir / "mnt/metadata/events", "add", name);
  // The file must be there at the moment the event is.
  std::optional<NodeSeen> at_add = node_at(dir / ("mnt/" + name));
  std::optional<NodeSeen> kernel = node_at("/dev/" + name);
  if (index >= 0) {
    write_text(dir / "backing", std::string(1 << 20, '\0'));
    if (system(("losetup /dev/" + name + " " + dir / "backing && losetup -d /dev/" + name).c_str()) != 0)
      report += "losetup failed\n";
    ioctl(control, LOOP_CTL_REMOVE, index);  // always, even after a failure above
  }
  std::string removed = index < 0 ? "" : processed_event(dir / "mnt/metadata/events", "remove", name);
  std::optional<NodeSeen> after = node_at(dir / ("mnt/" + name));
  close(control);
  int status = devd.stop();
  if (added.empty()) report += "no processed add event\n";
  if (!at_add) report += "no device file when its add event was handed on\n";
  if (at_add && kernel && (at_add->type != S_IFBLK || at_add->dev != kernel->dev)) report += "not the kernel's numbers\n";
  if (at_add && (at_add->gid != 6 || at_add->mode != 0640)) report += "not the ACL's group and mode\n";
  if (removed.empty()) report += "no processed remove event\n";
  if (after) report += "the device file stays after the removal\n";
  torm_test::report(report_fd, report + "status " + std::to_string(status) + "\n");
  return 0;
}

TEST_F(DevdTest, ALoopDevicesFileComesBeforeItsEventAndGoesWithIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: loop devices, device files and a private mount namespace";
  write_text(dir / "acls/10-loop", "[acl]\nsubsystem = block\ndevname = ^loop[0-9]+$\ngroup = 6\nmode = 0640\n");
  mkdir_p(dir / "mnt");
  auto child = torm_test::run_in_child([&](int report_fd) { return loop_run(dir, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
  EXPECT_EQ(child.output, "status 0\n") << torm_test::read_text(dir / "err");
}

#if defined(TORM_MONITOR_BIN)

// ---- torm-devd's processed events at its listeners ----

// A processed event as the tests compare it: "SEQUENCE ACTION DEVPATH".
std::string processed_line(const std::string& sequence, const std::string& action, const std::string& devpath) {
  return sequence + " " + action + " " + devpath;
}

// torm-monitor's event lines as processed_line()s; its closing line (the
// counts) goes to `*counts`.
std::vector<std::string> monitor_events(const std::string& printed, std::string* counts) {
  std::vector<std::string> events;
  for (const std::string& line : split_lines(printed)) {
    if (line.find(" events, ") != std::string::npos) {
      *counts = line;
      continue;
    }
    std::istringstream words(line);
    std::string sequence, action, devpath;
    if (!(words >> sequence >> action >> devpath) || sequence.find_first_not_of("0123456789") != std::string::npos)
      continue;
    events.push_back(processed_line(sequence, action, devpath));
  }
  return events;
}

// torm-monitor with torm-devd's own words; its first line read.
bool start_monitor(Spawned& monitor, const std::vector<std::string>& devd_words, const std::string& err_path) {
  std::vector<std::string> argv = {TORM_MONITOR_BIN};
  argv.insert(argv.end(), devd_words.begin(), devd_words.end());
  std::string first;
  return monitor.start(argv, err_path) && monitor.line(&first) && first.starts_with("torm-monitor: following");
}

// Reads the monitor's lines on a thread of its own, so that it never
// waits on a full pipe, until it ends.
struct MonitorReader {
  explicit MonitorReader(Spawned& m) : thread([this, &m] { status = m.finish(&printed); }) {}
  ~MonitorReader() {
    if (thread.joinable()) thread.join();
  }
  std::string printed;
  int status = -1;
  std::thread thread;
};

// The burst of the listener tests: 8 veth pairs made, one renamed, all
// removed. The kernel's events of this namespace's interfaces, in order,
// as "ACTION DEVPATH SEQNUM" lines go to `*kernel`.
constexpr int kListenerPairs = 8;
bool listener_burst(const TempDir& dir, Listener& kernel_listener, std::vector<std::string>* kernel) {
  std::string add, del;
  for (int i = 0; i < kListenerPairs; i++) {
    add += "link add tla" + std::to_string(i) + " type veth peer name tlb" + std::to_string(i) + "\n";
    del += "link del tlb" + std::to_string(i) + "\n";
  }
  if (!ip_batch(dir / "add.ip", add + "link set tla0 name tlr0\n") || !ip_batch(dir / "del.ip", del)) return false;
  std::string m;
  bool from_kernel = false;
  for (int removed = 0; removed < 2 * kListenerPairs && kernel_listener.next(&m, &from_kernel);) {
    if (!from_kernel || !entry_of(m, "DEVPATH").starts_with("/devices/virtual/net/")) continue;
    kernel->push_back(entry_of(m, "ACTION") + " " + entry_of(m, "DEVPATH") + " " + entry_of(m, "SEQNUM"));
    if (entry_of(m, "ACTION") == "remove" && entry_of(m, "SUBSYSTEM") == "net") removed++;
  }
  return kernel->size() > static_cast<size_t>(4 * kListenerPairs);
}

// "ACTION DEVPATH SEQNUM" of the processed events of this namespace's
// interfaces, as `events` (processed lines with their entries) hold them.
struct Handed {
  std::vector<std::string> sequence_lines;  // every processed event, processed_line()
  std::vector<std::string> interfaces;      // "ACTION DEVPATH SEQNUM" of the interfaces' events
  long before_actions = 0;                  // handed on before the action's line was there
  std::string problems;
};

// The sequence number of the first interface event handed on (0 without
// one, which no listener can have begun before).
unsigned long long first_interface_sequence(const Handed& handed) {
  for (const std::string& line : handed.sequence_lines)
    if (line.find(" /devices/virtual/net/") != std::string::npos) return std::stoull(line);
  return 0;
}

// Whether the kernel's last interface event has been handed on.
bool handed_whole(const Handed& handed, const std::vector<std::string>& kernel) {
  return kernel.empty() || (!handed.interfaces.empty() && handed.interfaces.back() == kernel.back());
}

void take_handed(Handed* handed, const std::string& sequence, const std::string& action, const std::string& devpath,
                 const std::string& seqnum, const std::string& events_log) {
  handed->sequence_lines.push_back(processed_line(sequence, action, devpath));
  if (!devpath.starts_with("/devices/virtual/net/")) return;
  std::string line = action + " " + devpath + " " + seqnum;
  handed->interfaces.push_back(line);
  if (("\n" + torm_test::read_text(events_log)).find("\n" + line + "\n") == std::string::npos) handed->before_actions++;
}

// The listener burst on a thread of its own: the kernel's events of it in
// `kernel`, and `over` (an eventfd) readable once it is through.
struct BurstInBackground {
  BurstInBackground(const TempDir& dir, Listener& listener)
      : thread([this, &dir, &listener] {
          whole = listener_burst(dir, listener, &kernel);
          uint64_t one = 1;
          if (write(over, &one, sizeof one) < 0) whole = false;
        }) {}
  ~BurstInBackground() {
    if (thread.joinable()) thread.join();
    close(over);
  }
  std::vector<std::string> kernel;
  bool whole = false;
  int over = eventfd(0, EFD_CLOEXEC);
  std::thread thread;  // last, so that it starts once the rest is there
};

// Takes what `fd` brings, with `take`, until the burst is through and
// `done()` holds; a minute without either adds `silent` to the report.
void follow_burst(int fd, BurstInBackground& burst, const std::function<void()>& take,
                  const std::function<bool()>& done, const char* silent, std::string* report) {
  bool over = false;
  while (!over || !done()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {burst.over, POLLIN, 0}};
    if (poll(p, over ? 1 : 2, 60000) <= 0) {
      *report += std::string(silent) + "\n";
      break;
    }
    if (p[0].revents & POLLIN) take();
    if (!over && (p[1].revents & POLLIN)) {
      burst.thread.join();
      over = true;
    }
  }
  if (burst.thread.joinable()) burst.thread.join();
}

// The listener tests' action: every event of the namespace's interfaces,
// through a daemonlet, as "ACTION DEVPATH SEQNUM" in events.log.
constexpr const char* kInterfacesLogAction =
    "[action]\ncommand = echo \"$ACTION $DEVPATH $SEQNUM\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n"
    "events = add remove change move\npath = ^/devices/virtual/net/\ndaemonlet = true\n";

// Whether `lines` are numbered 1, 2, 3, ... in order.
bool numbered_from_one(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].substr(0, lines[i].find(' ')) != std::to_string(i + 1)) return false;
  return true;
}

// With -N: an independent listener of the group and torm-monitor get
// every processed event once, in order, after its action ran; a message
// another process sends to the group is dropped by both.
int netlink_listeners_run(const TempDir& dir, int report_fd) {
  std::string why = enter_network_namespace();
  if (!why.empty()) {
    torm_test::report(report_fd, why);
    return kSkip;
  }
  std::vector<std::string> words = {"-f", "-H", "-N", "-c", dir / "torm.conf", dir / "mnt"};
  Listener kernel_listener, group_listener(4);
  RunningDevd devd;
  Spawned monitor;
  if (!kernel_listener.ok() || !group_listener.ok() || !devd.start(words, dir / "err")) {
    torm_test::report(report_fd, "no listeners, or torm-devd did not start listening: " + devd.printed);
    devd.stop();
    return 1;
  }
  pid_t daemon = pid_in_file(dir / "mnt/metadata/daemon");
  if (!start_monitor(monitor, std::vector<std::string>(words.begin() + 2, words.end()), dir / "monitor.err")) {
    torm_test::report(report_fd, "torm-monitor did not start: " + torm_test::read_text(dir / "monitor.err"));
    devd.stop();
    return 1;
  }
  std::string report;
  {
    MonitorReader reader(monitor);
    bool forged = send_to_group(4, message({"add@/devices/virtual/net/forged", "ACTION=add",
                                            "DEVPATH=/devices/virtual/net/forged", "SUBSYSTEM=net", "SEQNUM=1",
                                            "TORM_SEQUENCE=1"}));
    if (!forged) report += "the forged message was not sent\n";
    BurstInBackground burst(dir, kernel_listener);
    const std::vector<std::string>& kernel = burst.kernel;
    // The group as the events come, up to the processed event of the
    // kernel's last one (a minute without either is a failure).
    Handed handed;
    long foreign = 0;
    std::string m;
    bool from_kernel = false;
    ucred sender = {};
    auto take = [&] {
      if (!group_listener.next(&m, &from_kernel, &sender)) return;
      if (sender.pid != daemon || sender.uid != 0) {
        foreign++;
        return;
      }
      take_handed(&handed, entry_of(m, "TORM_SEQUENCE"), entry_of(m, "ACTION"), entry_of(m, "DEVPATH"),
                  entry_of(m, "SEQNUM"), dir / "mnt/metadata/events.log");
    };
    follow_burst(group_listener.fd(), burst, take, [&] { return handed_whole(handed, kernel); },
                 "no processed event for a minute", &report);
    if (!burst.whole) report += "the burst did not arrive whole\n";
    // What it handed on up to its end (other devices' events too).
    int status = devd.stop();
    while (group_listener.pending()) take();
    monitor.signal(SIGTERM);
    reader.thread.join();
    std::string counts;
    std::vector<std::string> seen_by_monitor = monitor_events(reader.printed, &counts);

    if (handed.interfaces != kernel) report += "the listener's interface events differ from the kernel's\n";
    if (!numbered_from_one(handed.sequence_lines)) report += "the listener's sequence has a gap or a repeat\n";
    if (handed.before_actions != 0) report += std::to_string(handed.before_actions) + " handed on before their action ran\n";
    if (foreign != 1) report += "the listener saw " + std::to_string(foreign) + " foreign messages\n";
    // torm-monitor starts after torm-devd: what was handed on before it
    // (other devices' events reach every namespace) is not its to see, but
    // the burst, which comes later, is.
    std::vector<std::string> expected = handed.sequence_lines;
    long first = seen_by_monitor.empty() ? 1 : std::stol(seen_by_monitor.front());
    std::erase_if(expected, [first](const std::string& line) { return std::stol(line) < first; });
    bool burst_seen = static_cast<unsigned long long>(first) <= first_interface_sequence(handed);
    if (seen_by_monitor != expected || !burst_seen) report += "torm-monitor's events differ from the listener's\n";
    if (counts.find(" 0 missed; dropped: 1 not sent by torm-devd, 0 malformed") == std::string::npos)
      report += "torm-monitor's counts: " + counts + "\n";
    report += "status " + std::to_string(status) + " monitor " + std::to_string(reader.status) + "\n";
  }
  torm_test::report(report_fd, report);
  return 0;
}

TEST_F(DevdTest, ListenersOfTheGroupGetEveryProcessedEventOnceInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace, veth pairs, sending to a group";
  write_text(dir / "actions/10-net", kInterfacesLogAction);
  mkdir_p(dir / "mnt");
  auto child = torm_test::run_in_child([&](int report_fd) { return netlink_listeners_run(dir, report_fd); });
  if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
  ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
  EXPECT_EQ(child.output, "status 0 monitor 0\n") << torm_test::read_text(dir / "err");
}

// Without -N: every event file appears whole, under its final name only,
// in order, after its action ran; the bound holds; torm-monitor prints
// every event or counts it as missed.
int files_listeners_run(const TempDir& dir, size_t bound, int report_fd) {
  std::string why = enter_network_namespace();
  if (!why.empty()) {
    torm_test::report(report_fd, why);
    return kSkip;
  }
  std::vector<std::string> words = {"-f", "-H", "-c", dir / "torm.conf", dir / "mnt"};
  std::string events_dir = dir / "mnt/metadata/events";
  Listener kernel_listener;
  RunningDevd devd;
  Spawned monitor;
  if (!kernel_listener.ok() || !devd.start(words, dir / "err")) {
    torm_test::report(report_fd, "no listener, or torm-devd did not start listening: " + devd.printed);
    devd.stop();
    return 1;
  }
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, events_dir.c_str(), IN_MOVED_TO) < 0 ||
      !start_monitor(monitor, std::vector<std::string>(words.begin() + 2, words.end()), dir / "monitor.err")) {
    torm_test::report(report_fd, "no watch on the event files, or torm-monitor did not start");
    if (watch >= 0) close(watch);
    devd.stop();
    return 1;
  }
  std::string report;
  {
    MonitorReader reader(monitor);
    BurstInBackground burst(dir, kernel_listener);
    const std::vector<std::string>& kernel = burst.kernel;
    // Every name that appears, read at once: whole, or already removed
    // past the bound.
    Handed handed;
    std::vector<std::string> names;
    long gone_before_read = 0, partial = 0;
    auto take_names = [&] {
      alignas(inotify_event) char buf[65536];
      ssize_t n = read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof *e + e->len);
        if (e->mask & IN_Q_OVERFLOW) report += "the watch overflowed\n";
        if (!(e->mask & IN_MOVED_TO)) continue;
        std::string name = e->name;
        names.push_back(name);
        std::string text = torm_test::read_text(events_dir + "/" + name);
        if (text.empty()) {
          gone_before_read++;
          continue;
        }
        std::map<std::string, std::string> entries;
        for (const std::string& line : split_lines(text))
          entries[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        if (text.back() != '\n' || name.size() != 20 || name.find_first_not_of("0123456789") != std::string::npos ||
            std::to_string(std::stoull(name)) != entries["TORM_SEQUENCE"])
          partial++;
        take_handed(&handed, entries["TORM_SEQUENCE"], entries["ACTION"], entries["DEVPATH"], entries["SEQNUM"],
                    dir / "mnt/metadata/events.log");
      }
    };
    // Until the burst is through and the kernel's last interface event
    // has its file (a minute without either is a failure).
    follow_burst(watch, burst, take_names, [&] { return handed_whole(handed, kernel); },
                 "no event file for a minute", &report);
    if (!burst.whole) report += "the burst did not arrive whole\n";
    // What it handed on up to its end (other devices' events too).
    int status = devd.stop();
    for (pollfd p = {watch, POLLIN, 0}; poll(&p, 1, 0) == 1;) take_names();
    close(watch);
    monitor.signal(SIGTERM);
    reader.thread.join();

    // The watch began after torm-devd's start, and other devices' events
    // (other tests' mounts and loop devices reach every namespace) may
    // have come before it: the names follow one another from the first.
    for (size_t i = 1; i < names.size(); i++)
      if (std::stoull(names[i]) != std::stoull(names[i - 1]) + 1) {
        report += "the names appeared out of order or with a gap\n";
        break;
      }
    if (partial != 0) report += std::to_string(partial) + " event files were not whole\n";
    if (handed.before_actions != 0) report += std::to_string(handed.before_actions) + " handed on before their action ran\n";
    // Those read are the kernel's interface events in its order, none twice.
    size_t k = 0;
    for (const std::string& line : handed.interfaces) {
      while (k < kernel.size() && kernel[k] != line) k++;
      if (k++ == kernel.size()) report += "not the kernel's order: " + line + "\n";
    }
    if (bound >= names.size() && (gone_before_read != 0 || handed.interfaces != kernel))
      report += "events missing within the bound\n";
    std::vector<std::string> kept;
    for (DIR* d = opendir(events_dir.c_str()); d;) {
      struct dirent* e = readdir(d);
      if (!e) {
        closedir(d);
        break;
      }
      if (e->d_name[0] != '.' && !names.empty() && e->d_name >= names.front()) kept.push_back(e->d_name);
    }
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> newest(names.end() - static_cast<long>(std::min(bound, names.size())), names.end());
    if (kept != newest) report += "kept " + std::to_string(kept.size()) + " files, not the newest " + std::to_string(newest.size()) + "\n";
    std::string counts;
    std::vector<std::string> seen_by_monitor = monitor_events(reader.printed, &counts);
    long missed = -1;
    if (size_t at = counts.find(" events, "); at != std::string::npos) missed = std::stol(counts.substr(at + 9));
    // The monitor, started after the watch, follows from the first event
    // after its start, before the burst's.
    unsigned long long from = seen_by_monitor.empty() ? 0 : std::stoull(seen_by_monitor.front());
    long after_its_start = std::count_if(names.begin(), names.end(), [from](const std::string& n) { return std::stoull(n) >= from; });
    if (static_cast<long>(seen_by_monitor.size()) + missed != after_its_start)
      report += "torm-monitor: " + counts + " of " + std::to_string(after_its_start) + "\n";
    if (from > first_interface_sequence(handed)) report += "torm-monitor began after the burst\n";
    if (!std::is_sorted(seen_by_monitor.begin(), seen_by_monitor.end(), [](const std::string& a, const std::string& b) {
          return std::stoull(a) < std::stoull(b);
        }))
      report += "torm-monitor's events out of order\n";
    report += "status " + std::to_string(status) + " monitor " + std::to_string(reader.status) + "\n";
  }
  torm_test::report(report_fd, report);
  return 0;
}

TEST_F(DevdTest, EventFilesAppearWholeInOrderWithinTheBound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and veth pairs";
  write_text(dir / "actions/10-net", kInterfacesLogAction);
  mkdir_p(dir / "mnt");
  // The default bound keeps the whole burst; a small one keeps the newest.
  for (size_t bound : {4096, 40}) {
    write_text(dir / "torm.conf", "[torm-config]\nacls = " + dir / "acls" + "\nactions = " + dir / "actions" +
                                      "\nhelpers = " + TORM_RUNNER_DIR + "\nloglevel = error\n[torm-OS]\nsysfs = " +
                                      dir / "sys" + "\nevent_files = " + std::to_string(bound) + "\n" + kOneWorker);
    auto child = torm_test::run_in_child([&](int report_fd) { return files_listeners_run(dir, bound, report_fd); });
    if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == kSkip) GTEST_SKIP() << child.output;
    ASSERT_TRUE(child.exited_with(0)) << child.output << torm_test::read_text(dir / "err");
    EXPECT_EQ(child.output, "status 0 monitor 0\n") << "bound " << bound << "\n" << torm_test::read_text(dir / "err");
  }
}

#endif  // TORM_MONITOR_BIN

}  // namespace

#endif
