// SPDX-License-Identifier: MIT
// One action's workers: up to `workers` daemonlets (each with at most one
// request of a synchronous action in flight), or up to `workers` one-shot
// commands at once. Nothing here blocks: a daemonlet is started without
// waiting for its ready byte, a request is written to a runner that holds
// no other (so the pipe has room), and replies and exits are taken when
// poll says they are there.
#pragma once

#include <libtorm/config.h>
#include <libtorm/daemonlet.h>
#include <poll.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "actions.h"
#include "order.h"

namespace devd {

// An event in hand: the actions it matches run one after the other, each
// through its action's pool.
struct InHand {
  Event event;
  OrderKeys keys;
  std::vector<size_t> todo;  // the matching actions, by index, in order
  size_t next = 0;           // the next of them to run
};

class Pool {
 public:
  Pool(Action& action, struct torm_config* cfg, const std::string& metadata_dir);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts the first daemonlet of a daemonlet action, so that one that
  // cannot start is known at start-up. 0 or the start's result.
  int start_first();

  // Gives the action `event`. False: the run is over already (failed, or
  // an asynchronous request sent), and the event goes on at once. True:
  // the run is under way or waits for a worker; collect() hands the event
  // back when it is over.
  bool take(InHand* event);

  // The descriptors to wait on, appended; collect() reads their results in
  // the same order, moving `*cursor` past them.
  void want(std::vector<struct pollfd>* fds) const;
  void collect(const struct pollfd** cursor, std::vector<InHand*>* done);

  // Requests sent and commands started whose outcome is still to come.
  bool busy() const;

  // Once set, nothing new starts: what is asked for fails (a second stop
  // signal has ended the actions in hand).
  void refuse_new() { refusing_ = true; }

  // Stops every daemonlet; the outcomes still to come are failures.
  void stop();

 private:
  struct Request {
    InHand* event;  // null for an asynchronous request: nobody waits on it
    double start;
  };
  struct Member {
    struct torm_daemonlet daemonlet = {-1, -1, -1};
    bool ready = false;          // its ready byte has been read
    std::deque<Request> out;     // requests sent, oldest first
  };
  struct Command {
    pid_t pid;
    InHand* event;
    double start;
  };

  bool run(InHand* event);
  Member* free_member();
  Member* start_member();
  bool send(Member* m, InHand* event, bool again);
  void retire(Member* m);
  bool start_one_shot(InHand* event);
  void take_replies(Member* m, short revents, std::vector<InHand*>* done);
  void drop_member(size_t i, std::vector<InHand*>* done);
  void reap_commands(std::vector<InHand*>* done);
  void serve_waiting(std::vector<InHand*>* done);
  void record(double start, int64_t status);
  void note_busy();
  unsigned running() const;

  Action& action_;
  struct torm_config* cfg_;
  std::string metadata_dir_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<Command> commands_;
  std::deque<InHand*> waiting_;  // for a worker, in the order they came
  bool refusing_ = false;
  bool told_start_failure_ = false;
  bool told_idle_end_ = false;
};

}  // namespace devd
