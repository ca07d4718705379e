// SPDX-License-Identifier: MIT
// Tests of the sbuf area through its C interface.
#include <libtorm/sbuf.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "libtorm/internal.h"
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

// The growth arithmetic of the block at the width of a 32-bit build's
// size_t and at this build's. A sum that wrapped would pass the limit
// check as a small size: the block would shrink under the text, or an
// append that cannot fit would be let through.
template <class Size>
void expect_growth_within_limit() {
  constexpr Size kMax = std::numeric_limits<Size>::max();
  constexpr Size kLimit = INT_MAX;
  const torm::BlockGrowth<Size> g{kLimit};
  const Size doubled[][2] = {
      {1, 18},
      {18, 52},
      {1073741815, 2147483646},  // the largest size whose doubling stays within the limit
      {1073741816, kLimit},
      {1140850672, kLimit},
      {kLimit - 5, kLimit},  // 2^32 + 4: wraps to 4 in 32 bits
      {kLimit, kLimit},
  };
  for (const auto& c : doubled) EXPECT_EQ(g.doubled(c[0]), c[1]) << "doubled(" << c[0] << ")";
  const Size extended[][3] = {
      {6, 3, 9}, {kLimit - 1, 1, kLimit}, {kLimit, 0, kLimit}, {10, kLimit, kLimit}, {100, kMax - 50, kLimit},
  };
  for (const auto& c : extended)
    EXPECT_EQ(g.extended(c[0], c[1]), c[2]) << "extended(" << c[0] << ", " << c[1] << ")";
  struct {
    Size len, more;
    bool fits;
  } fits[] = {
      {0, kLimit - 1, true}, {0, kLimit, false}, {kLimit - 2, 1, true}, {kLimit - 1, 1, false},
      {100, kMax - 50, false},  // 2^32 + 50 with the NUL: wraps to 50 in 32 bits
      {1, kMax, false},
  };
  for (const auto& c : fits) EXPECT_EQ(g.fits(c.len, c.more), c.fits) << "fits(" << c.len << ", " << c.more << ")";
  struct {
    Size size, len, more;
    bool reaches;
  } reaches[] = {
      {18, 1, 16, true},  // fills the block exactly
      {18, 1, 15, false},
      {64, 10, kMax - 5, true},
  };
  for (const auto& c : reaches)
    EXPECT_EQ(g.reaches(c.size, c.len, c.more), c.reaches)
        << "reaches(" << c.size << ", " << c.len << ", " << c.more << ")";
}

TEST_F(SbufTest, GrowthStaysWithinTheLimitAtEveryWidth) {
  {
    SCOPED_TRACE("32-bit size_t");
    expect_growth_within_limit<uint32_t>();
  }
  SCOPED_TRACE("64-bit size_t");
  expect_growth_within_limit<uint64_t>();
}

// No result can say that memory ran out: the process stops with a message
// instead of writing through a null block.
class SbufDeathTest : public torm_test::TormTest {};

#if !TORM_TEST_ASAN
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
#if TORM_TEST_ASAN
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

// A string of `n` letters 'a' that costs next to no memory: one block of
// letters mapped again and again, then a tail that ends in the NUL. strlen
// still reads every byte of it.
class HugeString {
 public:
  explicit HugeString(size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t whole = n / kPiece * kPiece;
    const size_t tail = (n - whole + 1 + page - 1) / page * page;
    size_ = whole + tail;
    void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    if (!map_letters(whole) || !map_tail(whole, n - whole, tail)) {
      munmap(base_, size_);
      base_ = nullptr;
    }
  }
  ~HugeString() {
    if (base_) munmap(base_, size_);
  }
  HugeString(const HugeString&) = delete;
  HugeString& operator=(const HugeString&) = delete;
  const char* c_str() const { return base_; }

 private:
  static constexpr size_t kPiece = size_t{16} << 20;

