// SPDX-License-Identifier: MIT
// The order rule of events handled at once: an event waits while an
// earlier event is still in hand for the same device (its DEVPATH, or
// DEVPATH_OLD for a move), for one of its ancestors or descendants (a path
// that is a prefix of the other at a '/'), or for the same device file
// name. Events of unrelated devices may be handled at once.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "actions.h"

namespace devd {

// What an event is related to others by.
struct OrderKeys {
  std::vector<std::string> paths;  // DEVPATH, and DEVPATH_OLD for a move
  std::string devname;             // DEVNAME, or "" without one
};

OrderKeys order_keys(const Event& event);

// The keys of a set of events (those in hand, or those passed over).
class OrderSet {
 public:
  // Whether an event of `keys` is related to one of the set.
  bool related(const OrderKeys& keys) const;
  void add(const OrderKeys& keys);
  void remove(const OrderKeys& keys);
  void clear();

 private:
  bool related_path(const std::string& path) const;
  // Ordered, so that the paths below one lie together after its "path/".
  std::multiset<std::string> paths_;
  std::multiset<std::string> devnames_;
};

}  // namespace devd
