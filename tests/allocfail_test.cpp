// SPDX-License-Identifier: MIT
// Allocation failure: every exported function that allocates runs with its
// first, second, third ... allocation failing, until a run gets every
// allocation it asks for; then once more with every allocation from the
// n-th on failing, as when memory is exhausted. After each failed run the
// call must have returned what it documents for that failure, left the
// caller's state as documented, and left behind no heap block, descriptor
// or child. Calls that may end the process run in a child of their own.
//
// The program defines malloc, calloc, realloc, free and the copying
// functions itself. The library and glibc reach them through the PLT, so
// these definitions win for the library's own calls and for the
// allocations inside fopen, opendir, scandir, realpath and the rest.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorm/config.h>
#include <libtorm/daemonlet.h>
#include <libtorm/ini.h>
#include <libtorm/match.h>
#include <libtorm/misc.h>
#include <libtorm/param.h>
#include <libtorm/sbuf.h>
#include <libtorm/util.h>

#include "support/support.h"

// Under AddressSanitizer the sanitizer owns malloc: the wrappers would
// replace its allocator, so they are left out and the tests skip.
#define TORM_ALLOCFAIL_INTERPOSED (!TORM_TEST_ASAN)

// ---- the interposer ----

namespace fault {

// A heap block handed out while armed and not yet released.
struct Live {
  void* block;
  size_t size;
  void* caller;
  unsigned long serial;  // order of allocation
};

constexpr size_t kMaxLive = 8192;

// Plain zero-initialised data: the first malloc runs before any constructor.
struct State {
  bool armed;
  long calls;     // allocation calls while armed
  long fail_at;   // the call that fails; 0 fails none
  bool persistent;  // every call from fail_at on fails
  bool injected;  // that call happened
  bool overflow;  // more live blocks than the table holds
  size_t nlive;
  unsigned long serial;  // of the last tracked block
  long disowned;         // blocks glibc itself kept on a failure path
  Live live[kMaxLive];
};
State state;

// Counts one allocation call; true when it is the one that must fail.
bool fail_now() {
  if (!state.armed) return false;
  ++state.calls;
  if (state.fail_at == 0 || state.calls < state.fail_at) return false;
  if (state.calls > state.fail_at && !state.persistent) return false;
  state.injected = true;
  errno = ENOMEM;
  return true;
}

Live* find(void* block) {
  for (size_t i = state.nlive; i-- > 0;)
    if (state.live[i].block == block) return &state.live[i];
  return nullptr;
}

void track(void* block, size_t size, void* caller) {
  if (!block || !state.armed) return;
  if (state.nlive == kMaxLive) {
    state.overflow = true;
    return;
  }
  state.live[state.nlive++] = {block, size, caller, ++state.serial};
}

// Stops tracking the blocks made after `serial`: they are glibc's to
// release, not the caller's.
void disown_since(unsigned long serial) {
  for (size_t i = 0; i < state.nlive;) {
    if (state.live[i].serial > serial) {
      state.live[i] = state.live[--state.nlive];
      ++state.disowned;
    } else {
      ++i;
    }
  }
}

void untrack(void* block) {
  if (state.nlive == 0) return;
  if (Live* l = find(block)) *l = state.live[--state.nlive];
}

// Arms the counter for one measured call; `fail_at` 0 only counts.
void arm(long fail_at, bool persistent = false) {
  state.calls = 0;
  state.fail_at = fail_at;
  state.persistent = persistent;
  state.injected = false;
  state.overflow = false;
  state.nlive = 0;
  state.disowned = 0;
  state.armed = true;
}

// Disarms; whether the failure was injected.
bool disarm() {
  state.armed = false;
  return state.injected;
}

}  // namespace fault

#if TORM_ALLOCFAIL_INTERPOSED

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace fault {

void* allocate(size_t size, void* caller) {
  if (fail_now()) return nullptr;
  void* block = __libc_malloc(size);
  track(block, size, caller);
  return block;
}

void* aligned(size_t alignment, size_t size, void* caller) {
  if (fail_now()) return nullptr;
  void* block = __libc_memalign(alignment, size);
  track(block, size, caller);
  return block;
}

}  // namespace fault

extern "C" void* malloc(size_t size) noexcept { return fault::allocate(size, __builtin_return_address(0)); }

extern "C" void* calloc(size_t n, size_t size) noexcept {
  if (fault::fail_now()) return nullptr;
  void* block = __libc_calloc(n, size);
  fault::track(block, n * size, __builtin_return_address(0));
  return block;
}

extern "C" void* realloc(void* block, size_t size) noexcept {
  if (block && size == 0) {  // glibc releases the block
    fault::untrack(block);
    return __libc_realloc(block, 0);
  }
  if (fault::fail_now()) return nullptr;  // the old block stays as it was
  void* grown = __libc_realloc(block, size);
  if (!grown) return nullptr;
  if (!block) {
    fault::track(grown, size, __builtin_return_address(0));
  } else if (fault::Live* l = fault::state.nlive ? fault::find(block) : nullptr) {
    l->block = grown;
    l->size = size;
  }
  return grown;
}

extern "C" void* reallocarray(void* block, size_t n, size_t size) noexcept {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, total);
}

extern "C" void free(void* block) noexcept {
  if (block) fault::untrack(block);
  __libc_free(block);
}

extern "C" char* strdup(const char* s) noexcept {
  size_t size = strlen(s) + 1;
  auto* copy = static_cast<char*>(fault::allocate(size, __builtin_return_address(0)));
  if (copy) memcpy(copy, s, size);
  return copy;
}

extern "C" char* strndup(const char* s, size_t n) noexcept {
  size_t len = strnlen(s, n);
  auto* copy = static_cast<char*>(fault::allocate(len + 1, __builtin_return_address(0)));
  if (!copy) return nullptr;
  memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  int saved = errno;
  void* block = fault::aligned(alignment, size, __builtin_return_address(0));
  errno = saved;  // posix_memalign reports through its result only
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return fault::aligned(alignment, size, __builtin_return_address(0));
}

// glibc's regcomp keeps a bracket expression's bitset when it runs out of
// memory further on (parse_bracket_exp); after a failed compilation the
// pattern may not even be released, so no caller can give it back. The
// blocks a failed regcomp leaves are counted apart, not as the caller's.
namespace {
using Regcomp = int (*)(regex_t*, const char*, int);
const Regcomp real_regcomp = reinterpret_cast<Regcomp>(dlsym(RTLD_NEXT, "regcomp"));
}  // namespace

extern "C" int regcomp(regex_t* preg, const char* pattern, int cflags) {
  unsigned long serial = fault::state.serial;
  int rc = real_regcomp(preg, pattern, cflags);
  if (rc != 0) fault::disown_since(serial);
  return rc;
}

#endif  // TORM_ALLOCFAIL_INTERPOSED

// ---- the driver ----