  // The first `whole` bytes: the same block of letters at every kPiece.
  bool map_letters(size_t whole) {
    if (whole == 0) return true;
    int fd = memfd_create("letters", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(kPiece)) == 0;
    for (size_t at = 0; ok && at < whole; at += kPiece) {
      int prot = at == 0 ? PROT_READ | PROT_WRITE : PROT_READ;
      ok = mmap(base_ + at, kPiece, prot, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
      if (ok && at == 0) memset(base_, 'a', kPiece);
    }
    close(fd);
    return ok;
  }

  // The last `letters` letters and the NUL, in `size` bytes of their own.
  bool map_tail(size_t whole, size_t letters, size_t size) {
    void* tail = mmap(base_ + whole, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (tail == MAP_FAILED) return false;
    memset(tail, 'a', letters);
    static_cast<char*>(tail)[letters] = '\0';
    return true;
  }

  char* base_ = nullptr;
  size_t size_ = 0;
};

// Sizes and lengths are ints, so the text stays below 2^31 - 1 bytes. A
// string that cannot fit stops the process as exhausted memory does,
// naming the size it asked for; nothing is copied.
TEST_F(SbufDeathTest, StringPastTheLimitStopsTheProcess) {
  struct {
    const char* title;
    size_t length;
    const char* message;
  } cases[] = {
      {"2^31 + 16 bytes", (size_t{1} << 31) + 16,
       "sbuf: cannot grow to 2147483666 bytes, past the limit of 2147483647 bytes\n"},
      {"2^32 + 3 bytes", (size_t{1} << 32) + 3,
       "sbuf: cannot grow to 4294967301 bytes, past the limit of 2147483647 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_DEATH(
        {
          HugeString big(c.length);
          if (!big.c_str()) {
            fprintf(stderr, "no mapping for the string\n");
            _exit(0);
          }
          sbuf_t b;
          sbuf_init(&b);
          sbuf_addch(&b, 'x');
          sbuf_addstr(&b, big.c_str());
          fprintf(stderr, "survived with %d bytes\n", b.len);
          _exit(0);
        },
        c.message);
  }
}

// The fields, and the text at the given positions.
std::string describe(const sbuf_t& b, std::initializer_list<int> at) {
  std::string out = "bufsiz " + std::to_string(b.bufsiz) + " len " + std::to_string(b.len) + ":";
  for (int i : at) out += b.buf[i] ? std::string(1, b.buf[i]) : std::string("NUL");
  return out + "\n";
}

// Past 1.14 G of text the doubling of sbuf_addch would pass the limit: the
// block grows to the limit instead, and the text fills it up to 2^31 - 2
// bytes; one byte more stops the process. The child holds 2 GiB of text
// (3 GiB for a moment under the sanitizer, whose realloc copies).
TEST_F(SbufDeathTest, TextGrowsUpToTheLimitAndStopsPastIt) {
  constexpr int kLastDoubled = 1140850672;  // 17 * 2^26 - 16: the last addch size below the limit
  torm_test::ChildResult child = torm_test::run_in_child([](int report_fd) {
    sbuf_t b;
    sbuf_init(&b);
    {
      HugeString first(kLastDoubled - 1);
      if (!first.c_str()) return 2;
      sbuf_addstr(&b, first.c_str());
    }
    torm_test::report(report_fd, describe(b, {0, kLastDoubled - 2, kLastDoubled - 1}));
    sbuf_addch(&b, 'b');  // the block is full: doubling would give 2281701360 bytes
    torm_test::report(report_fd, describe(b, {kLastDoubled - 2, kLastDoubled - 1, kLastDoubled}));
    {
      HugeString rest(static_cast<size_t>(INT_MAX - 1 - b.len));
      if (!rest.c_str()) return 3;
      sbuf_addstr(&b, rest.c_str());
    }
    sbuf_addstr(&b, "");
    torm_test::report(report_fd, describe(b, {kLastDoubled - 1, kLastDoubled, b.len - 1, b.len}));
    dup2(report_fd, 2);
    sbuf_addch(&b, 'c');
    torm_test::report(report_fd, "survived with " + std::to_string(b.len) + " bytes\n");
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT) << "status " << child.status;
  EXPECT_EQ(child.output,
            "bufsiz 1140850672 len 1140850671:aaNUL\n"
            "bufsiz 2147483647 len 1140850672:abNUL\n"
            "bufsiz 2147483647 len 2147483646:baaNUL\n"
            "sbuf: cannot grow to 2147483648 bytes, past the limit of 2147483647 bytes\n");
}

}  // namespace
