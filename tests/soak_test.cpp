// SPDX-License-Identifier: MIT
// Soak runs: the same work many thousand times over. After the first hundred
// rounds the process's descriptors, children and heap in use are noted;
// at the end they must be the same, so nothing grows round by round.
// Under the sanitizers the runs that start processes go a tenth of the way
// and the heap, which their allocator keeps apart, is not compared.
#include <libtorm/config.h>
#include <libtorm/daemonlet.h>
#include <libtorm/param.h>
#include <libtorm/util.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "reliability.h"
#include "support/support.h"

namespace {

// The allocator keeps freed blocks in a per-thread cache that mallinfo2
// counts as in use, and fills it in whatever order the sizes come; the heap
// figure would wander by a few hundred bytes with no leak at all. The soak
// program therefore runs with that cache switched off: it starts itself
// again with the tunable set before anything else runs.
__attribute__((constructor)) void run_without_thread_cache() {
  if (torm_reliability::kSanitized) return;
  const char* tunables = getenv("GLIBC_TUNABLES");
  if (tunables && strstr(tunables, "glibc.malloc.tcache_count=0")) return;
  std::string setting = "glibc.malloc.tcache_count=0";
  if (tunables && *tunables) setting = std::string(tunables) + ":" + setting;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  setenv("GLIBC_TUNABLES", setting.c_str(), 1);
  execv("/proc/self/exe", argv.data());
  // Without the restart the runs still go, with a wandering heap figure.
}

using torm_reliability::Daemonlet;
using torm_reliability::Runner;
using torm_reliability::scaled;
using torm_reliability::Usage;

class SoakTest : public torm_test::TormTest {};

// Runs `round(i)` for i = 0 .. rounds - 1, stopping at the first round that
// reports a failure, and compares the usage after round 100 with the end.
// Each kind of round comes up several times among the first hundred.
template <class Round>
void soak(int rounds, Round round) {
  ASSERT_GT(rounds, 100);
  Usage first{};
  for (int i = 0; i < rounds; i++) {
    if (!round(i)) {
      ADD_FAILURE() << "round " << i << " failed";
      return;
    }
    if (i == 99) first = Usage::now();
  }
  torm_reliability::expect_same_usage(first, Usage::now());
}

TEST_F(SoakTest, DaemonletStartSendStopCycles) {
  Runner runner(torm_reliability::soak_runner());
  int err = STDERR_FILENO;
  char seq[] = "SEQ=0";
  char data[] = "DATA=abcdefghij";
  char* env[] = {seq, data};
  soak(scaled(10000), [&](int) {
    Daemonlet d;
    if (torm_daemonlet_start(runner.config(), d.get(), "soak", "soak", false, &err) != 0) return false;
    int64_t rc = -1;
    if (torm_daemonlet_send_command(env, 2, "soak", false, &rc, d.get()) != 0 || rc != 0) return false;
    return torm_daemonlet_stop(d.get(), "soak") == 0 && d->pid == -1 && d->stdin == -1 && d->stdout == -1;
  });
}

TEST_F(SoakTest, SubprocessRuns) {
  std::string emitter = torm_test::test_program("storm_emit");
  const char* env[] = {"BYTES=3000", "SEED=5", "STATUS=7", nullptr};
  std::string expected(3000, 0);
  for (size_t i = 0; i < expected.size(); i++) expected[i] = static_cast<char>('A' + (5 + i) % 26);
  soak(scaled(10000), [&](int i) {
    // Every tenth round through the shell, the others direct.
    bool shell = i % 10 == 0;
    char* output = nullptr;
    int status = -1;
    int rc = shell ? torm_subprocess("echo soak; exit 3", nullptr, &output, 64, -1, &status, true)
                   : torm_subprocess(emitter.c_str(), env, &output, 4096, -1, &status, false);
    bool ok = rc == 0 && output &&
              (shell ? status == 3 && strcmp(output, "soak\n") == 0
                     : status == 7 && memcmp(output, expected.data(), expected.size()) == 0 && !output[3000]);
    free(output);
    return ok;
  });
}

// Loads of a file with relative paths (made absolute, so allocated anew)
// and a torm-OS section; every tenth load is of a file that fails at a
// repeated name, which releases what the record took until then.
TEST_F(SoakTest, ConfigurationLoadsAndFrees) {
  torm_test::TempDir dir;
  std::string good = dir / "good.conf";
  std::string bad = dir / "bad.conf";
  std::string text =
      "[torm-config]\nacls = acls\nactions = acts\nhelpers = lib/helpers\npidfile = /run/t.pid\n"
      "logfile = torm.log\nmountpoint = /mnt/torm\npreseed = pre\nloglevel = info\nwait = 5\n"
      "[torm-OS]\n";
  for (int i = 0; i < 20; i++) text += "os" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
  torm_test::write_text(good, text);
  torm_test::write_text(bad, text + "os7 = again\n");
  const int bad_line = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  const std::string bad_log = "ini_parse_file(config) rc = " + std::to_string(bad_line);
  int bad_loads = 0;
  std::string log = torm_test::capture_fd(2, [&] {
    soak(1000, [&](int i) {
      torm_config cfg;
      torm_config_init(&cfg);
      bool failing = i % 10 == 9;
      int rc = torm_config_load(failing ? bad.c_str() : good.c_str(), &cfg);
      bool ok = failing ? rc == bad_line && !cfg.helpers_dir && !cfg.os_config
                        : rc == 0 && cfg.helpers_dir && cfg.helpers_dir[0] == '/' &&
                              sglib_torm_params_len(cfg.os_config) == 20 && strlen(cfg.instance_str) == 64;
      bad_loads += failing;
      torm_config_free(&cfg);
      return ok;
    });
  });
  size_t lines = 0;
  for (size_t at = 0; (at = log.find(bad_log, at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, static_cast<size_t>(bad_loads)) << log.substr(0, 2000);
}

// One key added to and deleted from a tree of a thousand, over and over;
// every round also tries a key already present, which must change nothing.
TEST_F(SoakTest, TreeAddDeletePairs) {
  torm_params* tree = nullptr;
  char key[32];
  for (int i = 0; i < 1000; i++) {
    snprintf(key, sizeof key, "base%04d", i);
    ASSERT_EQ(torm_params_add(&tree, key, "base"), 0);
  }
  soak(100000, [&](int i) {
    snprintf(key, sizeof key, "k%010u", static_cast<unsigned>(i) * 2654435761u);
    if (torm_params_add(&tree, key, "value") != 0) return false;
    char present[] = "base0500";
    if (torm_params_add(&tree, present, "other") != -EEXIST) return false;
    torm_params lookup{};
    lookup.key = key;
    torm_params* member = nullptr;
    if (sglib_torm_params_delete_if_member(&tree, &lookup, &member) != 1 || !member) return false;
    bool ok = strcmp(member->key, key) == 0 && strcmp(member->value, "value") == 0;
    free(member->key);
    free(member->value);
    free(member);
    if (i % 1000 == 0) {
      sglib___torm_params_consistency_check(tree);
      ok = ok && sglib_torm_params_len(tree) == 1000;
    }
    return ok;
  });
  EXPECT_EQ(sglib_torm_params_len(tree), 1000);
  torm_params lookup{};
  lookup.key = const_cast<char*>("base0500");
  torm_params* found = sglib_torm_params_find_member(tree, &lookup);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->value, "base");
  torm_params_free(tree);
}

}  // namespace
