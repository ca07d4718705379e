// SPDX-License-Identifier: MIT
#include "held_groups.h"

#include <signal.h>

namespace devd {
namespace {

// Plain slots the handler can read at any moment: 0 is free.
constexpr int kSlots = 4096;
volatile sig_atomic_t slots[kSlots];

}  // namespace

bool hold_group(pid_t group) {
  for (volatile sig_atomic_t& slot : slots) {
    if (slot == 0) {
      slot = group;
      return true;
    }
  }
  return false;
}

void let_go_group(pid_t group) {
  for (volatile sig_atomic_t& slot : slots)
    if (slot == group) slot = 0;
}

void kill_held_groups() {
  for (volatile sig_atomic_t& slot : slots)
    if (slot > 0) kill(-slot, SIGKILL);
}

}  // namespace devd
