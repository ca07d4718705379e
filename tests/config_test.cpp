// Tests of the config area through its C interface.
#include <libtorm/config.h>

#include "support/support.h"

// ===== Configuration record =====

// ===== Configuration file =====

// ===== Command line =====

// ===== Text conversions =====

#include <stdio.h>
#include <string.h>

namespace {

class HexTest : public torm_test::TormTest {};

TEST_F(HexTest, TwoUpperCaseDigitsAndNothingElse) {
  struct {
    unsigned char num;
    const char* want;
  } cases[] = {{0, "00"}, {0xAF, "AF"}, {0x5C, "5C"}, {255, "FF"}, {0x0A, "0A"}, {0x90, "90"}};
  for (const auto& c : cases) {
    char hex[4] = {'#', '#', '#', '#'};
    torm_bin_to_hex(c.num, hex);
    EXPECT_EQ(std::string(hex, 2), c.want);
    EXPECT_EQ(hex[2], '#');
  }
  for (int n = 0; n < 256; n++) {
    char want[3], hex[3] = {};
    snprintf(want, sizeof want, "%02X", n);
    torm_bin_to_hex(static_cast<unsigned char>(n), hex);
    EXPECT_STREQ(hex, want);
  }
}

}  // namespace