namespace {

using torm_test::capture_fd;
using torm_test::is_dir;
using torm_test::open_fds;
using torm_test::TempDir;
using torm_test::write_text;

// What one run of the measured call left.
struct Outcome {
  long n;           // the allocation that was made to fail; 0 for none
  bool persistent;  // every allocation from the n-th on failed, not only that one
  long rc;          // the call's result
  bool injected;    // whether the failure happened (else the call needed fewer)
  std::string out, err;
  // Calls run in a child of their own (those that may end the process):
  pid_t child = -1;
  int status = -1;        // the child's wait status
  bool returned = true;   // the call returned (the child did not end inside it)
};

// One prepared run: the call (armed) and the checks of the state it leaves.
// The state lives in what the functions capture; when the attempt goes, its
// destructor releases whatever the call handed to the caller.
struct Attempt {
  std::function<long()> call;
  std::function<void(const Outcome&)> failed;     // after an injected failure
  std::function<void(const Outcome&)> succeeded;  // after a run that got every allocation
  bool in_child = false;  // the call may end the process: run it in a child
};

// `shared` is what the row's `shared` factory made before the first
// attempt; it lives until the last.
using Prepare = std::function<Attempt(const std::shared_ptr<void>& shared)>;

struct Row {
  const char* name;
  long min_points;  // failure points the call must at least offer
  Prepare prepare;
  std::function<std::shared_ptr<void>()> shared = nullptr;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string describe(const fault::Live& l) {
  Dl_info info{};
  char text[512];
  // The offset in its object, for addr2line -e.
  if (dladdr(l.caller, &info) && info.dli_fname) {
    snprintf(text, sizeof text, "%zu bytes from %s+%#lx", l.size, info.dli_fname,
             static_cast<unsigned long>(static_cast<char*>(l.caller) - static_cast<char*>(info.dli_fbase)));
  } else {
    snprintf(text, sizeof text, "%zu bytes from %p", l.size, l.caller);
  }
  return text;
}

// What a child that ran the call sends back.
struct ChildReport {
  long rc;
  bool injected;
  bool overflow;
  bool fds_same;
  size_t nlive;
  fault::Live live[8];
};

void check_blocks(bool overflow, size_t nlive, const fault::Live* live) {
  EXPECT_FALSE(overflow);
  for (size_t i = 0; i < nlive; ++i) ADD_FAILURE() << "leaked " << describe(live[i]);
}

// Runs the armed call in a child of its own and collects what the child
// saw of its blocks and descriptors.
void measure_in_child(const Attempt& attempt, Outcome& o) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ChildReport r{};
    std::set<int> before = open_fds();
    fault::arm(o.n, o.persistent);
    r.rc = attempt.call();
    r.injected = fault::disarm();
    r.overflow = fault::state.overflow;
    r.nlive = fault::state.nlive;
    for (size_t i = 0; i < r.nlive && i < 8; ++i) r.live[i] = fault::state.live[i];
    r.fds_same = open_fds() == before;
    fflush(nullptr);
    ssize_t sent = write(fds[1], &r, sizeof r);
    _exit(sent == static_cast<ssize_t>(sizeof r) ? 0 : 99);
  }
  close(fds[1]);
  ChildReport r{};
  ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  while (waitpid(pid, &o.status, 0) < 0 && errno == EINTR) {
  }
  o.child = pid;
  o.returned = got == static_cast<ssize_t>(sizeof r);
  if (!o.returned) {
    // The call ended the child; it only counts as injected if it got that far.
    o.injected = o.n > 0;
    return;
  }
  o.rc = r.rc;
  o.injected = r.injected;
  check_blocks(r.overflow, r.nlive < 8 ? r.nlive : 8, r.live);
  EXPECT_TRUE(r.fds_same) << "the child's descriptors differ after the call";
}

// Blocks that glibc kept on its own failure paths, over all of a row's runs.
long platform_kept = 0;

// Runs the row once with allocation `n` failing (0: none fails), and with
// every later one too when `persistent`; true when the failure was injected.
bool run_once(const Row& row, const std::shared_ptr<void>& shared, long n, bool persistent) {
  SCOPED_TRACE(std::string(row.name) + " with allocation " + std::to_string(n) + (persistent ? " and later" : "") +
               " failing");
  std::set<int> fds = open_fds();
  Outcome o{n, persistent, 0, false, {}, {}};
  {
    Attempt attempt = row.prepare(shared);
    o.err = capture_fd(2, [&] {
      o.out = capture_fd(1, [&] {
        if (attempt.in_child) return measure_in_child(attempt, o);
        fault::arm(n, persistent);
        o.rc = attempt.call();
        o.injected = fault::disarm();
        platform_kept += fault::state.disowned;
      });
    });
    if (!attempt.in_child) check_blocks(fault::state.overflow, 0, nullptr);
    if (o.injected)
      attempt.failed(o);
    else
      attempt.succeeded(o);
  }
  // Blocks the call handed out and the attempt's clean-up did not release.
  if (o.child < 0) check_blocks(fault::state.overflow, fault::state.nlive, fault::state.live);
  EXPECT_EQ(open_fds(), fds) << "descriptors differ after the call";
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left";
  return o.injected;
}

// The failure points of the row in one mode: n = 1, 2, ... until a run
// gets every allocation it asks for.
long count_points(const Row& row, const std::shared_ptr<void>& shared, bool persistent) {
  long points = 0;
  for (long n = 1;; ++n) {
    bool injected = run_once(row, shared, n, persistent);
    if (::testing::Test::HasFailure() || !injected) return points;
    ++points;
    if (n >= 100000) {
      ADD_FAILURE() << "the call never gets to the end";
      return points;
    }
  }
}

class AllocFail : public torm_test::TormTest, public ::testing::WithParamInterface<Row> {};

TEST_P(AllocFail, EveryFailurePoint) {
  if (!TORM_ALLOCFAIL_INTERPOSED) GTEST_SKIP() << "AddressSanitizer owns malloc; the interposer is left out";
  const Row& row = GetParam();
  std::shared_ptr<void> shared = row.shared ? row.shared() : nullptr;
  platform_kept = 0;
  // A first run without a failure proves the call works and fills the
  // caches glibc fills once (stdio buffers and the like).
  ASSERT_FALSE(run_once(row, shared, 0, false));
  long single = count_points(row, shared, false);
  long persistent = HasFailure() ? 0 : count_points(row, shared, true);
  EXPECT_GE(single, row.min_points) << "the interposer does not see the call's allocations";
  RecordProperty("failure_points", static_cast<int>(single));
  RecordProperty("failure_points_persistent", static_cast<int>(persistent));
  RecordProperty("blocks_glibc_kept", static_cast<int>(platform_kept));
  printf("%s: %ld failure points, %ld with every later allocation failing too", row.name, single, persistent);
  if (platform_kept) printf("; glibc itself kept %ld blocks on its failure paths", platform_kept);
  printf("\n");
}

// ---- helpers for the rows ----

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string working_dir() {
  char buf[4097] = {};
  return getcwd(buf, 4096) ? buf : "";
}

// A row whose call returns a new heap text, or null when it cannot.
Row text_row(const char* name, std::function<char*()> fn, std::string expected) {
  return {name, 1, [fn, expected](const std::shared_ptr<void>&) {
            auto text = std::make_shared<char*>(nullptr);
            std::shared_ptr<void> release(nullptr, [text](void*) { free(*text); });
            return Attempt{
                [fn, text] {
                  *text = fn();
                  return 0L;
                },
                [text, release](const Outcome&) { EXPECT_EQ(*text, nullptr); },
                [text, expected](const Outcome&) {
                  ASSERT_NE(*text, nullptr);
                  EXPECT_EQ(std::string(*text), expected);
                },
            };
          }};
}

// A directory of five files for the walks: with "." and ".." seven entries.
struct WalkDir {
  TempDir dir;
  WalkDir() {
    for (const char* name : {"e", "a", "d", "b", "c"}) write_text(dir / name, name);
  }
};

