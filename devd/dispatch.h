// SPDX-License-Identifier: MIT
// The events taken and not yet handled, and those in hand: an event starts
// as soon as the order rule (order.h) lets it and fewer than `capacity`
// are in hand; it then runs through the actions it matches, one after the
// other, each in its action's pool, and is finished when the last is over.
// Events of one device start, and so finish, in the order they came.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "pool.h"

namespace devd {

class Dispatch {
 public:
  using Hook = std::function<void(const InHand&)>;
  // `on_start` runs as an event starts, before its actions; `on_finish`
  // once they are all over. `actions` must outlive the dispatch.
  Dispatch(Actions& actions, struct torm_config* cfg, const std::string& metadata_dir, Hook on_start, Hook on_finish);

  // The first daemonlet of every action that has them; "" or the name of
  // the action whose daemonlet did not start.
  std::string start_daemonlets();

  // Queues an event taken, behind those taken before.
  void push(Event event);
  size_t waiting() const { return queue_.size(); }
  // Drops the events not started; how many there were.
  size_t drop_waiting();

  // Starts what may start now.
  void start_ready();

  // The descriptors to wait on (replies of the daemonlets), then what they
  // brought: runs over, events going on or finished.
  void want(std::vector<struct pollfd>* fds) const;
  void collect(const struct pollfd* fds);

  // Events in hand, or asynchronous requests whose reply is still to come.
  bool busy() const;
  size_t in_hand() const { return in_hand_.size(); }
  size_t most_in_hand() const { return most_in_hand_; }

  // After a second stop signal: what has not started yet fails.
  void refuse_new();
  // Stops every daemonlet.
  void stop();

 private:
  struct Waiting {
    Event event;
    OrderKeys keys;
  };
  void start(std::list<Waiting>::iterator it);
  void go_on(InHand* event);
  void finish(InHand* event);

  Actions& actions_;
  std::vector<std::unique_ptr<Pool>> pools_;  // one per action, in the same order
  Hook on_start_, on_finish_;
  size_t capacity_ = 1;
  std::list<Waiting> queue_;
  std::vector<std::unique_ptr<InHand>> in_hand_;
  OrderSet held_;        // the keys of the events in hand
  bool changed_ = true;  // since the last scan: an event came or finished
  size_t most_in_hand_ = 0;
};

}  // namespace devd
