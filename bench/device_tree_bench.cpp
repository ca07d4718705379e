// SPDX-License-Identifier: MIT
// torm-devd's cold-plug pass over this machine's /sys with the device tree
// against without it: every device found and described (its uevent file
// and subsystem read), and on the one side also its device file made,
// owned and moded as a small set of ACL files says, and its properties
// written, into a fresh directory of a tmpfs in a private mount namespace.
// Devices per second of each side, taking turns. Needs root (device files
// and the namespace); without it the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "acl_files.h"
#include "coldplug.h"
#include "device_tree.h"
#include "support/ratio.h"

namespace {

std::string work_dir;
devd::AclFiles acls;
long devices_seen = 0;
long files_made = 0;
double ours_rate = 0, peer_rate = 0;

// A tmpfs of its own in a private mount namespace: nothing made here is
// seen by the machine, and it all goes when the program ends.
bool set_up() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char dir[] = "/tmp/torm-tree-bench-XXXXXX";
  if (!mkdtemp(dir) || mount("tmpfs", dir, "tmpfs", 0, "mode=0755,size=512m") != 0) return false;
  work_dir = dir;
  mkdir((work_dir + "/acls").c_str(), 0755);
  std::ofstream(work_dir + "/acls/10-bench") << "[acl]\nsubsystem = tty\nmode = 0620\ngroup = 5\n"
                                                "[acl]\nsubsystem = block\ngroup = 6\nmode = 0660\n"
                                                "[acl]\ndevname = ^(null|zero|full|random|urandom|tty)$\nmode = 0666\n";
  return acls.load(work_dir + "/acls").empty();
}

std::vector<devd::Event> cold_plug_pass() {
  std::vector<devd::Event> events;
  for (const std::string& path : devd::find_devices("/sys/devices")) events.push_back(devd::describe_device("/sys", path));
  return events;
}

void BM_ColdPlugPass(benchmark::State& state) {
  int run = 0;
  auto with_tree = [&] {
    std::string mnt = work_dir + "/mnt" + std::to_string(run++);
    if (mkdir(mnt.c_str(), 0755) != 0) return false;
    devd::DeviceTree tree;
    if (tree.open(mnt, "/sys", &acls, 0) != 0) return false;
    std::vector<devd::Event> events = cold_plug_pass();
    for (const devd::Event& event : events) tree.before_actions(event);
    devices_seen = static_cast<long>(events.size());
    files_made = tree.files_made;
    return tree.failures == 0 && tree.files_made > 0;
  };
  auto without = [&] {
    std::vector<devd::Event> events = cold_plug_pass();
    benchmark::DoNotOptimize(events.data());
    return !events.empty();
  };
  torm_bench::TurnTimes t;
  if (!torm_bench::take_turns(state, with_tree, without, "the tree failed", "the walk failed", &t)) return;
  ours_rate = static_cast<double>(devices_seen) / t.ours;
  peer_rate = static_cast<double>(devices_seen) / t.peer;
  state.counters["devices"] = static_cast<double>(devices_seen);
  state.counters["files"] = static_cast<double>(files_made);
}
BENCHMARK(BM_ColdPlugPass)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || !set_up()) {
    fprintf(stderr, "device_tree_bench: skipped: needs root for device files and a private mount namespace\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ours_rate <= 0) return 1;
  printf("\nfigure: cold-plug over /sys (%ld devices, %ld device files), devices/s with device files and "
         "properties vs without | libtorm %.0f devices/s | peer %.0f devices/s | ratio %.2f x | noted (higher is "
         "better)\n",
         devices_seen, files_made, ours_rate, peer_rate, ours_rate / peer_rate);
  return 0;
}
