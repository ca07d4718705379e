// SPDX-License-Identifier: MIT
// Tests of the match area through its C interface.
#include <libtorm/match.h>

#include "support/support.h"

// ===== Pattern lists =====

#include <dlfcn.h>
#include <string.h>

#include <string>
#include <vector>

// The matcher reports an error only when it runs out of memory, which no
// test can bring about reliably: this program's own regexec, which the
// library calls in place of the C library's, fails on demand and otherwise
// hands over to the real one.
namespace {
int regexec_calls;
int regexec_fails_on_call;  // 0: never
}  // namespace

extern "C" int regexec(const regex_t* preg, const char* string, size_t nmatch,
                       regmatch_t pmatch[], int eflags) {
  using Regexec = int (*)(const regex_t*, const char*, size_t, regmatch_t*, int);
  static Regexec real = reinterpret_cast<Regexec>(dlsym(RTLD_NEXT, "regexec"));
  if (++regexec_calls == regexec_fails_on_call) return REG_ESPACE;
  return real(preg, string, nmatch, pmatch, eflags);
}

#if TORM_TEST_ASAN
// An impossible allocation fails as it does without the sanitizer, rather
// than ending the program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// A pattern list as its callers keep it.
struct List {
  char** strings = nullptr;
  regex_t* regexes = nullptr;
  size_t len = 0;

  List() = default;
  explicit List(const std::vector<const char*>& patterns) {
    for (const char* p : patterns) EXPECT_EQ(append(p), 0) << p;
  }
  ~List() { EXPECT_EQ(torm_match_regexes_free(strings, regexes, len), 0); }
  int append(const char* pattern) {
    return torm_match_regex_append(&strings, &regexes, &len, pattern);
  }
  int first(const std::string& path) { return torm_match_first_regex(path.c_str(), regexes, len); }
};

class PatternListTest : public torm_test::TormTest {};


TEST_F(PatternListTest, FirstMatchingPatternOfAList) {
  struct Case {
    std::vector<const char*> patterns;
    std::string path;
    int expected;
  } cases[] = {
      {{}, "/devices/block/sda", 0},                       // empty list: no match
      {{"block"}, "/devices/block/sda", 0},                // anywhere in the path
      {{"^block"}, "/devices/block/sda", 1},               // unless anchored
      {{"^/net", "sd[a-z]$"}, "/devices/block/sda", 1},    // only the second
      {{"^/net", "tty"}, "/devices/block/sda", 2},         // neither
      {{"block", "sda$"}, "/devices/block/sda", 0},        // both: the first
      {{"a.b"}, "a\nb", 1},                                // '.' never matches a newline
      {{"^b$"}, "a\nb\nc", 0},                             // anchors at a newline
      {{"(x|y)+z"}, "wxyxz", 0},                           // extended syntax
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + std::to_string(c.patterns.size()));
    List list(c.patterns);
    EXPECT_EQ(list.first(c.path), c.expected);
  }
}

TEST_F(PatternListTest, SinglePatternCompiledAndMatched) {
  regex_t re;
  ASSERT_EQ(torm_match_regex_init(&re, "^/sys/(class|bus)/"), 0);
  EXPECT_EQ(torm_match_regex("/sys/bus/pci", &re), 1);
  EXPECT_EQ(torm_match_regex("/sys/block", &re), 0);
  EXPECT_EQ(torm_match_regex("x\n/sys/class/net", &re), 1);
  regfree(&re);
  std::string err = torm_test::capture_fd(2, [] {
    regex_t bad;
    EXPECT_EQ(torm_match_regex_init(&bad, "a(b"), -EINVAL);
  });
  EXPECT_EQ(err, "");
}

TEST_F(PatternListTest, AppendsGrowBothArraysAndKeepTheNullAfterTheLastText) {
  List list({"one", "t(w)o", "thr+ee"});
  ASSERT_EQ(list.len, 3u);
  EXPECT_STREQ(list.strings[0], "one");
  EXPECT_STREQ(list.strings[1], "t(w)o");
  EXPECT_STREQ(list.strings[2], "thr+ee");
  EXPECT_EQ(list.strings[3], nullptr);
  // List patterns never report submatches.
  EXPECT_EQ(list.regexes[1].re_nsub, 1u);
  regmatch_t m[2];
  EXPECT_EQ(regexec(&list.regexes[1], "two", 2, m, 0), 0);
  EXPECT_EQ(list.first("ahthrreee"), 2);
}