constexpr int kWalkEntries = 7;

int count_path(const char*, void* cls) {
  ++*static_cast<int*>(cls);
  return 0;
}

int count_entry(int, struct dirent*, void* cls) {
  ++*static_cast<int*>(cls);
  return 0;
}

// ---- log file and PID file ----

Row pidfile_row() {
  // The stream on the file.
  return {"torm_pidfile_write", 1, [](const std::shared_ptr<void>&) {
            auto dir = std::make_shared<TempDir>();
            std::string path = *dir / "tormd.pid";
            return Attempt{
                [dir, path] { return static_cast<long>(torm_pidfile_write(path.c_str())); },
                [dir, path](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_TRUE(contains(o.err, "fopen('" + path + "') rc = -12\n")) << o.err;
                  // The file the call created is not left behind empty.
                  EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
                },
                [dir, path](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(torm_test::read_text(path), std::to_string(getpid()) + "\n" + std::string(1, '\0'));
                },
            };
          }};
}

// It moves descriptors 1 and 2, so it runs in a child.
Row log_redirect_row() {
  return {"torm_log_redirect", 1, [](const std::shared_ptr<void>&) {
            auto dir = std::make_shared<TempDir>();
            std::string path = *dir / "tormd.log";
            Attempt a{
                [path] {
                  int rc = torm_log_redirect(path.c_str());
                  fprintf(stderr, "after the redirection\n");
                  return static_cast<long>(rc);
                },
                [dir, path](const Outcome& o) {
                  ASSERT_TRUE(o.returned) << o.status;
                  EXPECT_EQ(o.rc, -ENOMEM);
                  // Standard error stayed where it was.
                  EXPECT_TRUE(contains(o.err, "fopen('" + path + "') rc = -12\n")) << o.err;
                  EXPECT_TRUE(contains(o.err, "after the redirection\n")) << o.err;
                },
                [dir, path](const Outcome& o) {
                  ASSERT_TRUE(o.returned) << o.status;
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(torm_test::read_text(path), "after the redirection\n");
                },
            };
            a.in_child = true;
            return a;
          }};
}

// ---- directory chains ----

Row mkdirs_row() {
  return {"torm_mkdirs", 1, [](const std::shared_ptr<void>&) {
            auto dir = std::make_shared<TempDir>();
            std::string path = *dir / "x/y/z";
            return Attempt{
                [dir, path] { return static_cast<long>(torm_mkdirs(path.c_str(), 0, 0755)); },
                [dir](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_FALSE(is_dir(*dir / "x")) << "nothing is created without the buffer";
                },
                [dir, path](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_TRUE(is_dir(path));
                },
            };
          }};
}

// The chain a/b/c below a directory that holds another entry: the removal
// ends there with -ENOTEMPTY. One copy, then one parent name per level.
Row rmdirs_row() {
  return {"torm_rmdirs", 4, [](const std::shared_ptr<void>&) {
            auto dir = std::make_shared<TempDir>();
            mkdir((*dir / "a").c_str(), 0755);
            mkdir((*dir / "a/b").c_str(), 0755);
            mkdir((*dir / "a/b/c").c_str(), 0755);
            write_text(*dir / "keep", "");
            const std::vector<std::string> chain = {*dir / "a/b/c", *dir / "a/b", *dir / "a"};
            return Attempt{
                [dir, chain] { return static_cast<long>(torm_rmdirs(chain[0].c_str())); },
                [dir, chain](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  // Allocation n precedes the n-th removal: n - 1 levels are gone.
                  for (size_t i = 0; i < chain.size(); ++i)
                    EXPECT_EQ(is_dir(chain[i]), static_cast<long>(i) >= o.n - 1) << chain[i];
                },
                [dir, chain](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOTEMPTY);
                  EXPECT_FALSE(is_dir(chain[2]));
                  EXPECT_TRUE(is_dir(dir->path()));
                },
            };
          }};
}

// ---- directory walks ----

Row scandirat_row() {
  // The stream, three growths of the array (2, 4, 8) and seven entries.
  return {"torm_portable_scandirat", 11, [](const std::shared_ptr<void>&) {
            struct State {
              WalkDir walk;
              struct dirent** list = reinterpret_cast<struct dirent**>(&list);  // a sentinel
              int count = 0;
              ~State() {
                if (list == reinterpret_cast<struct dirent**>(&list)) return;
                for (int i = 0; i < count; ++i) free(list[i]);
                free(list);
              }
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] {
                  int rc = torm_portable_scandirat(AT_FDCWD, s->walk.dir.path().c_str(), &s->list, nullptr, alphasort);
                  s->count = rc > 0 ? rc : 0;
                  return static_cast<long>(rc);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_EQ(s->list, reinterpret_cast<struct dirent**>(&s->list)) << "the list is written on success only";
                  EXPECT_EQ(o.err, "") << "the scan logs nothing";
                },
                [s](const Outcome& o) {
                  ASSERT_EQ(o.rc, kWalkEntries);
                  std::string names;
                  for (int i = 0; i < s->count; ++i) names += std::string(s->list[i]->d_name) + " ";
                  EXPECT_EQ(names, ". .. a b c d e ");
                  EXPECT_EQ(s->list[s->count], nullptr);
                },
            };
          }};
}

Row load_all_row() {
  // scandir's stream, array and seven entries; then seven full paths.
  return {"torm_load_all", 10, [](const std::shared_ptr<void>&) {
            struct State {
              WalkDir walk;
              int calls = 0;
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] { return static_cast<long>(torm_load_all(s->walk.dir.path().c_str(), count_path, &s->calls)); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  std::string scan_line = "scandir('" + s->walk.dir.path() + "') rc = -12\n";
                  if (contains(o.err, scan_line)) {
                    EXPECT_EQ(s->calls, 0);
                  } else {
                    EXPECT_EQ(o.err, "") << "a full path that cannot be built is not logged";
                    EXPECT_LT(s->calls, kWalkEntries);
                  }
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(s->calls, kWalkEntries);
                },
            };
          }};
}

Row load_all_at_row() {
  return {"torm_load_all_at", 11, [](const std::shared_ptr<void>&) {
            struct State {
              WalkDir walk;
              int fd = open(walk.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
              int calls = 0;
              ~State() { close(fd); }
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] { return static_cast<long>(torm_load_all_at(s->fd, count_entry, &s->calls)); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_TRUE(contains(o.err, "scandirat(" + std::to_string(s->fd) + ") rc = -12\n")) << o.err;
                  EXPECT_EQ(s->calls, 0);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(s->calls, kWalkEntries);
                },
            };
          }};
}

// ---- conversions ----

Row make_env_str_row() {
  return {"torm_make_env_str", 1, [](const std::shared_ptr<void>&) {
            struct State {
              char sentinel = 0;
              char* ret = &sentinel;
              ~State() {
                if (ret != &sentinel) free(ret);
              }
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] { return static_cast<long>(torm_make_env_str("KEY", "value", &s->ret)); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_EQ(s->ret, &s->sentinel) << "the result pointer is left alone";
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_STREQ(s->ret, "KEY=value");
                },
            };
          }};
}

// ---- parameter tree ----

// Key=value pairs in key order, read with an inorder walk.
std::string tree_text(torm_params* root) {
  std::string text;
  sglib_torm_params_iterator it;
  for (torm_params* p = sglib_torm_params_it_init_inorder(&it, root); p; p = sglib_torm_params_it_next(&it))
    text += std::string(p->key) + "=" + p->value + " ";
  return text;
}

