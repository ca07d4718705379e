// SPDX-License-Identifier: MIT
// A stand-in for torm-devd's hand-on, for the tests of torm-monitor:
//   prog_hand_on netlink GROUP MOUNTPOINT
//   prog_hand_on files BOUND MOUNTPOINT
// It writes MOUNTPOINT/metadata/daemon with its own process id, as the
// daemon does, opens the channel, prints "ready", then for every line N of
// its standard input publishes the next N events and prints "published
// LAST" (or "failed RC"). Event n: kind add, change or remove (n % 3),
// DEVPATH /devices/virtual/test/tn, SUBSYSTEM test, a device file
// /dev/test/tn for odd n only.
#include <fcntl.h>
#include <libtorm/util.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "hand_on.h"

namespace {

devd::ProcessedEvent event_number(uint64_t n) {
  static const char* const kKinds[] = {"add", "change", "remove"};
  devd::ProcessedEvent event;
  event.action = kKinds[n % 3];
  event.devpath = "/devices/virtual/test/t" + std::to_string(n);
  event.env = {"ACTION=" + event.action, "DEVPATH=" + event.devpath, "SUBSYSTEM=test",
               "SEQNUM=" + std::to_string(1000 + n)};
  if (n % 2) event.device_file = "/dev/test/t" + std::to_string(n);
  return event;
}

int open_channel(const std::string& kind, const std::string& value, const std::string& metadata,
                 std::unique_ptr<devd::HandOn>* channel) {
  if (kind == "netlink") return devd::HandOn::open_netlink(static_cast<unsigned>(atoi(value.c_str())), channel);
  if (kind == "files") return devd::HandOn::open_files(metadata + "/events", strtoul(value.c_str(), nullptr, 10), channel);
  return -22;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s netlink GROUP|files BOUND MOUNTPOINT\n", argv[0]);
    return 2;
  }
  std::string metadata = std::string(argv[3]) + "/metadata";
  std::string pid = std::to_string(getpid()) + "\n";
  if (torm_mkdirs(metadata.c_str(), 0, 0755) != 0 ||
      torm_write_file((metadata + "/daemon").c_str(), pid.data(), pid.size(), O_WRONLY | O_CREAT | O_TRUNC, 0644) < 0)
    return 1;
  std::unique_ptr<devd::HandOn> channel;
  int rc = open_channel(argv[1], argv[2], metadata, &channel);
  if (rc != 0) {
    printf("failed %d\n", rc);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  uint64_t next = 1;
  for (std::string line; std::getline(std::cin, line);) {
    long count = atol(line.c_str());
    for (long i = 0; i < count && rc == 0; i++, next++) rc = channel->publish(next, event_number(next));
    if (rc != 0)
      printf("failed %d\n", rc);
    else
      printf("published %llu\n", static_cast<unsigned long long>(next - 1));
    fflush(stdout);
  }
  return 0;
}
