// Tests of the misc area through its C interface.
#include <libtorm/misc.h>

#include "support/support.h"

// ===== Shell pipe and backgrounding =====

// ===== Process discovery =====

// ===== Device ancestry in sysfs =====

// ===== Login sessions =====

// ===== Text helpers =====

#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

class TextHelpersTest : public torm_test::TormTest {};

TEST_F(TextHelpersTest, Itoa10WritesTheDecimalFormAndItsNul) {
  struct {
    int val;
    const char* want;
  } cases[] = {
      {0, "0"},          {7, "7"},
      {-45, "-45"},      {10, "10"},
      {-10, "-10"},      {1000000, "1000000"},
      {-1, "-1"},        {INT_MAX, "2147483647"},
      {INT_MIN, "-2147483648"}, {INT_MIN + 1, "-2147483647"},
  };
  for (const auto& c : cases) {
    char str[16];
    memset(str, '#', sizeof str);
    itoa10_safe(c.val, str);
    EXPECT_STREQ(str, c.want);
    EXPECT_EQ(str[strlen(c.want) + 1], '#') << c.want;
  }
}

TEST_F(TextHelpersTest, StrncpyTStopsAtTheFirstLimitAndPointsAtItsNul) {
  struct {
    size_t outsz;
    const char* in;
    size_t insz;
    const char* want;
  } cases[] = {
      {4, "abcdef", 6, "abc"},  // outsz - 1 characters
      {10, "abcdef", 2, "ab"},  // insz characters
      {1, "abc", 3, ""},
      {10, "abc", 10, "abc"},  // the NUL of in
      {4, "abc", 3, "abc"},    // exact fit
      {4, "abcd", 0, ""},
      {7, "", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.outsz) + " '" + c.in + "' " + std::to_string(c.insz));
    char out[16];
    memset(out, '#', sizeof out);
    char* end = strncpy_t(out, c.outsz, c.in, c.insz);
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(end, out + strlen(c.want));
    EXPECT_EQ(*end, '\0');
    for (size_t i = c.outsz; i < sizeof out; i++) EXPECT_EQ(out[i], '#') << "byte " << i;
  }
}

// The input ends right at an inaccessible page: reading one character
// beyond insz would fault.
TEST_F(TextHelpersTest, StrncpyTReadsNoMoreThanInsz) {
  long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  char* in = area + page - 3;
  memcpy(in, "xyz", 3);  // no NUL
  char out[8];
  EXPECT_EQ(strncpy_t(out, sizeof out, in, 3), out + 3);
  EXPECT_STREQ(out, "xyz");
  munmap(area, 2 * page);
}

class TextHelpersDeathTest : public torm_test::TormTest {};

// Checked in every build, NDEBUG ones included.
TEST_F(TextHelpersDeathTest, StrncpyTWithoutRoomStopsTheProcess) {
  char out[4] = "old";
  EXPECT_DEATH(strncpy_t(out, 0, "abc", 3), "outsz > 0");
  EXPECT_STREQ(out, "old");
}

}  // namespace