Row params_add_row() {
  // The node, the key's copy and the value's copy.
  return {"torm_params_add", 3, [](const std::shared_ptr<void>&) {
            struct State {
              torm_params* root = nullptr;
              torm_params* root_before = nullptr;
              ~State() { torm_params_free(root); }
            };
            auto s = std::make_shared<State>();
            for (const char* key : {"b", "d", "f", "h"}) torm_params_add(&s->root, key, key);
            s->root_before = s->root;
            return Attempt{
                [s] { return static_cast<long>(torm_params_add(&s->root, "c", "3")); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_EQ(s->root, s->root_before);
                  EXPECT_EQ(tree_text(s->root), "b=b d=d f=f h=h ") << "the tree is unchanged";
                  sglib___torm_params_consistency_check(s->root);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(tree_text(s->root), "b=b c=3 d=d f=f h=h ");
                  sglib___torm_params_consistency_check(s->root);
                },
            };
          }};
}

// ---- INI reader ----

constexpr char kIniText[] =
    "; sample\n"
    "[main]\n"
    "a = 1\n"
    "b: two\n"
    "[other]\n"
    "c = three ; note\n";

// What the handler saw, gathered without allocating: the call runs armed.
struct IniSeen {
  int calls = 0;
  char last[64] = "";
};

int record_entry(void* user, const char* section, const char* name, const char* value) {
  auto* seen = static_cast<IniSeen*>(user);
  ++seen->calls;
  snprintf(seen->last, sizeof seen->last, "%s/%s/%s", section, name, value);
  return 1;
}

void expect_all_entries(const Outcome& o, const IniSeen& seen) {
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(seen.calls, 3);
  EXPECT_STREQ(seen.last, "other/c/three");
}

Row ini_parse_row() {
  // The stream's record and its buffer; without the buffer the stream
  // reads unbuffered and the reading still succeeds.
  return {"ini_parse", 2, [](const std::shared_ptr<void>&) {
            struct State {
              TempDir dir;
              std::string path = dir / "x.ini";
              IniSeen seen;
              int error = 0;
            };
            auto s = std::make_shared<State>();
            write_text(s->path, kIniText);
            return Attempt{
                [s] {
                  int rc = ini_parse(s->path.c_str(), record_entry, &s->seen);
                  s->error = errno;
                  return static_cast<long>(rc);
                },
                [s](const Outcome& o) {
                  if (o.rc == 0) return expect_all_entries(o, s->seen);
                  EXPECT_EQ(o.rc, -1);
                  EXPECT_EQ(s->error, ENOMEM) << "errno tells why the file did not open";
                  EXPECT_EQ(s->seen.calls, 0);
                },
                [s](const Outcome& o) { expect_all_entries(o, s->seen); },
            };
          }};
}

Row ini_parse_file_row() {
  return {"ini_parse_file", 1, [](const std::shared_ptr<void>&) {
            struct State {
              TempDir dir;
              FILE* file = nullptr;
              IniSeen seen;
              ~State() {
                if (file) fclose(file);
              }
            };
            auto s = std::make_shared<State>();
            write_text(s->dir / "x.ini", kIniText);
            s->file = fopen((s->dir / "x.ini").c_str(), "re");
            return Attempt{
                [s] { return static_cast<long>(ini_parse_file(s->file, record_entry, &s->seen)); },
                [s](const Outcome& o) { expect_all_entries(o, s->seen); },
                [s](const Outcome& o) { expect_all_entries(o, s->seen); },
            };
          }};
}

// ---- configuration ----

constexpr char kConfigText[] =
    "; the daemon's settings\n"              // 1
    "[torm-config]\n"                        // 2
    "acls = acls.d\n"                        // 3
    "actions = /etc/torm/actions\n"          // 4
    "helpers = lib/helpers\n"                // 5
    "pidfile = /run/from-file.pid\n"         // 6
    "logfile = torm.log\n"                   // 7
    "mountpoint = /mnt/torm\n"               // 8
    "preseed = preseed.d\n"                  // 9
    "loglevel = info\n"                      // 10
    "[torm-OS]\n"                            // 11
    "distro = debian\n"                      // 12
    "release = 12\n"                         // 13
    "[elsewhere]\n"                          // 14
    "name = x\n";                            // 15

constexpr char kCommandLinePidfile[] = "/run/command-line.pid";
constexpr char kOldNonce[] = "old nonce";

// The record's text fields, in the order of the record.
constexpr char* torm_config::*kTextFields[] = {
    &torm_config::config_path,  &torm_config::preseed_path, &torm_config::acls_dir,
    &torm_config::acts_dir,     &torm_config::helpers_dir,  &torm_config::pidfile_path,
    &torm_config::logfile_path, &torm_config::mountpoint,
};

// A record as the command line leaves it: a PID file set, an old nonce.
struct LoadState {
  TempDir dir;
  std::string path = dir / "torm.ini";
  torm_config conf;
  char* pidfile = nullptr;
  LoadState() {
    write_text(path, kConfigText);
    torm_config_init(&conf);
    conf.pidfile_path = pidfile = strdup(kCommandLinePidfile);
    strcpy(conf.instance_str, kOldNonce);
  }
  ~LoadState() { torm_config_free(&conf); }
};

void expect_released(const torm_config& conf) {
  for (auto field : kTextFields) EXPECT_EQ(conf.*field, nullptr);
  EXPECT_EQ(conf.os_config, nullptr);
  EXPECT_STREQ(conf.instance_str, kOldNonce) << "no nonce without a whole load";
}

void expect_unchanged(const LoadState& s) {
  for (auto field : kTextFields) {
    if (field == &torm_config::pidfile_path) continue;
    EXPECT_EQ(s.conf.*field, nullptr);
  }
  EXPECT_EQ(s.conf.pidfile_path, s.pidfile);
  EXPECT_STREQ(s.conf.pidfile_path, kCommandLinePidfile);
  EXPECT_EQ(s.conf.os_config, nullptr);
  EXPECT_EQ(s.conf.debug_level, 0);
  EXPECT_STREQ(s.conf.instance_str, kOldNonce);
}

// After a whole load. A text copy that could not be made leaves its field
// null and the entry stands, so at most one field may be missing.
void expect_loaded(const torm_config& conf, bool nonce_drawn, int may_miss) {
  std::string cwd = working_dir();
  const std::pair<char* torm_config::*, std::string> expected[] = {
      {&torm_config::acls_dir, cwd + "/acls.d"},        {&torm_config::acts_dir, "/etc/torm/actions"},
      {&torm_config::helpers_dir, cwd + "/lib/helpers"}, {&torm_config::pidfile_path, kCommandLinePidfile},
      {&torm_config::logfile_path, cwd + "/torm.log"},   {&torm_config::mountpoint, "/mnt/torm"},
      {&torm_config::preseed_path, cwd + "/preseed.d"},
  };
  int missing = 0;
  for (const auto& [field, text] : expected) {
    if (!(conf.*field)) {
      ++missing;
      continue;
    }
    EXPECT_EQ(std::string(conf.*field), text);
  }
  EXPECT_LE(missing, may_miss);
  EXPECT_EQ(conf.config_path, nullptr);
  EXPECT_EQ(tree_text(conf.os_config), "distro=debian release=12 ");
  EXPECT_EQ(conf.debug_level, 1);
  EXPECT_EQ(conf.error_level, 2);
  if (nonce_drawn) {
    EXPECT_EQ(strlen(conf.instance_str), 64u);
    EXPECT_EQ(strspn(conf.instance_str, "0123456789ABCDEF"), 64u);
  } else {
    EXPECT_STREQ(conf.instance_str, kOldNonce);
  }
}