TEST_F(PatternListTest, APatternThatDoesNotCompileLeavesTheListAsItWas) {
  List list({"first"});
  regex_t probe;
  int code = regcomp(&probe, "a(b", REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
  ASSERT_NE(code, 0);
  char** strings = list.strings;
  regex_t* regexes = list.regexes;
  std::string err = torm_test::capture_fd(2, [&] { EXPECT_EQ(list.append("a(b"), -EINVAL); });
  EXPECT_TRUE(err.ends_with(": ERROR: regcomp(a(b) rc = " + std::to_string(code) + "\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(list.len, 1u);
  EXPECT_EQ(list.strings, strings);
  EXPECT_EQ(list.regexes, regexes);
  EXPECT_EQ(list.strings[1], nullptr);
  EXPECT_EQ(list.first("the first"), 0);
}

TEST_F(PatternListTest, ANullRequiredPointerIsInvalid) {
  regex_t re;
  ASSERT_EQ(torm_match_regex_init(&re, "a"), 0);
  char** strings = nullptr;
  regex_t* regexes = nullptr;
  size_t len = 0;
  EXPECT_EQ(torm_match_regex_init(nullptr, "a"), -EINVAL);
  EXPECT_EQ(torm_match_regex_init(&re, nullptr), -EINVAL);
  EXPECT_EQ(torm_match_regex_append(&strings, &regexes, &len, nullptr), -EINVAL);
  EXPECT_EQ(torm_match_regex_append(nullptr, &regexes, &len, "a"), -EINVAL);
  EXPECT_EQ(torm_match_regex_append(&strings, nullptr, &len, "a"), -EINVAL);
  EXPECT_EQ(torm_match_regex_append(&strings, &regexes, nullptr, "a"), -EINVAL);
  EXPECT_EQ(strings, nullptr);
  EXPECT_EQ(regexes, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(torm_match_regex(nullptr, &re), -EINVAL);
  EXPECT_EQ(torm_match_regex("a", nullptr), -EINVAL);
  EXPECT_EQ(torm_match_first_regex(nullptr, &re, 1), -EINVAL);
  EXPECT_EQ(torm_match_first_regex("a", nullptr, 1), -EINVAL);
  EXPECT_EQ(torm_match_first_regex("a", nullptr, 0), 0);
  regfree(&re);
}

TEST_F(PatternListTest, FreeingAnEmptyListTouchesNothing) {
  EXPECT_EQ(torm_match_regexes_free(nullptr, nullptr, 0), 0);
  EXPECT_EQ(torm_match_regexes_free(nullptr, nullptr, 12345), 0);
}

TEST_F(PatternListTest, ArraysThatCannotGrowLeaveAValidList) {
  // A count whose arrays would not fit in memory, however it is multiplied.
  List list;
  list.len = SIZE_MAX / sizeof(char*) - 1;
  EXPECT_EQ(list.append("x"), -ENOMEM);
  EXPECT_EQ(list.strings, nullptr);
  EXPECT_EQ(list.regexes, nullptr);
  EXPECT_EQ(list.len, SIZE_MAX / sizeof(char*) - 1);
  list.len = 0;
}

TEST_F(PatternListTest, AMatchingErrorIsLoggedTwiceAndEndsTheSearch) {
  List list({"^/never", "block", "sda"});
  regexec_calls = 0;
  regexec_fails_on_call = 2;
  std::string err = torm_test::capture_fd(2, [&] { EXPECT_EQ(list.first("/block/sda"), -REG_ESPACE); });
  regexec_fails_on_call = 0;
  // The third pattern is never tried.
  EXPECT_EQ(regexec_calls, 2);
  size_t between = err.find('\n');
  ASSERT_NE(between, std::string::npos);
  EXPECT_TRUE(err.substr(0, between + 1)
                  .ends_with(": ERROR: regexec(/block/sda) rc = " + std::to_string(REG_ESPACE) + "\n"))
      << err;
  EXPECT_TRUE(err.substr(between + 1)
                  .ends_with(": ERROR: torm_acl_regex_match(/block/sda) rc = " +
                             std::to_string(-REG_ESPACE) + "\n"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_EQ(list.first("/block/sda"), 1);
}

}  // namespace
