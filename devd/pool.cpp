// SPDX-License-Identifier: MIT
#include "pool.h"

#include <errno.h>
#include <libtorm/util.h>
#include <sys/wait.h>

#include <algorithm>

#include "command.h"
#include "held_groups.h"

namespace devd {
namespace {

// An asynchronous action's requests are not waited on, so a runner may
// hold several; each is at most a kernel message's worth of entries (8 KiB
// and the line ends), so this many never fill its 64 KiB pipe and the
// write never blocks.
constexpr size_t kMaxAsyncOut = 4;

bool reply_waiting(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

std::vector<char*> env_pointers(const std::vector<std::string>& env) {
  std::vector<char*> pointers;
  for (const std::string& e : env) pointers.push_back(const_cast<char*>(e.c_str()));
  return pointers;
}

}  // namespace

Pool::Pool(Action& action, struct torm_config* cfg, const std::string& metadata_dir)
    : action_(action), cfg_(cfg), metadata_dir_(metadata_dir) {}

Pool::~Pool() { stop(); }

unsigned Pool::running() const {
  unsigned n = static_cast<unsigned>(commands_.size());
  for (const auto& m : members_) n += !m->out.empty();
  return n;
}

void Pool::note_busy() { action_.most_at_once = std::max(action_.most_at_once, running()); }

bool Pool::busy() const { return running() > 0; }

void Pool::record(double start, int64_t status) {
  action_.seconds += now_seconds() - start;
  if (status >= 0 && status <= 255)
    action_.statuses[status]++;
  else
    action_.failures++;  // -1: the runner could not run it
}

int Pool::start_first() {
  if (!action_.use_daemonlet || !members_.empty()) return 0;
  return start_member() ? 0 : -1;
}

bool Pool::take(InHand* event) {
  action_.events++;
  if (refusing_) {
    action_.failures++;
    return false;
  }
  return run(event);
}

bool Pool::run(InHand* event) {
  if (!action_.use_daemonlet) {
    if (commands_.size() < action_.workers) return start_one_shot(event);
    waiting_.push_back(event);
    return true;
  }
  Member* m = free_member();
  if (!m && members_.size() < action_.workers) {
    m = start_member();
    if (!m) {
      action_.failures++;
      return false;
    }
  }
  if (!m) {
    waiting_.push_back(event);
    return true;
  }
  return send(m, event, true);
}

// An idle runner first; for an asynchronous action, one whose pipe still
// has room, the least loaded.
Pool::Member* Pool::free_member() {
  Member* best = nullptr;
  for (const auto& m : members_) {
    if (m->out.empty()) return m.get();
    if (action_.async && m->out.size() < kMaxAsyncOut && (!best || m->out.size() < best->out.size())) best = m.get();
  }
  // A new runner before a second request to a busy one.
  return members_.size() < action_.workers ? nullptr : best;
}

// Started without waiting for its ready byte, which comes first on its
// reply pipe; a request may be written to it at once.
Pool::Member* Pool::start_member() {
  auto m = std::make_unique<Member>();
  int error_fd = 2;
  int rc = torm_daemonlet_start(cfg_, &m->daemonlet, action_.command.c_str(), action_.name.c_str(), true, &error_fd);
  if (rc != 0) {
    if (!told_start_failure_)
      torm_log_error("action '%s': its daemonlet could not be started (rc = %d): its events fail\n",
                     action_.name.c_str(), rc);
    told_start_failure_ = true;
    return nullptr;
  }
  hold_group(m->daemonlet.pid);  // each runner leads a process group of its own
  members_.push_back(std::move(m));
  return members_.back().get();
}

bool Pool::send(Member* m, InHand* event, bool again) {
  double start = now_seconds();
  std::vector<char*> env = env_pointers(event->event.env);
  int64_t unused = 0;
  int rc = torm_daemonlet_send_command(env.data(), static_cast<int>(env.size()), action_.name.c_str(), true, &unused,
                                       &m->daemonlet);
  if (rc != 0 && again && m->out.empty()) {
    // An idle runner that ended since it was last seen had nothing in
    // hand: a new one takes the event.
    retire(m);
    Member* fresh = start_member();
    if (fresh) return send(fresh, event, false);
  }
  if (rc != 0) {
    // Its runner ended with requests out: the replies still to come tell
    // it, or its reply pipe at its end does.
    action_.failures++;
    return false;
  }
  m->out.push_back({action_.async ? nullptr : event, start});
  note_busy();
  if (!action_.async) return true;
  action_.seconds += now_seconds() - start;  // the status comes with its reply
  return false;
}

bool Pool::start_one_shot(InHand* event) {
  double start = now_seconds();
  std::vector<std::string> env = event->event.env;
  env.push_back("TORM_GLOBAL_METADATA=" + metadata_dir_);
  pid_t pid;
  if (start_command(action_.command, env, &pid) != 0) {
    action_.failures++;
    return false;
  }
  commands_.push_back({pid, event, start});
  note_busy();
  return true;
}

void Pool::want(std::vector<struct pollfd>* fds) const {
  for (const auto& m : members_) fds->push_back({m->daemonlet.stdout, POLLIN, 0});
}

void Pool::collect(const struct pollfd** cursor, std::vector<InHand*>* done) {
  std::vector<short> revents;
  for (size_t i = 0; i < members_.size(); i++) revents.push_back((*cursor)++->revents);
  // Backwards, so that a member dropped does not move those still to see.
  for (size_t i = members_.size(); i-- > 0;) {
    if (!revents[i]) continue;
    take_replies(members_[i].get(), revents[i], done);
    if (members_[i]->daemonlet.pid <= 0) drop_member(i, done);
  }
  reap_commands(done);
  serve_waiting(done);
}

// The replies there are, oldest request first. A runner whose pipe is at
// its end has ended: it is marked for dropping (pid -1 after its stop).
void Pool::take_replies(Member* m, short revents, std::vector<InHand*>* done) {
  bool ended = false;
  if (!m->ready && (revents & (POLLIN | POLLHUP | POLLERR))) {
    char ready;
    ended = torm_read_uninterrupted(m->daemonlet.stdout, &ready, 1) != 1;
    m->ready = !ended;
  }
  while (!ended && !m->out.empty() && reply_waiting(m->daemonlet.stdout)) {
    int64_t status = -1;
    int rc = torm_daemonlet_read_int64(m->daemonlet.stdout, &status);
    if (rc == -EAGAIN) {
      ended = true;
      break;
    }
    Request r = m->out.front();
    m->out.pop_front();
    record(r.start, rc == 0 ? status : -1);
    if (r.event) done->push_back(r.event);
  }
  if (!ended && (revents & (POLLHUP | POLLERR)) && !reply_waiting(m->daemonlet.stdout)) ended = true;
  if (!ended) return;
  let_go_group(m->daemonlet.pid);
  torm_daemonlet_stop(&m->daemonlet, action_.name.c_str());
  m->daemonlet.pid = -1;
}

void Pool::retire(Member* m) {
  if (!told_idle_end_)
    torm_log_error("action '%s': a daemonlet ended while idle; a new one takes the next events\n",
                   action_.name.c_str());
  told_idle_end_ = true;
  let_go_group(m->daemonlet.pid);
  torm_daemonlet_stop(&m->daemonlet, action_.name.c_str());
  auto it = std::find_if(members_.begin(), members_.end(), [m](const auto& held) { return held.get() == m; });
  members_.erase(it);
}

// A runner that ended fails the requests it had not answered; the next
// event that needs one gets a new runner.
void Pool::drop_member(size_t i, std::vector<InHand*>* done) {
  Member* m = members_[i].get();
  if (!refusing_)
    torm_log_error("action '%s': a daemonlet ended with %zu requests unanswered; a new one takes the next events\n",
                   action_.name.c_str(), m->out.size());
  for (const Request& r : m->out) {
    action_.failures++;
    action_.seconds += now_seconds() - r.start;
    if (r.event) done->push_back(r.event);
  }
  members_.erase(members_.begin() + static_cast<long>(i));
}

void Pool::reap_commands(std::vector<InHand*>* done) {
  for (size_t i = commands_.size(); i-- > 0;) {
    int status = try_wait_command(commands_[i].pid);
    if (status < 0) continue;
    record(commands_[i].start, status);
    done->push_back(commands_[i].event);
    commands_.erase(commands_.begin() + static_cast<long>(i));
  }
}

// Workers freed go to the events waiting, in the order they came; a run
// that is over at once lets its event go on as well.
void Pool::serve_waiting(std::vector<InHand*>* done) {
  while (!waiting_.empty()) {
    if (refusing_) {
      action_.failures++;
      done->push_back(waiting_.front());
      waiting_.pop_front();
      continue;
    }
    bool room = action_.use_daemonlet ? (free_member() || members_.size() < action_.workers)
                                      : commands_.size() < action_.workers;
    if (!room) return;
    InHand* event = waiting_.front();
    waiting_.pop_front();
    if (!run(event)) done->push_back(event);
  }
}

void Pool::stop() {
  for (const auto& m : members_) {
    action_.failures += static_cast<long>(m->out.size());
    let_go_group(m->daemonlet.pid);
    torm_daemonlet_stop(&m->daemonlet, action_.name.c_str());
  }
  members_.clear();
}

}  // namespace devd