// The documented failures of a load from an open stream: a rejected
// torm-OS entry (its line number), or the paths that could not be
// completed (-ENOMEM); the record's owned fields are released in both.
void expect_failed_load_file(const Outcome& o, const torm_config& conf, bool nonce_drawn_on_success) {
  if (o.rc == 0) return expect_loaded(conf, nonce_drawn_on_success, o.persistent ? 7 : 1);
  if (o.rc > 0) {
    EXPECT_TRUE(o.rc == 12 || o.rc == 13) << "line " << o.rc << " holds no torm-OS entry";
    EXPECT_TRUE(contains(o.err, "ini_parse_file(config) rc = " + std::to_string(o.rc) + "\n")) << o.err;
  } else {
    EXPECT_EQ(o.rc, -ENOMEM);
    EXPECT_TRUE(contains(o.err, "torm_config_fullpaths: Cannot allocate memory\n")) << o.err;
  }
  expect_released(conf);
}

Row config_load_row() {
  return {"torm_config_load", 12, [](const std::shared_ptr<void>&) {
            auto s = std::make_shared<LoadState>();
            return Attempt{
                [s] { return static_cast<long>(torm_config_load(s->path.c_str(), &s->conf)); },
                [s](const Outcome& o) {
                  // The file that cannot be opened leaves the record as it was.
                  if (o.rc == -ENOMEM && !contains(o.err, "torm_config_fullpaths")) {
                    EXPECT_EQ(o.err, "") << "a failed open is not logged";
                    return expect_unchanged(*s);
                  }
                  expect_failed_load_file(o, s->conf, true);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  expect_loaded(s->conf, true, 0);
                },
            };
          }};
}

Row config_load_file_row() {
  return {"torm_config_load_file", 11, [](const std::shared_ptr<void>&) {
            struct State : LoadState {
              FILE* file = fopen(path.c_str(), "re");
              ~State() { fclose(file); }
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] { return static_cast<long>(torm_config_load_file(s->file, &s->conf)); },
                [s](const Outcome& o) { expect_failed_load_file(o, s->conf, false); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  expect_loaded(s->conf, false, 0);
                },
            };
          }};
}

// Relative paths are completed in the record's order; the field whose
// joined path cannot be built and those after it stay as they were.
Row config_fullpaths_row() {
  return {"torm_config_fullpaths", 5, [](const std::shared_ptr<void>&) {
            struct State {
              torm_config conf;
              std::vector<std::pair<char* torm_config::*, std::string>> fields = {
                  {&torm_config::config_path, "torm.ini"}, {&torm_config::acls_dir, "acls"},
                  {&torm_config::acts_dir, "/abs/actions"}, {&torm_config::helpers_dir, "lib/helpers"},
                  {&torm_config::pidfile_path, "run/t.pid"}, {&torm_config::logfile_path, "syslog"},
              };
              State() {
                torm_config_init(&conf);
                for (const auto& [field, text] : fields) conf.*field = strdup(text.c_str());
              }
              ~State() { torm_config_free(&conf); }
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] { return static_cast<long>(torm_config_fullpaths(&s->conf)); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  // The n-th relative field is the one that failed.
                  std::string cwd = working_dir();
                  long relative = 0;
                  for (const auto& [field, text] : s->fields) {
                    if (text[0] == '/') {
                      EXPECT_EQ(std::string(s->conf.*field), text);
                      continue;
                    }
                    ++relative;
                    EXPECT_EQ(std::string(s->conf.*field), relative < o.n ? cwd + "/" + text : text);
                  }
                  EXPECT_EQ(s->conf.preseed_path, nullptr);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  std::string cwd = working_dir();
                  for (const auto& [field, text] : s->fields)
                    EXPECT_EQ(std::string(s->conf.*field), text[0] == '/' ? text : cwd + "/" + text);
                },
            };
          }};
}

// A command line whose copies (-c, -l, -p) and mount point allocate.
struct ArgsState {
  TempDir dir;
  std::string mount = dir.path();
  std::vector<std::string> words;
  std::vector<char*> argv;
  char* fuse_argv[16] = {};
  int fuse_argc = -1;
  torm_config conf;
  explicit ArgsState(std::vector<std::string> w) : words(std::move(w)) {
    words.push_back(mount);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    torm_config_init(&conf);
    optind = 0;  // a fresh parse
  }
  ~ArgsState() { torm_config_free(&conf); }
  int argc() const { return static_cast<int>(argv.size()) - 1; }
  std::string canonical() const {
    char* real = realpath(mount.c_str(), nullptr);
    std::string text = real ? real : "";
    free(real);
    return text;
  }
};

// The copies of -c, -l and -p: a copy that cannot be made leaves its field
// null unreported; at most one can be missing.
void expect_copies(const torm_config& conf, int may_miss) {
  const std::pair<char* torm_config::*, const char*> copies[] = {
      {&torm_config::config_path, "torm.ini"},
      {&torm_config::logfile_path, "torm.log"},
      {&torm_config::pidfile_path, "/run/t.pid"},
  };
  int missing = 0;
  for (const auto& [field, text] : copies) {
    if (!(conf.*field)) {
      ++missing;
      continue;
    }
    EXPECT_STREQ(conf.*field, text);
  }
  EXPECT_LE(missing, may_miss);
}

Row args_fuse_row() {
  return {"torm_config_load_from_args (FUSE vector)", 4, [](const std::shared_ptr<void>&) {
            auto s = std::make_shared<ArgsState>(std::vector<std::string>{
                "tormd", "-c", "torm.ini", "-l", "torm.log", "-p", "/run/t.pid", "-f", "-o", "allow_other"});
            return Attempt{
                [s] {
                  return static_cast<long>(
                      torm_config_load_from_args(&s->conf, s->argc(), s->argv.data(), &s->fuse_argc, s->fuse_argv));
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(s->fuse_argc, 5);
                  EXPECT_TRUE(s->conf.foreground);
                  if (o.rc == 0) {
                    EXPECT_EQ(std::string(s->conf.mountpoint), s->canonical());
                    return expect_copies(s->conf, o.persistent ? 3 : 1);
                  }
                  // The mount point could not be resolved.
                  EXPECT_EQ(o.rc, -EINVAL);
                  EXPECT_EQ(s->conf.mountpoint, nullptr);
                  EXPECT_TRUE(contains(o.out, "No mountpoint, rc = -12\nargv[0]: 'tormd'\n")) << o.out;
                  expect_copies(s->conf, o.persistent ? 3 : 0);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(std::string(s->conf.mountpoint), s->canonical());
                  expect_copies(s->conf, 0);
                },
            };
          }};
}

