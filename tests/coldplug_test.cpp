// The cold-plug example end to end: a fixture sysfs tree, a configuration
// and three actions in a temporary directory, and torm-coldplug run over
// them as the daemon would run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

#if defined(TORM_COLDPLUG_BIN) && defined(TORM_RUNNER_DIR)

namespace {

using torm_test::TempDir;
using torm_test::write_text;

// Each test gets a new fixture object and so its own directory tree, which means a file added by
// one test cannot affect another.
class ColdplugTest : public torm_test::TormTest {
 protected:
  void SetUp() override {
    TormTest::SetUp();
    for (const char* d : {"sys/devices/pci0000:00/0000:00:01.0/host0/block/sda", "sys/devices/platform/serial8250",
                          "sys/devices/virtual/net/lo", "sys/bus/pci", "sys/bus/platform", "sys/class/block",
                          "sys/class/net", "acls", "actions", "mnt"})
      mkdir_p(dir / d);
    // The link target resolves from the device's own directory: three steps up from 0000:00:01.0
    // pass pci0000:00 and devices and reach sys, then go down to bus/pci. A device at another
    // depth needs a different number of "../". The last component of the target is the subsystem
    // name the tests expect.
    device("pci0000:00/0000:00:01.0", "../../../bus/pci", "PCI_ID=8086:1234\n");
    // host0 has no uevent file: not a device, only a directory on the way.
    device("pci0000:00/0000:00:01.0/host0/block/sda", "../../../../../../class/block", "MAJOR=8\nDEVNAME=sda\n");
    device("platform/serial8250", "../../../bus/platform", "DRIVER=serial8250\n");
    device("virtual/net/lo", "../../../../class/net", "INTERFACE=lo\n");

    // There is no filter here, so this action runs for all four devices and its log shows the
    // complete set of events.
    write_text(dir / "actions/10-log",
               "[action]\ncommand = echo \"$SUBSYSTEM $DEVPATH\" >> \"$TORM_GLOBAL_METADATA/events.log\"\n"
               "daemonlet = true\n");
    write_text(dir / "actions/20-block",
               "[action]\ncommand = echo \"block $DEVNAME\" >> \"$TORM_GLOBAL_METADATA/block.log\"\n"
               "subsystem = block\ndaemonlet = false\n");
    // The path matches both the pci device and sda, so the ancestor setting is what narrows this
    // to sda. The command writes its log line first and then exits with 3, so the test can check
    // both the delivery and the reported status.
    write_text(dir / "actions/30-under-pci",
               "[action]\ncommand = echo \"$DEVPATH\" >> \"$TORM_GLOBAL_METADATA/pci.log\"; exit 3\n"
               "path = ^/devices/pci\nsubsystem = pci\nancestor = true\ndaemonlet = true\n");
    write_text(dir / "torm.conf", "[torm-config]\nacls = " + dir / "acls" + "\nactions = " + dir / "actions" +
                                      "\nhelpers = " + TORM_RUNNER_DIR + "\nloglevel = error\n[torm-OS]\nsysfs = " +
                                      dir / "sys" + "\n");
  }

  static void mkdir_p(const std::string& path) {
    // Creates each prefix in turn, parents first: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4.
    // Starting at 1 skips the empty prefix before the leading slash. Results are ignored because
    // shared parents already exist on later calls.
    for (size_t i = 1; i <= path.size(); i++)
      if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }

  // The device directory must exist before this call, since only the uevent file and the subsystem
  // link are made here.
  void device(const std::string& rel, const std::string& subsystem_link, const std::string& uevent) {
    std::string path = dir / ("sys/devices/" + rel);
    write_text(path + "/uevent", uevent);
    symlink(subsystem_link.c_str(), (path + "/subsystem").c_str());
  }

  // Runs torm-coldplug with `args`; returns its exit status and output.
  int run(const std::vector<std::string>& args, std::string* out) {
    // Both output streams go to the report descriptor, so the tests can search normal output and
    // error messages in one string. The argv pointers borrow from args, which outlives the exec.
    // execv returns only on failure, and 127 then keeps that case apart from the 0 and 1 the tests
    // expect.
    auto child = torm_test::run_in_child([&](int report_fd) {
      dup2(report_fd, 1);
      dup2(report_fd, 2);
      std::vector<char*> argv{const_cast<char*>(TORM_COLDPLUG_BIN)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TORM_COLDPLUG_BIN, argv.data());
      return 127;
    });
    *out = child.output;
    // A child that did not exit normally, for example one killed by a signal, gives -1, which no
    // exit status can equal.
    return WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
  }

  // Sorting makes the comparison independent of the order in which events were logged. Duplicates
  // are kept, so an event delivered twice still fails the test.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir dir;
};

TEST_F(ColdplugTest, EveryActionGetsTheEventsItMatches) {
  std::string out;
  // The logs are read only after the child has ended. ASSERT stops the test here on failure, as
  // the files below might then not exist.
  ASSERT_EQ(run({"-f", "-c", dir / "torm.conf", dir / "mnt"}, &out), 0) << out;

  EXPECT_EQ(lines(torm_test::read_text(dir / "mnt/metadata/events.log")),
            (std::vector<std::string>{"block /devices/pci0000:00/0000:00:01.0/host0/block/sda",
                                      "net /devices/virtual/net/lo", "pci /devices/pci0000:00/0000:00:01.0",
                                      "platform /devices/platform/serial8250"}));
  EXPECT_EQ(torm_test::read_text(dir / "mnt/metadata/block.log"), "block sda\n");
  // Only sda has a pci ancestor (the pci device itself is not its own).
  EXPECT_EQ(torm_test::read_text(dir / "mnt/metadata/pci.log"),
            "/devices/pci0000:00/0000:00:01.0/host0/block/sda\n");

  EXPECT_NE(out.find("devices seen: 4"), std::string::npos) << out;
  EXPECT_NE(out.find("10-log"), std::string::npos);
  EXPECT_NE(out.find("3x1"), std::string::npos) << out;  // the exit status of 30-under-pci
  // Four events for 10-log, one for 20-block and one for 30-under-pci make 6.
  EXPECT_NE(out.find("total: 6 events"), std::string::npos) << out;
}

TEST_F(ColdplugTest, ABadActionFileIsNamedWithItsLine) {
  // The line without a divider is the third one, which is why the message must contain ":3" after
  // the file path. The valid actions from SetUp are still present, yet the run as a whole must
  // exit with 1.
  write_text(dir / "actions/15-bad", "[action]\ncommand = true\nno divider here\n");
  std::string out;
  EXPECT_EQ(run({"-f", "-c", dir / "torm.conf", dir / "mnt"}, &out), 1);
  EXPECT_NE(out.find(dir / "actions/15-bad:3"), std::string::npos) << out;
}

TEST_F(ColdplugTest, AMissingMountPointIsABadCommandLine) {
  std::string out;
  // SetUp creates mnt but not this directory, so the configuration is valid and the mount point is
  // the only thing wrong.
  EXPECT_EQ(run({"-f", "-c", dir / "torm.conf", dir / "no-such-mnt"}, &out), 1);
  EXPECT_NE(out.find("Usage: "), std::string::npos) << out;
}

}  // namespace

#endif
