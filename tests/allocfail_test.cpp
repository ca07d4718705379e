// Allocation failure: every exported function that allocates runs with its
// first, second, third ... allocation failing, until a run gets every
// allocation it asks for. After each failed run the call must have returned
// what it documents for that failure, left the caller's state as documented,
// and left behind no heap block, descriptor or child.
//
// The program defines malloc, calloc, realloc, free and the copying
// functions itself. The library and glibc reach them through the PLT, so
// these definitions win for the library's own calls and for the
// allocations inside fopen, opendir, scandir, realpath and the rest.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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
#include <libtorm/ini.h>
#include <libtorm/param.h>
#include <libtorm/sbuf.h>
#include <libtorm/util.h>

#include "support/support.h"

// Under AddressSanitizer the sanitizer owns malloc: the wrappers would
// replace its allocator, so they are left out and the tests skip.
#if defined(__SANITIZE_ADDRESS__)
#define TORM_ALLOCFAIL_INTERPOSED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORM_ALLOCFAIL_INTERPOSED 0
#endif
#endif
#ifndef TORM_ALLOCFAIL_INTERPOSED
#define TORM_ALLOCFAIL_INTERPOSED 1
#endif

// ---- the interposer ----

namespace fault {

// A heap block handed out while armed and not yet released.
struct Live {
  void* block;
  size_t size;
  void* caller;
};

constexpr size_t kMaxLive = 8192;

// Plain zero-initialised data: the first malloc runs before any constructor.
struct State {
  bool armed;
  long calls;     // allocation calls while armed
  long fail_at;   // the call that fails; 0 fails none
  bool injected;  // that call happened
  bool overflow;  // more live blocks than the table holds
  size_t nlive;
  Live live[kMaxLive];
};
State state;

// Counts one allocation call; true when it is the one that must fail.
bool fail_now() {
  if (!state.armed) return false;
  if (++state.calls != state.fail_at) return false;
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
  state.live[state.nlive++] = {block, size, caller};
}

void untrack(void* block) {
  if (state.nlive == 0) return;
  if (Live* l = find(block)) *l = state.live[--state.nlive];
}

// Arms the counter for one measured call; `fail_at` 0 only counts.
void arm(long fail_at) {
  state.calls = 0;
  state.fail_at = fail_at;
  state.injected = false;
  state.overflow = false;
  state.nlive = 0;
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

#endif  // TORM_ALLOCFAIL_INTERPOSED

// ---- the driver ----

namespace {

using torm_test::capture_fd;
using torm_test::open_fds;
using torm_test::TempDir;
using torm_test::write_text;

// What one run of the measured call left.
struct Outcome {
  long n;         // the allocation that was made to fail; 0 for none
  long rc;        // the call's result
  bool injected;  // whether the failure happened (else the call needed fewer)
  std::string out, err;
};

// One prepared run: the call (armed) and the checks of the state it leaves.
// The state lives in what the functions capture; when the attempt goes, its
// destructor releases whatever the call handed to the caller.
struct Attempt {
  std::function<long()> call;
  std::function<void(const Outcome&)> failed;     // after an injected failure
  std::function<void(const Outcome&)> succeeded;  // after a run that got every allocation
};

struct Row {
  const char* name;
  long min_points;  // failure points the call must at least offer
  std::function<Attempt()> prepare;
};

std::string describe(const fault::Live& l) {
  Dl_info info{};
  char text[512];
  if (dladdr(l.caller, &info) && info.dli_fname) {
    snprintf(text, sizeof text, "%zu bytes from %s+%#lx (%s)", l.size, info.dli_sname ? info.dli_sname : "?",
             static_cast<unsigned long>(static_cast<char*>(l.caller) - static_cast<char*>(info.dli_fbase)),
             info.dli_fname);
  } else {
    snprintf(text, sizeof text, "%zu bytes from %p", l.size, l.caller);
  }
  return text;
}

// Runs the row once with allocation `n` failing (0: none fails); true when
// the failure was injected.
bool run_once(const Row& row, long n) {
  SCOPED_TRACE(std::string(row.name) + " with allocation " + std::to_string(n) + " failing");
  std::set<int> fds = open_fds();
  Outcome o{n, 0, false, {}, {}};
  {
    Attempt attempt = row.prepare();
    o.err = capture_fd(2, [&] {
      o.out = capture_fd(1, [&] {
        fault::arm(n);
        o.rc = attempt.call();
        o.injected = fault::disarm();
      });
    });
    if (o.injected)
      attempt.failed(o);
    else
      attempt.succeeded(o);
  }
  EXPECT_FALSE(fault::state.overflow);
  for (size_t i = 0; i < fault::state.nlive; ++i) ADD_FAILURE() << "leaked " << describe(fault::state.live[i]);
  EXPECT_EQ(open_fds(), fds) << "descriptors differ after the call";
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child is left";
  return o.injected;
}

class AllocFail : public torm_test::TormTest, public ::testing::WithParamInterface<Row> {};

TEST_P(AllocFail, EveryFailurePoint) {
  if (!TORM_ALLOCFAIL_INTERPOSED) GTEST_SKIP() << "AddressSanitizer owns malloc; the interposer is left out";
  const Row& row = GetParam();
  // A first run without a failure proves the call works and fills the
  // caches glibc fills once (stdio buffers and the like).
  ASSERT_FALSE(run_once(row, 0));
  long points = 0;
  for (long n = 1;; ++n) {
    bool injected = run_once(row, n);
    if (HasFailure()) break;
    if (!injected) break;
    ++points;
    ASSERT_LT(n, 100000) << "the call never gets to the end";
  }
  EXPECT_GE(points, row.min_points) << "the interposer does not see the call's allocations";
  RecordProperty("failure_points", static_cast<int>(points));
  printf("%s: %ld failure points\n", row.name, points);
}

// ---- helpers for the rows ----

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string working_dir() {
  char buf[4097] = {};
  return getcwd(buf, 4096) ? buf : "";
}

// A row whose call returns a new heap text, or null when it cannot.
Row text_row(const char* name, std::function<char*()> fn, std::string expected) {
  return {name, 1, [fn, expected] {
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

// ---- directory chains ----

Row mkdirs_row() {
  return {"torm_mkdirs", 1, [] {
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
  return {"torm_rmdirs", 4, [] {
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
  return {"torm_portable_scandirat", 11, [] {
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
  return {"torm_load_all", 10, [] {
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
  return {"torm_load_all_at", 11, [] {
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
  return {"torm_make_env_str", 1, [] {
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
  return {"torm_params_add", 3, [] {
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
  return {"ini_parse", 2, [] {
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
  return {"ini_parse_file", 1, [] {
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
    if (field != &torm_config::pidfile_path) EXPECT_EQ(s.conf.*field, nullptr);
  }
  EXPECT_EQ(s.conf.pidfile_path, s.pidfile);
  EXPECT_STREQ(s.conf.pidfile_path, kCommandLinePidfile);
  EXPECT_EQ(s.conf.os_config, nullptr);
  EXPECT_EQ(s.conf.debug_level, 0);
  EXPECT_STREQ(s.conf.instance_str, kOldNonce);
}

// After a whole load. A text copy that could not be made leaves its field
// null and the entry stands, so at most one field may be missing.
void expect_loaded(const torm_config& conf, bool nonce_drawn, bool one_copy_may_fail) {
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
  EXPECT_LE(missing, one_copy_may_fail ? 1 : 0);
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
  if (o.rc == 0) return expect_loaded(conf, nonce_drawn_on_success, true);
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
  return {"torm_config_load", 12, [] {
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
                  expect_loaded(s->conf, true, false);
                },
            };
          }};
}

Row config_load_file_row() {
  return {"torm_config_load_file", 11, [] {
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
                  expect_loaded(s->conf, false, false);
                },
            };
          }};
}

// Relative paths are completed in the record's order; the field whose
// joined path cannot be built and those after it stay as they were.
Row config_fullpaths_row() {
  return {"torm_config_fullpaths", 5, [] {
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
void expect_copies(const torm_config& conf, bool one_may_fail) {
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
  EXPECT_LE(missing, one_may_fail ? 1 : 0);
}

Row args_fuse_row() {
  return {"torm_config_load_from_args (FUSE vector)", 4, [] {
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
                    return expect_copies(s->conf, true);
                  }
                  // The mount point could not be resolved.
                  EXPECT_EQ(o.rc, -EINVAL);
                  EXPECT_EQ(s->conf.mountpoint, nullptr);
                  EXPECT_TRUE(contains(o.out, "No mountpoint, rc = -12\nargv[0]: 'tormd'\n")) << o.out;
                  expect_copies(s->conf, false);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(std::string(s->conf.mountpoint), s->canonical());
                  expect_copies(s->conf, false);
                },
            };
          }};
}

Row args_plain_row() {
  return {"torm_config_load_from_args (no FUSE vector)", 4, [] {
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
                    return expect_copies(s->conf, true);
                  }
                  EXPECT_EQ(o.rc, -ENOMEM);
                  EXPECT_EQ(s->conf.mountpoint, nullptr);
                  EXPECT_EQ(o.err, "Failed to evaluate '" + s->mount + "': Cannot allocate memory\n");
                  expect_copies(s->conf, false);
                },
                [s](const Outcome& o) {
                  EXPECT_EQ(o.rc, 0);
                  EXPECT_EQ(std::string(s->conf.mountpoint), s->canonical());
                  expect_copies(s->conf, false);
                },
            };
          }};
}

std::vector<Row> rows() {
  return {
      text_row("torm_fullpath", [] { return torm_fullpath("/etc", "torm", nullptr); }, "/etc/torm"),
      text_row("torm_dirname", [] { return torm_dirname("/a/b/", nullptr); }, "/a"),
      text_row("torm_basename", [] { return torm_basename("/a/b/", nullptr); }, "b/"),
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