Row args_plain_row() {
  return {"torm_config_load_from_args (no FUSE vector)", 4, [](const std::shared_ptr<void>&) {
            auto s = std::make_shared<ArgsState>(
                std::vector<std::string>{"tormd", "-c", "torm.ini", "-l", "torm.log", "-p", "/run/t.pid"});
            return Attempt{
                [s] {
                  return static_cast<long>(
                      torm_config_load_from_args(&s->conf, s->argc(), s->argv.data(), nullptr, nullptr));
                },
                [s](const Outcome& o) {
                  if (o.rc == 0) {
                    EXPECT_EQ(std::string(s->conf.mountpoint), s->canonical());
                    return expect_copies(s->conf, o.persistent ? 3 : 1);
                  }
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_EQ(s->conf.mountpoint, nullptr);
                  EXPECT_EQ(o.err, "Failed to evaluate '" + s->mount + "': Cannot allocate memory\n");
                  expect_copies(s->conf, o.persistent ? 3 : 0);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(std::string(s->conf.mountpoint), s->canonical());
                  expect_copies(s->conf, 0);
                },
            };
          }};
}

// ---- pattern lists ----

constexpr char kDiskPattern[] = "^/dev/(sd|hd)[a-z]+$";

// A list of two patterns; the one appended third matches disks.
struct PatternList {
  char** strings = nullptr;
  regex_t* regexes = nullptr;
  size_t len = 0;
  PatternList() {
    torm_match_regex_append(&strings, &regexes, &len, "^/dev/null$");
    torm_match_regex_append(&strings, &regexes, &len, "tty[0-9]+");
  }
  ~PatternList() { torm_match_regexes_free(strings, regexes, len); }
};

// The list still holds its two patterns, both still usable.
void expect_two_patterns(const PatternList& l) {
  ASSERT_EQ(l.len, 2u);
  EXPECT_STREQ(l.strings[0], "^/dev/null$");
  EXPECT_STREQ(l.strings[1], "tty[0-9]+");
  EXPECT_EQ(l.strings[2], nullptr);
  EXPECT_EQ(torm_match_first_regex("/dev/tty7", l.regexes, l.len), 1);
  EXPECT_EQ(torm_match_first_regex("/dev/sda", l.regexes, l.len), 2);
}

// Some of the compiler's allocations are optional (it does without them):
// a compilation that still succeeds must give a working pattern.
Row regex_init_row() {
  return {"torm_match_regex_init", 1, [](const std::shared_ptr<void>&) {
            struct State {
              regex_t re;
              bool compiled = false;
              ~State() {
                if (compiled) regfree(&re);
              }
            };
            auto s = std::make_shared<State>();
            auto compiled = [s](const Outcome& o) {
              EXPECT_EQ(o.rc, 0);
              EXPECT_EQ(torm_match_regex("/dev/sdb", &s->re), 1);
              EXPECT_EQ(torm_match_regex("/dev/sdb1", &s->re), 0);
            };
            return Attempt{
                [s] {
                  int rc = torm_match_regex_init(&s->re, kDiskPattern);
                  s->compiled = rc == 0;
                  return static_cast<long>(rc);
                },
                [compiled](const Outcome& o) {
                  if (o.rc == 0) return compiled(o);
                  // A compilation that fails, whatever the reason, is -EINVAL.
                  EXPECT_EQ(o.rc, -EINVAL);
                },
                compiled,
            };
          }};
}

Row regex_append_row() {
  // The compiler's own blocks, the two arrays and the copy.
  return {"torm_match_regex_append", 4, [](const std::shared_ptr<void>&) {
            auto s = std::make_shared<PatternList>();
            auto appended = [s](const Outcome& o) {
              EXPECT_EQ(o.rc, 0);
              ASSERT_EQ(s->len, 3u);
              EXPECT_STREQ(s->strings[2], kDiskPattern);
              EXPECT_EQ(s->strings[3], nullptr);
              EXPECT_EQ(torm_match_first_regex("/dev/sda", s->regexes, s->len), 2);
              EXPECT_EQ(torm_match_first_regex("/dev/sda1", s->regexes, s->len), 3);
            };
            return Attempt{
                [s] { return static_cast<long>(torm_match_regex_append(&s->strings, &s->regexes, &s->len, kDiskPattern)); },
                [s, appended](const Outcome& o) {
                  if (o.rc == 0) return appended(o);
                  // -EINVAL when the compiler ran out, -ENOMEM for the arrays or the copy.
                  EXPECT_TRUE(o.rc == -EINVAL || o.rc == -ENOMEM) << o.rc;
                  expect_two_patterns(*s);
                },
                appended,
            };
          }};
}

// Matching allocates inside glibc's matcher, whose regexec answers
// REG_NOMATCH for every failure, memory included: the library cannot tell
// that from a path that does not match, and reports no match, silently.
Row regex_match_row(bool first) {
  return {first ? "torm_match_first_regex" : "torm_match_regex", 1, [first](const std::shared_ptr<void>&) {
            auto s = std::make_shared<PatternList>();
            torm_match_regex_append(&s->strings, &s->regexes, &s->len, kDiskPattern);
            return Attempt{
                [s, first] {
                  if (first) return static_cast<long>(torm_match_first_regex("/dev/sdc", s->regexes, s->len));
                  return static_cast<long>(torm_match_regex("/dev/sdc", &s->regexes[2]));
                },
                [s, first](const Outcome& o) {
                  // The first two patterns do not match anyway; a failure in
                  // the third reads as no match at all.
                  if (first)
                    EXPECT_TRUE(o.rc == 2 || o.rc == 3) << o.rc;
                  else
                    EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(o.err, "");
                },
                [s, first](const Outcome& o) { EXPECT_EQ(o.rc, first ? 2 : 1); },
            };
          }};
}

// ---- one-shot commands and the shell pipe ----

constexpr int kUntouched = -12345;

Row subprocess_row() {
  // posix_spawn's file actions and the capture buffer.
  return {"torm_subprocess (capture)", 2, [](const std::shared_ptr<void>&) {
            struct State {
              char* output = nullptr;
              int status = kUntouched;
              ~State() { free(output); }
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] {
                  const char* env[] = {"GREETING=hello", nullptr};
                  return static_cast<long>(
                      torm_subprocess("printf '%s' \"$GREETING\"", env, &s->output, 64, -1, &s->status, true));
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_EQ(s->output, nullptr);
                  EXPECT_EQ(s->status, kUntouched) << "the status is written on success only";
                  // The file actions are the child's set-up: reported like a failed fork.
                  EXPECT_TRUE(o.err.empty() || contains(o.err, "fork() rc = -12\n")) << o.err;
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(s->status, 0);
                  ASSERT_NE(s->output, nullptr);
                  EXPECT_STREQ(s->output, "hello");
                },
            };
          }};
}

Row epopen_row() {
  // posix_spawn's file actions and the stream.
  return {"epopen", 2, [](const std::shared_ptr<void>&) {
            struct State {
              FILE* stream = nullptr;
              pid_t pid = kUntouched;
              int error = 0;
              ~State() {
                if (stream) fclose(stream);
                int status;
                if (pid > 0) waitpid(pid, &status, 0);
              }
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] {
                  s->stream = epopen("echo oops >&2", &s->pid);
                  s->error = errno;
                  return 0L;
                },
                [s](const Outcome&) {
                  EXPECT_EQ(s->stream, nullptr);
                  EXPECT_EQ(s->error, ENOMEM);
                  // Without a stream the shell may still have started: then
                  // *pid names it and the caller reaps it.
                  EXPECT_TRUE(s->pid == -1 || s->pid > 0) << s->pid;
                },
                [s](const Outcome&) {
                  ASSERT_NE(s->stream, nullptr);
                  EXPECT_GT(s->pid, 0);
                  char line[64] = "";
                  EXPECT_NE(fgets(line, sizeof line, s->stream), nullptr);
                  EXPECT_STREQ(line, "oops\n");
                },
            };
          }};
}

