// SPDX-License-Identifier: MIT
#include "dispatch.h"

#include <algorithm>

namespace devd {
namespace {

// How far behind the first waiting event a scan looks for one that may
// start: enough to keep every worker busy past a device whose events queue
// up, and a bound on the work of each scan.
constexpr size_t kScanWindow = 1024;

}  // namespace

Dispatch::Dispatch(Actions& actions, struct torm_config* cfg, const std::string& metadata_dir, Hook on_start,
                   Hook on_finish)
    : actions_(actions), on_start_(std::move(on_start)), on_finish_(std::move(on_finish)) {
  for (auto& a : actions_) {
    pools_.push_back(std::make_unique<Pool>(*a, cfg, metadata_dir));
    capacity_ = std::max<size_t>(capacity_, a->workers);
  }
}

std::string Dispatch::start_daemonlets() {
  for (size_t i = 0; i < pools_.size(); i++)
    if (pools_[i]->start_first() != 0) return actions_[i]->name;
  return "";
}

void Dispatch::push(Event event) {
  OrderKeys keys = order_keys(event);
  queue_.push_back({std::move(event), std::move(keys)});
  changed_ = true;
}

size_t Dispatch::drop_waiting() {
  size_t n = queue_.size();
  queue_.clear();
  return n;
}

// An event that waits holds back every later one related to it, as one in
// hand does, so that none overtakes it.
void Dispatch::start_ready() {
  if (!changed_) return;
  changed_ = false;
  OrderSet passed;
  size_t seen = 0;
  for (auto it = queue_.begin(); it != queue_.end() && in_hand_.size() < capacity_ && seen < kScanWindow; seen++) {
    auto here = it++;
    if (held_.related(here->keys) || passed.related(here->keys)) {
      passed.add(here->keys);
      continue;
    }
    start(here);
  }
}

void Dispatch::start(std::list<Waiting>::iterator it) {
  auto event = std::make_unique<InHand>();
  event->event = std::move(it->event);
  event->keys = std::move(it->keys);
  queue_.erase(it);
  for (size_t i = 0; i < actions_.size(); i++)
    if (action_matches(*actions_[i], event->event)) event->todo.push_back(i);
  held_.add(event->keys);
  InHand* e = event.get();
  in_hand_.push_back(std::move(event));
  most_in_hand_ = std::max(most_in_hand_, in_hand_.size());
  on_start_(*e);
  go_on(e);
}

// The event's next actions, until one is under way (its pool hands the
// event back when it is over) or none is left.
void Dispatch::go_on(InHand* event) {
  while (event->next < event->todo.size()) {
    Pool& pool = *pools_[event->todo[event->next++]];
    if (pool.take(event)) return;
  }
  finish(event);
}

void Dispatch::finish(InHand* event) {
  on_finish_(*event);
  held_.remove(event->keys);
  changed_ = true;
  auto it = std::find_if(in_hand_.begin(), in_hand_.end(), [event](const auto& e) { return e.get() == event; });
  in_hand_.erase(it);
}

void Dispatch::want(std::vector<struct pollfd>* fds) const {
  for (const auto& pool : pools_) pool->want(fds);
}

void Dispatch::collect(const struct pollfd* fds) {
  std::vector<InHand*> done;
  for (const auto& pool : pools_) pool->collect(&fds, &done);
  for (InHand* event : done) go_on(event);
}

bool Dispatch::busy() const {
  if (!in_hand_.empty()) return true;
  return std::any_of(pools_.begin(), pools_.end(), [](const auto& pool) { return pool->busy(); });
}

void Dispatch::refuse_new() {
  for (const auto& pool : pools_) pool->refuse_new();
}

void Dispatch::stop() {
  for (const auto& pool : pools_) pool->stop();
}

}  // namespace devd
