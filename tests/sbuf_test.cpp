// Tests of the sbuf area through its C interface.
#include <libtorm/sbuf.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"

// ===== String buffer =====

namespace {

class SbufTest : public torm_test::TormTest {
 protected:
  void SetUp() override {
    TormTest::SetUp();
    sbuf_init(&s);
  }
  void TearDown() override {
    sbuf_free(&s);
    TormTest::TearDown();
  }
  // The fields and the text up to len (which may hold NUL bytes).
  void expect(int bufsiz, int len, const std::string& text) {
    EXPECT_EQ(s.bufsiz, bufsiz);
    EXPECT_EQ(s.len, len);
    ASSERT_NE(s.buf, nullptr);
    EXPECT_EQ(std::string(s.buf, static_cast<size_t>(s.len)), text);
    EXPECT_EQ(s.buf[s.len], '\0');
  }
  sbuf_t s;
};

TEST_F(SbufTest, FreshBufferIsTheEmptyString) { expect(1, 0, ""); }

TEST_F(SbufTest, AddchDoublesPlusSixteen) {
  std::vector<int> sizes = {s.bufsiz};
  std::string text;
  for (int i = 0; i < 1000; i++) {
    char ch = static_cast<char>('a' + i % 26);
    sbuf_addch(&s, ch);
    text += ch;
    ASSERT_EQ(s.len, i + 1);
    if (s.bufsiz != sizes.back()) sizes.push_back(s.bufsiz);
  }
  EXPECT_EQ(sizes, (std::vector<int>{1, 18, 52, 120, 256, 528, 1072}));
  expect(1072, 1000, text);
}

// Each step is applied to the result of the one before.
TEST_F(SbufTest, AddstrGrowsByExactlyTheAppendedLength) {
  struct Step {
    std::function<void(sbuf_t*)> op;
    int bufsiz, len;
    std::string text;
  };
  struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"abc then de",
       {{[](sbuf_t* b) { sbuf_addstr(b, "abc"); }, 4, 3, "abc"},
        {[](sbuf_t* b) { sbuf_addstr(b, "de"); }, 6, 5, "abcde"},
        // exactly full: the empty string keeps size and content
        {[](sbuf_t* b) { sbuf_addstr(b, ""); }, 6, 5, "abcde"},
        {[](sbuf_t* b) { sbuf_addch(b, 'f'); }, 28, 6, "abcdef"}}},
      {"a character, then a string that would fill the block exactly",
       {{[](sbuf_t* b) { sbuf_addch(b, 'x'); }, 18, 1, "x"},
        {[](sbuf_t* b) { sbuf_addstr(b, "0123456789abcdef"); }, 34, 17, "x0123456789abcdef"}}},
      {"room left, no growth",
       {{[](sbuf_t* b) { sbuf_addch(b, 'x'); }, 18, 1, "x"},
        {[](sbuf_t* b) { sbuf_addstr(b, "0123456789abcde"); }, 18, 16, "x0123456789abcde"}}},
      {"null data",
       {{[](sbuf_t* b) { sbuf_addstr(b, nullptr); }, 1, 0, ""},
        {[](sbuf_t* b) { sbuf_addstr(b, "q"); }, 2, 1, "q"},
        {[](sbuf_t* b) { sbuf_addstr(b, nullptr); }, 2, 1, "q"}}},
      {"a NUL byte ends the C string but counts",
       {{[](sbuf_t* b) { sbuf_addch(b, '\0'); }, 18, 1, std::string(1, '\0')},
        {[](sbuf_t* b) { sbuf_addstr(b, "zz"); }, 18, 3, std::string("\0zz", 3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sbuf_free(&s);
    sbuf_init(&s);
    for (const Step& step : c.steps) {
      step.op(&s);
      expect(step.bufsiz, step.len, step.text);
    }
  }
  sbuf_free(&s);
  sbuf_init(&s);
  sbuf_addch(&s, '\0');
  EXPECT_EQ(strlen(s.buf), 0u);
}

TEST_F(SbufTest, ConcatAppendsEachStringInOrder) {
  struct {
    std::function<void(sbuf_t*)> op;
    int bufsiz, len;
    const char* text;
  } cases[] = {
      {[](sbuf_t* b) { sbuf_concat(b, 2, "/proc/", "123"); }, 10, 9, "/proc/123"},
      {[](sbuf_t* b) { sbuf_concat(b, 3, "a", static_cast<const char*>(nullptr), "b"); }, 3, 2, "ab"},
      {[](sbuf_t* b) { sbuf_concat(b, 0); }, 1, 0, ""},
      {[](sbuf_t* b) { sbuf_concat(b, 1, static_cast<const char*>(nullptr)); }, 1, 0, ""},
      {[](sbuf_t* b) {
         sbuf_addch(b, '[');
         sbuf_concat(b, 4, "one", "", "two", "]");
         sbuf_concat(b, 0);
       },
       18, 8, "[onetwo]"},
  };
  for (const auto& c : cases) {
    sbuf_free(&s);
    sbuf_init(&s);
    c.op(&s);
    expect(c.bufsiz, c.len, c.text);
  }
}

TEST_F(SbufTest, FreeReleasesOnceAndKeepsTheCounts) {
  sbuf_addstr(&s, "hello");
  sbuf_free(&s);
  EXPECT_EQ(s.buf, nullptr);
  EXPECT_EQ(s.bufsiz, 6);
  EXPECT_EQ(s.len, 5);
  sbuf_free(&s);
  EXPECT_EQ(s.buf, nullptr);
  sbuf_init(&s);
  expect(1, 0, "");
}

TEST_F(SbufTest, LongTextsStayWhole) {
  std::string text;
  for (int i = 0; i < 5000; i++) {
    std::string piece = std::to_string(i) + ",";
    if (i % 3 == 0) {
      for (char ch : piece) sbuf_addch(&s, ch);
    } else {
      sbuf_addstr(&s, piece.c_str());
    }
    text += piece;
  }
  EXPECT_EQ(std::string(s.buf), text);
  EXPECT_EQ(s.len, static_cast<int>(text.size()));
  EXPECT_LT(s.len, s.bufsiz);
}

// No result can say that memory ran out: the process stops with a message
// instead of writing through a null block.
class SbufDeathTest : public torm_test::TormTest {};

#if defined(__SANITIZE_ADDRESS__)
#define TORM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORM_TEST_ASAN 1
#endif
#endif

#ifndef TORM_TEST_ASAN
long vm_size_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}
#endif

TEST_F(SbufDeathTest, ExhaustedMemoryStopsTheProcess) {
#ifdef TORM_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's reservations do not fit under an address-space limit";
#else
  std::string big(64 << 20, 'x');
  EXPECT_DEATH(
      {
        sbuf_t b;
        sbuf_init(&b);
        sbuf_addch(&b, 'y');
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(vm_size_kb() + 16 * 1024) * 1024;
        setrlimit(RLIMIT_AS, &lim);
        sbuf_addstr(&b, big.c_str());
        // Not reached when the growth failed; make the survival visible.
        fprintf(stderr, "survived with %d bytes\n", b.len);
        _exit(0);
      },
      "sbuf: cannot allocate 67108882 bytes");
#endif
}

}  // namespace