// ---- sysfs ----

// devices/p (subsystem pci) / u (subsystem usb) / d, each with a uevent file.
struct SysfsTree {
  TempDir dir;
  std::string device = dir / "devices/p/u/d";
  SysfsTree() {
    for (const char* d : {"devices", "devices/p", "devices/p/u", "devices/p/u/d", "class", "class/pci", "bus",
                          "bus/usb"})
      mkdir((dir / d).c_str(), 0755);
    for (const char* d : {"devices/p", "devices/p/u", "devices/p/u/d"}) write_text(dir / d + "/uevent", "");
    symlink("../../class/pci", (dir / "devices/p/subsystem").c_str());
    symlink("../../../bus/usb", (dir / "devices/p/u/subsystem").c_str());
  }
};

Row sysfs_parent_row() {
  return {"sysfs_get_parent_device", 1, [](const std::shared_ptr<void>&) {
            struct State {
              SysfsTree tree;
              char sentinel = 0;
              char* parent = &sentinel;
              size_t len = 77;
              ~State() {
                if (parent != &sentinel) free(parent);
              }
            };
            auto s = std::make_shared<State>();
            return Attempt{
                [s] { return static_cast<long>(sysfs_get_parent_device(s->tree.device.c_str(), &s->parent, &s->len)); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_EQ(s->parent, &s->sentinel);
                  EXPECT_EQ(s->len, 77u);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(std::string(s->parent), s->tree.dir / "devices/p/u");
                  EXPECT_EQ(s->len, (s->tree.dir / "devices/p/u").size());
                },
            };
          }};
}

Row sysfs_subsystem_row() {
  // One parent lookup per level: u, then p.
  return {"sysfs_get_parent_with_subsystem", 2, [](const std::shared_ptr<void>&) {
            auto s = std::make_shared<SysfsTree>();
            return Attempt{
                [s] { return static_cast<long>(sysfs_get_parent_with_subsystem(s->device.c_str(), "pci")); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0) << "a parent that cannot be found ends the walk with false";
                  EXPECT_EQ(o.err, "");
                },
                [s](const Outcome& o) { EXPECT_EQ(o.rc, 1); },
            };
          }};
}

// ---- login records ----

// A database that cannot be read yields fewer records, never a failure.
Row user_sessions_row() {
  return {"get_user_sessions", 0, [](const std::shared_ptr<void>&) {
            auto expected = std::make_shared<int>(get_user_sessions());
            return Attempt{
                [] { return static_cast<long>(get_user_sessions()); },
                [expected](const Outcome& o) {
                  EXPECT_GE(o.rc, 0);
                  EXPECT_LE(o.rc, *expected);
                },
                [expected](const Outcome& o) { EXPECT_EQ(o.rc, *expected); },
            };
          }};
}

// ---- process discovery ----

