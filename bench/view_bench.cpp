// SPDX-License-Identifier: MIT
// torm-devd's view: a stat of a device file, its open and close, and a
// listing of 500 entries, through the view against the same tree on tmpfs;
// then the view judging every request against 50 ACL entries (sections
// with process keys, none of which matches this process, so every one that
// matches the device is evaluated) against the view with none: once with
// groups keys among them, which read the caller's /proc/PID/status at
// every request, and once with users keys in their place. The tree and the
// mounts live in a private mount namespace, and the whole program on one
// processor (VIEW_BENCH_ANY_PROCESSOR=1 in the environment lets it
// spread). Needs root and /dev/fuse; without them the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "acl_files.h"
#include "support/ratio.h"
#include "view.h"

namespace {

constexpr int kDevices = 500;
constexpr int kSections = 50;
const char* const kSubsystems[] = {"sound", "video4linux", "input", "mem", "tty"};

std::string work;
devd::AclFiles no_acls, fifty_acls, fifty_without_groups;
std::unique_ptr<devd::View> plain_view, judging_view, judging_without_groups;
int tree_fd = -1;

std::string device_name(int i) {
  char name[16];
  snprintf(name, sizeof name, "dev%03d", i);
  return name;
}

bool make_tree(const std::string& tree) {
  if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/metadata").c_str(), 0755) != 0 ||
      mkdir((tree + "/metadata/dev").c_str(), 0755) != 0)
    return false;
  for (int i = 0; i < kDevices - 1; i++) {  // with metadata/, 500 entries
    std::string name = device_name(i);
    if (mknod((tree + "/" + name).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
    std::string dir = tree + "/metadata/dev/" + name;
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    const char* subsystem = kSubsystems[i % 5];
    std::ofstream(dir + "/properties") << "ACTION=add\nDEVPATH=/devices/virtual/" << subsystem << "/" << name
                                       << "\nSUBSYSTEM=" << subsystem << "\nDEVNAME=" << name << "\n";
  }
  return true;
}

// Fifty sections over the five subsystems, each with one process key of
// the four kinds that this (root) process does not match.
bool write_acls(const std::string& dir, bool groups) {
  if (mkdir(dir.c_str(), 0755) != 0) return false;
  std::ofstream out(dir + "/10-fifty");
  for (int k = 0; k < kSections; k++) {
    out << "[acl]\nsubsystem = " << kSubsystems[k % 5] << "\ndevname = ^dev[0-9]*" << k % 10 << "$\n";
    switch (k % 4) {
      case 0: out << "users = " << 1000 + k << "\n"; break;
      case 1: out << (groups ? "groups = " : "users = ") << 2000 + k << "\n"; break;
      case 2: out << "programs = ^/opt/app" << k << "/\n"; break;
      default: out << "session = true\n"; break;
    }
    out << "visible = " << (k % 2 ? "true" : "false") << "\n";
  }
  return out.good();
}

int mount_view(devd::View* view, const std::string& at, const devd::AclFiles* acls) {
  if (mkdir(at.c_str(), 0755) != 0) return -1;
  devd::ViewSetup setup{tree_fd, at, "/sys", acls, {}, work + "/utmp"};
  return view->mount(setup);
}

// Every request is a round trip between this thread and a serving one:
// on one processor both sides pay the same switches, where wakeups across
// processors (of a virtual machine above all) would swamp what is measured.
void stay_on_one_processor() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
}

bool set_up() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return false;
  if (!getenv("VIEW_BENCH_ANY_PROCESSOR")) stay_on_one_processor();
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char dir[] = "/tmp/torm-view-bench-XXXXXX";
  if (!mkdtemp(dir) || mount("tmpfs", dir, "tmpfs", 0, "mode=0755,size=64m") != 0) return false;
  work = dir;
  if (!make_tree(work + "/tree") || !write_acls(work + "/acls", true) || !write_acls(work + "/acls-users", false))
    return false;
  if (!fifty_acls.load(work + "/acls").empty() || fifty_acls.sections() != kSections) return false;
  if (!fifty_without_groups.load(work + "/acls-users").empty()) return false;
  tree_fd = open((work + "/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  plain_view = std::make_unique<devd::View>();
  judging_view = std::make_unique<devd::View>();
  judging_without_groups = std::make_unique<devd::View>();
  return tree_fd >= 0 && mount_view(plain_view.get(), work + "/plain", &no_acls) == 0 &&
         mount_view(judging_view.get(), work + "/judging", &fifty_acls) == 0 &&
         mount_view(judging_without_groups.get(), work + "/users", &fifty_without_groups) == 0;
}

bool stat_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool open_close(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool listing(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n == kDevices + 2;
}

// `op` on the first place against the second, taking turns.
template <typename Op>
void compare(benchmark::State& state, Op op, const std::string& ours, const std::string& peer) {
  torm_bench::TurnTimes t;
  if (!torm_bench::take_turns(
          state, [&] { return op(ours); }, [&] { return op(peer); }, "the first side failed", "the second side failed",
          &t))
    return;
  state.counters["ours_us"] = t.ours * 1e6;
  state.counters["peer_us"] = t.peer * 1e6;
  state.counters["ratio"] = t.ours / t.peer;
}

const std::string kFile = "/dev123";

void BM_StatViewVsTmpfs(benchmark::State& s) { compare(s, stat_of, work + "/plain" + kFile, work + "/tree" + kFile); }
void BM_OpenViewVsTmpfs(benchmark::State& s) {
  compare(s, open_close, work + "/plain" + kFile, work + "/tree" + kFile);
}
void BM_ListViewVsTmpfs(benchmark::State& s) { compare(s, listing, work + "/plain", work + "/tree"); }
void BM_StatAclVsNone(benchmark::State& s) { compare(s, stat_of, work + "/judging" + kFile, work + "/plain" + kFile); }
void BM_OpenAclVsNone(benchmark::State& s) {
  compare(s, open_close, work + "/judging" + kFile, work + "/plain" + kFile);
}
void BM_ListAclVsNone(benchmark::State& s) { compare(s, listing, work + "/judging", work + "/plain"); }
void BM_StatUsersVsNone(benchmark::State& s) {
  compare(s, stat_of, work + "/users" + kFile, work + "/plain" + kFile);
}
void BM_OpenUsersVsNone(benchmark::State& s) {
  compare(s, open_close, work + "/users" + kFile, work + "/plain" + kFile);
}
void BM_ListUsersVsNone(benchmark::State& s) { compare(s, listing, work + "/users", work + "/plain"); }

BENCHMARK(BM_StatViewVsTmpfs)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenViewVsTmpfs)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListViewVsTmpfs)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatAclVsNone)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAclVsNone)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListAclVsNone)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatUsersVsNone)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenUsersVsNone)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListUsersVsNone)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// The figures from the runs' counters: the median run's when repeated.
class Figures : public torm_bench::Collector {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && r.run_type != Run::RT_Iteration) continue;
      auto ours = r.counters.find("ours_us"), peer = r.counters.find("peer_us");
      if (ours == r.counters.end() || peer == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      if (median || !seen_median_[name]) times_[name] = {ours->second.value, peer->second.value};
      if (median) seen_median_[name] = true;
    }
    Collector::ReportRuns(runs);
  }
  void print() const {
    struct Line {
      const char* name;
      const char* title;
      const char* target;
    };
    const Line lines[] = {
        {"BM_StatViewVsTmpfs", "view: stat of a device file, through the view vs tmpfs", "noted"},
        {"BM_OpenViewVsTmpfs", "view: open+close of a device file, through the view vs tmpfs", "noted"},
        {"BM_ListViewVsTmpfs", "view: listing of 500 entries, through the view vs tmpfs", "noted"},
        {"BM_StatAclVsNone", "view: stat of a device file, 50 ACL entries (groups keys) vs none", "at most 1.25 x"},
        {"BM_OpenAclVsNone", "view: open+close of a device file, 50 ACL entries (groups keys) vs none",
         "at most 1.25 x"},
        {"BM_ListAclVsNone", "view: listing of 500 entries, 50 ACL entries (groups keys) vs none", "at most 1.25 x"},
        {"BM_StatUsersVsNone", "view: stat of a device file, 50 ACL entries (no groups key) vs none",
         "at most 1.25 x"},
        {"BM_OpenUsersVsNone", "view: open+close of a device file, 50 ACL entries (no groups key) vs none",
         "at most 1.25 x"},
        {"BM_ListUsersVsNone", "view: listing of 500 entries, 50 ACL entries (no groups key) vs none",
         "at most 1.25 x"},
    };
    printf("\n");
    for (const Line& l : lines) {
      auto it = times_.find(l.name);
      if (it != times_.end()) torm_bench::print_figure(l.title, it->second.first, it->second.second, "us", l.target);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;
  std::map<std::string, bool> seen_median_;
};

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || !set_up()) {
    fprintf(stderr, "view_bench: skipped: needs root, /dev/fuse and a private mount namespace\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Figures figures;
  benchmark::RunSpecifiedBenchmarks(&figures);
  benchmark::Shutdown();
  figures.print();
  judging_without_groups->unmount();
  judging_view->unmount();
  plain_view->unmount();
  close(tree_fd);
  return 0;
}
