// SPDX-License-Identifier: MIT
#include "order.h"

namespace devd {
namespace {

void erase_one(std::multiset<std::string>& set, const std::string& key) {
  auto it = set.find(key);
  // Erases one copy through the iterator: erasing by key would drop every equal entry, and with it
  // the hold of other events that added the same path or name.
  if (it != set.end()) set.erase(it);
}

}  // namespace

OrderKeys order_keys(const Event& event) {
  OrderKeys keys;
  keys.paths.push_back(event.devpath);
  if (event.kind == Kind::move) {
    const char* old = entry_of(event.env, "DEVPATH_OLD");
    if (old && *old) keys.paths.push_back(old);
  }
  const char* devname = entry_of(event.env, "DEVNAME");
  if (devname) keys.devname = devname;
  return keys;
}

// The path itself, each of its ancestors (every prefix that ends before a
// '/'), and every path below it.
bool OrderSet::related_path(const std::string& path) const {
  if (paths_.empty()) return false;
  if (paths_.count(path)) return true;
  // The search starts at 1 to skip a leading slash: for "/a/b/c" it looks up "/a", then "/a/b".
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (paths_.count(path.substr(0, slash))) return true;
  std::string below = path + "/";
  // One entry is enough to look at: for "/a/b", "/a/b-1" sorts before "/a/b/", and "/a/bc" fails
  // the prefix comparison.
  auto it = paths_.lower_bound(below);
  return it != paths_.end() && it->compare(0, below.size(), below) == 0;
}

bool OrderSet::related(const OrderKeys& keys) const {
  for (const std::string& path : keys.paths)
    if (related_path(path)) return true;
  // An empty name matches nothing, so two events without a device file are not held back by that.
  return !keys.devname.empty() && devnames_.count(keys.devname);
}

void OrderSet::add(const OrderKeys& keys) {
  for (const std::string& path : keys.paths) paths_.insert(path);
  if (!keys.devname.empty()) devnames_.insert(keys.devname);
}

void OrderSet::remove(const OrderKeys& keys) {
  for (const std::string& path : keys.paths) erase_one(paths_, path);
  if (!keys.devname.empty()) erase_one(devnames_, keys.devname);
}

void OrderSet::clear() {
  paths_.clear();
  devnames_.clear();
}

}  // namespace devd