// An older instance for the scans: a copy of prog_allocfail_elder under a
// name of this process's own, so that no scan of another test program
// running meanwhile signals it (its SIGTERM would merge with the one under
// test). Started before every scan and not a child of this process (after
// each attempt no child may be left). It reports the sender of every
// SIGTERM, and 0 when asked (after every SIGTERM sent until then), and is
// killed at the end.
struct Elder {
  TempDir dir;
  std::string name = "elder" + std::to_string(getpid());
  pid_t pid = -1;
  int reports = -1;    // its descriptor 1
  int keepalive = -1;  // its descriptor 0
  Elder() {
    std::string path = dir / name;
    torm_test::write_text(path, torm_test::read_text(torm_test::test_program("allocfail_elder")), 0755);
    int in[2], out[2], pid_pipe[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(pid_pipe, O_CLOEXEC)) return;
    fflush(nullptr);
    pid_t middle = fork();
    if (middle == 0) {
      pid_t elder = fork();
      if (elder == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(path.c_str(), name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      ssize_t sent = write(pid_pipe[1], &elder, sizeof elder);
      _exit(sent == static_cast<ssize_t>(sizeof elder) ? 0 : 1);
    }
    close(in[0]);
    close(out[1]);
    close(pid_pipe[1]);
    keepalive = in[1];
    reports = out[0];
    if (read(pid_pipe[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = -1;
    close(pid_pipe[0]);
    int status;
    waitpid(middle, &status, 0);
    char ready;
    if (read(reports, &ready, 1) != 1) pid = -1;
    // Every scan must start strictly later than the elder.
    if (pid > 0) torm_test::wait_past_start_of(pid);
  }
  ~Elder() {
    if (pid > 0) kill(pid, SIGKILL);
    close(keepalive);
    close(reports);
  }
  // Whether `sender` sent a SIGTERM that the elder has taken by now.
  bool signalled_by(pid_t sender) const {
    bool seen = false;
    settle([&](pid_t got) { seen |= got == sender; });
    return seen;
  }
  // Waits until the elder has taken every SIGTERM sent so far, so that none
  // is still pending: a second one sent meanwhile would merge with it, and
  // its sender never show. Hands each sender reported meanwhile to `seen`.
  void settle(const std::function<void(pid_t)>& seen = [](pid_t) {}) const {
    if (pid <= 0 || kill(pid, SIGWINCH) != 0) return;
    pid_t got;
    while (read(reports, &got, sizeof got) == static_cast<ssize_t>(sizeof got) && got != 0) seen(got);
  }
};

// The scans end the process when they cannot start: status 8 without a
// record for the caller, 10 without /proc, each after its log line.
bool ended_as_documented(const Outcome& o) {
  if (WIFEXITED(o.status) && WEXITSTATUS(o.status) == 8)
    return contains(o.err, "nemra(" + std::to_string(o.child) + ") Cannot allocate memory\n");
  if (WIFEXITED(o.status) && WEXITSTATUS(o.status) == 10) return contains(o.err, "opendir() Cannot allocate memory\n");
  return false;
}

Row is_running_row() {
  return {"is_running",
          3,
          [](const std::shared_ptr<void>& shared) {
            auto elder = std::static_pointer_cast<Elder>(shared);
            Attempt a{
                [elder] { return is_running(elder->name.c_str()) ? 1L : 0L; },
                [elder](const Outcome& o) {
                  if (!o.returned) {
                    // The string buffer of the /proc path stops the process
                    // when it cannot grow.
                    bool sbuf_abort = WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT &&
                                      contains(o.err, "sbuf: cannot allocate");
                    EXPECT_TRUE(ended_as_documented(o) || sbuf_abort) << o.status << ": " << o.err;
                    return;
                  }
                  // A process whose path or record cannot be had is passed over.
                  EXPECT_TRUE(o.rc == 0 || o.rc == 1);
                },
                [elder](const Outcome& o) {
                  ASSERT_TRUE(o.returned) << o.status << ": " << o.err;
                  EXPECT_EQ(o.rc, 1);
                },
            };
            a.in_child = true;
            return a;
          },
          [] { return std::static_pointer_cast<void>(std::make_shared<Elder>()); }};
}

Row kill_previous_row() {
  return {"kill_previous_instances",
          3,
          [](const std::shared_ptr<void>& shared) {
            auto elder = std::static_pointer_cast<Elder>(shared);
            elder->settle();
            Attempt a{
                [elder] {
                  kill_previous_instances(elder->name.c_str());
                  return 0L;
                },
                [elder](const Outcome& o) {
                  // A process whose path or record cannot be had is passed
                  // over; only the start of the scan ends the process.
                  EXPECT_TRUE(o.returned || ended_as_documented(o)) << o.status << ": " << o.err;
                },
                [elder](const Outcome& o) {
                  ASSERT_TRUE(o.returned) << o.status << ": " << o.err;
                  EXPECT_TRUE(elder->signalled_by(o.child)) << "the older instance got no SIGTERM";
                },
            };
            a.in_child = true;
            return a;
          },
          [] { return std::static_pointer_cast<void>(std::make_shared<Elder>()); }};
}

// ---- daemonlets ----

// A helpers directory whose runner answers every request with 7.
struct DaemonletState {
  TempDir dir;
  std::string helpers = dir.path();
  std::string mountpoint = "/run/torm", logfile = "/var/log/tormd.log", config = "/etc/torm/tormd.conf";
  torm_config cfg;
  torm_daemonlet d = {-1, -1, 0};
  int error_fd = STDERR_FILENO;
  DaemonletState() {
    symlink(torm_test::test_program("allocfail_runner").c_str(), (dir / "daemonlet").c_str());
    torm_config_init(&cfg);
    cfg.helpers_dir = helpers.data();
    cfg.mountpoint = mountpoint.data();
    cfg.logfile_path = logfile.data();
    cfg.config_path = config.data();
    strcpy(cfg.instance_str, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  }
  int start() { return torm_daemonlet_start(&cfg, &d, "action", "allocfail", false, &error_fd); }
  ~DaemonletState() { torm_daemonlet_stop(&d, "allocfail"); }
};

Row daemonlet_start_row() {
  // The runner's environment block and posix_spawn's file actions.
  return {"torm_daemonlet_start", 2, [](const std::shared_ptr<void>&) {
            auto s = std::make_shared<DaemonletState>();
            return Attempt{
                [s] { return static_cast<long>(s->start()); },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_EQ(s->d.stdin, -1) << "a failed start leaves the record untouched";
                  EXPECT_EQ(s->d.stdout, -1);
                  EXPECT_EQ(s->d.pid, 0);
                  EXPECT_TRUE(o.err.empty() || contains(o.err, "fork() rc = -12\n")) << o.err;
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_GT(s->d.pid, 0);
                  EXPECT_GE(s->d.stdin, 0);
                  EXPECT_GE(s->d.stdout, 0);
                },
            };
          }};
}

// Requests and stops allocate nothing: any failure injected there is a fault.
Row daemonlet_send_row() {
  return {"torm_daemonlet_send_command", 0, [](const std::shared_ptr<void>&) {
            auto s = std::make_shared<DaemonletState>();
            EXPECT_EQ(s->start(), 0);
            auto rc = std::make_shared<int64_t>(-1);
            return Attempt{
                [s, rc] {
                  char a[] = "ACTION=add", b[] = "DEVPATH=/devices/x";
                  char* env[] = {a, b};
                  return static_cast<long>(torm_daemonlet_send_command(env, 2, "allocfail", false, rc.get(), &s->d));
                },
                [](const Outcome&) { ADD_FAILURE() << "a request allocates"; },
                [s, rc](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(*rc, 7);
                },
            };
          }};
}

Row daemonlet_stop_row() {
  return {"torm_daemonlet_stop", 0, [](const std::shared_ptr<void>&) {
            auto s = std::make_shared<DaemonletState>();
            EXPECT_EQ(s->start(), 0);
            return Attempt{
                [s] { return static_cast<long>(torm_daemonlet_stop(&s->d, "allocfail")); },
                [](const Outcome&) { ADD_FAILURE() << "a stop allocates"; },
                [s](const Outcome& o) {
                  // End of input or the SIGINT, whichever the runner meets first.
                  EXPECT_TRUE(o.rc == 0 || (WIFSIGNALED(o.rc) && WTERMSIG(o.rc) == SIGINT)) << o.rc;
                  EXPECT_EQ(s->d.pid, -1);
                  EXPECT_EQ(s->d.stdin, -1);
                  EXPECT_EQ(s->d.stdout, -1);
                },
            };
          }};
}

std::vector<Row> rows() {
  return {
      text_row("torm_fullpath", [] { return torm_fullpath("/etc", "torm", nullptr); }, "/etc/torm"),
      text_row("torm_dirname", [] { return torm_dirname("/a/b/", nullptr); }, "/a"),
      text_row("torm_basename", [] { return torm_basename("/a/b/", nullptr); }, "b/"),
      pidfile_row(),
      log_redirect_row(),
      mkdirs_row(),
      rmdirs_row(),
      scandirat_row(),
      load_all_row(),
      load_all_at_row(),
      make_env_str_row(),
      params_add_row(),
      ini_parse_row(),
      ini_parse_file_row(),
      config_load_row(),
      config_load_file_row(),
      config_fullpaths_row(),
      args_fuse_row(),
      args_plain_row(),
      regex_init_row(),
      regex_append_row(),
      regex_match_row(false),
      regex_match_row(true),
      subprocess_row(),
      epopen_row(),
      sysfs_parent_row(),
      sysfs_subsystem_row(),
      user_sessions_row(),
      is_running_row(),
      kill_previous_row(),
      daemonlet_start_row(),
      daemonlet_send_row(),
      daemonlet_stop_row(),
  };
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) {
    if (isalnum(static_cast<unsigned char>(*p)))
      name += *p;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocFail, ::testing::ValuesIn(rows()), row_name);

// ---- the string buffer ----

// No caller of the string buffer can be told that memory ran out, so it
// stops the process with a message instead of writing through a lost block.
struct SbufCase {
  const char* name;
  void (*grow)(sbuf_t*);
  const char* message;
};

void PrintTo(const SbufCase& c, std::ostream* os) { *os << c.name; }

class SbufOutOfMemory : public torm_test::TormTest, public ::testing::WithParamInterface<SbufCase> {};

TEST_P(SbufOutOfMemory, AbortsWithItsMessage) {
  if (!TORM_ALLOCFAIL_INTERPOSED) GTEST_SKIP() << "AddressSanitizer owns malloc; the interposer is left out";
  const SbufCase& c = GetParam();
  EXPECT_EXIT(
      {
        sbuf_t s;
        sbuf_init(&s);
        sbuf_addstr(&s, "abc");
        fault::arm(1);
        c.grow(&s);
        fault::disarm();
        fprintf(stderr, "survived: %s\n", s.buf);
        exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Grow, SbufOutOfMemory,
    ::testing::Values(
        SbufCase{"init", [](sbuf_t*) { sbuf_t fresh; sbuf_init(&fresh); }, "^sbuf: cannot allocate 1 bytes\n$"},
        SbufCase{"addch", [](sbuf_t* s) { sbuf_addch(s, 'x'); }, "^sbuf: cannot allocate 24 bytes\n$"},
        SbufCase{"addstr", [](sbuf_t* s) { sbuf_addstr(s, "defg"); }, "^sbuf: cannot allocate 8 bytes\n$"},
        SbufCase{"concat", [](sbuf_t* s) { sbuf_concat(s, 2, "de", "fgh"); }, "^sbuf: cannot allocate 6 bytes\n$"}),
    [](const ::testing::TestParamInfo<SbufCase>& info) { return std::string(info.param.name); });

}  // namespace
