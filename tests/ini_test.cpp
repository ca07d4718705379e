// SPDX-License-Identifier: MIT
// Tests of the ini area through its C interface.
#include <libtorm/ini.h>

#include "support/support.h"

// ===== INI reader =====
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using torm_test::TempDir;
using torm_test::TormTest;
using torm_test::write_text;

struct Call {
  std::string section, name, value;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "(" << c.section << ", " << c.name << ", " << c.value << ")";
}

// What a reading delivered; `reject_at` makes the handler refuse that call
// (counted from 1).
struct Recorder {
  std::vector<Call> calls;
  size_t reject_at = 0;
  void* seen_user = nullptr;

  static int handler(void* user, const char* section, const char* name, const char* value) {
    auto* self = static_cast<Recorder*>(user);
    self->seen_user = user;
    self->calls.push_back({section, name, value});
    return self->calls.size() == self->reject_at ? 0 : 1;
  }
};

struct IniCase {
  const char* title;
  std::string text;
  std::vector<Call> calls;
  int result;
  size_t reject_at = 0;
};
// Test names show the case, not its bytes.
inline void PrintTo(const IniCase& c, std::ostream* os) { *os << c.title; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

const IniCase kIniCases[] = {
    {"empty_file", "", {}, 0},
    {"comments_and_blank_lines", "; one\n# two\n\n   \n\t; indented\n  # also\n\r\n", {}, 0},
    {"section_and_two_entries", "[main]\na = 1\nb: two\n", {{"main", "a", "1"}, {"main", "b", "two"}}, 0},
    {"entry_before_first_section", "x=1\n[s]\ny=2\n", {{"", "x", "1"}, {"s", "y", "2"}}, 0},
    {"white_space_around_name_and_value",
     "  key \t =   value with  spaces  \r\n",
     {{"", "key", "value with  spaces"}},
     0},
    {"inline_comments",
     "[s]\nv1 = a ;note\nv2 = a;note\nv3 = ;first\nv4 = a\t;tab\nv5 = ; x ;cut\n",
     {{"s", "v1", "a"}, {"s", "v2", "a;note"}, {"s", "v3", ";first"}, {"s", "v4", "a"}, {"s", "v5", "; x"}},
     0},
    {"dividers",
     "x:y=z\n=v\nk=\nk2 :\na=b:c\np:q:r\n",
     {{"", "x:y", "z"}, {"", "", "v"}, {"", "k", ""}, {"", "k2", ""}, {"", "a", "b:c"}, {"", "p", "q:r"}},
     0},
    {"colon_divider_value_comments",
     "a: ;x\nb:c ;d\ne: f ; g = h\ni:;j\nk : l;m ;n\n",
     {{"", "a", ";x"}, {"", "b", "c"}, {"", "e", "f"}, {"", "i", ";j"}, {"", "k", "l;m"}},
     0},
    {"no_continuation_lines", "[s]\nk=v\n   more=w\n", {{"s", "k", "v"}, {"s", "more", "w"}}, 0},
    {"section_text_after_bracket_ignored", "[s] trailing ; text\nk=v\n", {{"s", "k", "v"}}, 0},
    {"section_name_kept_as_written", "[ a ]\nk=v\n[;x]\nk=w\n[Main]\nk=u\n",
     {{" a ", "k", "v"}, {";x", "k", "w"}, {"Main", "k", "u"}},
     0},
    {"section_name_cut_to_49_bytes",
     "[" + repeat('n', 60) + "]\nk=v\n",
     {{repeat('n', 49), "k", "v"}},
     0},
    {"section_comment_before_bracket", "[s]\nk=v\n[t ;c]\nk=w\n", {{"s", "k", "v"}}, 3},
    {"section_without_bracket", "[s\nk=v\n", {}, 1},
    {"entry_without_divider_stops_reading", "[s]\nk=v\nwords only\nz=1\n", {{"s", "k", "v"}}, 3},
    {"divider_only_inside_comment", "k ;c=1\n", {}, 1},
    {"handler_rejects_third_entry_on_line_7",
     "[s]\n; c\na=1\n\nb=2\n# c\nc=3\nd=4\n",
     {{"s", "a", "1"}, {"s", "b", "2"}, {"s", "c", "3"}},
     7,
     3},
    {"line_of_5000_bytes_is_two_lines",
     "a=" + repeat('x', 4093) + "b=" + repeat('y', 903) + "\noops\n",
     {{"", "a", repeat('x', 4093)}, {"", "b", repeat('y', 903)}},
     3},
    {"byte_order_mark_on_first_line", "\xEF\xBB\xBF[bom]\nk=v\n", {{"bom", "k", "v"}}, 0},
    {"byte_order_mark_on_later_line_kept", "[s]\n\xEF\xBB\xBFk=v\n", {{"s", "\xEF\xBB\xBFk", "v"}}, 0},
    {"no_final_newline", "[s]\nk=v", {{"s", "k", "v"}}, 0},
    {"nul_byte_ends_the_line_text", std::string("[s]\nk=v\0junk\n\0\nz=1\n", 20),
     {{"s", "k", "v"}, {"s", "z", "1"}},
     0},
};

class IniReadTest : public TormTest, public ::testing::WithParamInterface<IniCase> {};

TEST_P(IniReadTest, DeliversEntriesAndResult) {
  const IniCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "case.ini";
  write_text(path, c.text);
  Recorder rec;
  rec.reject_at = c.reject_at;
  EXPECT_EQ(ini_parse(path.c_str(), Recorder::handler, &rec), c.result);
  EXPECT_EQ(rec.calls, c.calls);
  if (!rec.calls.empty()) {
    EXPECT_EQ(rec.seen_user, &rec);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IniReadTest, ::testing::ValuesIn(kIniCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) { return info.param.title; });

using IniTest = TormTest;

TEST_F(IniTest, MissingFileGivesMinusOne) {
  Recorder rec;
  errno = 0;
  EXPECT_EQ(ini_parse("/nonexistent/torm-ini-test.ini", Recorder::handler, &rec), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(rec.calls.empty());
}

// The stream is read from where the caller left it and is not closed.
TEST_F(IniTest, ParseFileReadsFromCurrentPositionAndLeavesFileOpen) {
  TempDir dir;
  std::string path = dir / "pos.ini";
  write_text(path, "skipped line\n[s]\nk=v\n");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char first[64];
  ASSERT_NE(fgets(first, sizeof first, f), nullptr);
  Recorder rec;
  EXPECT_EQ(ini_parse_file(f, Recorder::handler, &rec), 0);
  EXPECT_EQ(rec.calls, (std::vector<Call>{{"s", "k", "v"}}));
  EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);  // still a usable stream
  EXPECT_EQ(fclose(f), 0);
}

// A read-only stream whose bytes come from `read`, as fopencookie asks.
class CookieStream {
 public:
  using Read = std::function<ssize_t(char* buf, size_t size)>;
  explicit CookieStream(Read read) : read_(std::move(read)) {
    cookie_io_functions_t io = {};
    io.read = [](void* self, char* buf, size_t size) { return static_cast<CookieStream*>(self)->read_(buf, size); };
    file_ = fopencookie(this, "r", io);
  }
  ~CookieStream() {
    if (file_) fclose(file_);
  }
  CookieStream(const CookieStream&) = delete;
  CookieStream& operator=(const CookieStream&) = delete;
  FILE* get() const { return file_; }

 private:
  Read read_;
  FILE* file_ = nullptr;
};

// Hands out `text`, then fails every read with `error`.
CookieStream::Read text_then_error(std::string text, int error) {
  return [text = std::move(text), error, at = size_t{0}](char* buf, size_t size) mutable -> ssize_t {
    if (at == text.size()) {
      errno = error;
      return -1;
    }
    size_t n = std::min(size, text.size() - at);
    memcpy(buf, text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  };
}

// A stream that fails to read is not a file that ended: the reading ends
// with the failed read's negated errno. A line in error before the failure
// still ends it first.
TEST_F(IniTest, ReadErrorEndsTheReadingWithItsErrno) {
  struct {
    const char* title;
    std::string text;
    int error;
    std::vector<Call> calls;
    int result;
  } cases[] = {
      {"fails at once", "", EIO, {}, -EIO},
      {"fails after whole lines", "[s]\na=1\n", EIO, {{"s", "a", "1"}}, -EIO},
      {"fails within a line, which is not delivered", "[s]\na=1\nb=2", ESTALE, {{"s", "a", "1"}}, -ESTALE},
      {"a bad line before the failure", "[s]\nbad\n", EIO, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    CookieStream stream(text_then_error(c.text, c.error));
    ASSERT_NE(stream.get(), nullptr);
    Recorder rec;
    EXPECT_EQ(ini_parse_file(stream.get(), Recorder::handler, &rec), c.result);
    EXPECT_EQ(rec.calls, c.calls);
  }

  // Files that open but cannot be read.
  TempDir dir;
  Recorder rec;
  EXPECT_EQ(ini_parse(dir.path().c_str(), Recorder::handler, &rec), -EISDIR);
  EXPECT_EQ(ini_parse("/proc/self/mem", Recorder::handler, &rec), -EIO);
  EXPECT_TRUE(rec.calls.empty());
}

// An error flag that the stream carried before the reading (here from a
// write to a read-only stream) is no read error of this reading.
TEST_F(IniTest, EarlierErrorFlagOfTheStreamIsNoReadError) {
  TempDir dir;
  std::string path = dir / "flag.ini";
  write_text(path, "[s]\nk=v\n");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fputc('x', f), EOF);
  ASSERT_TRUE(ferror(f));
  Recorder rec;
  EXPECT_EQ(ini_parse_file(f, Recorder::handler, &rec), 0);
  EXPECT_EQ(rec.calls, (std::vector<Call>{{"s", "k", "v"}}));
  EXPECT_EQ(fclose(f), 0);
}

// Lines are counted in an int: line 2^31 - 1 is read and delivered, the
// line after it cannot be numbered and ends the reading with -EOVERFLOW
// (not a number that reads as an errno). The stream makes up the 2^31 - 2
// empty lines before them.
TEST_F(IniTest, LinePastTheCounterEndsTheReadingWithOverflow) {
#if TORM_TEST_ASAN
  GTEST_SKIP() << "2^31 lines take too long in the sanitizer build";
#else
  const std::string last = "k=v\nbad\n";
  size_t empty_lines = INT_MAX - 1, at = 0;
  CookieStream stream([&](char* buf, size_t size) -> ssize_t {
    size_t n = std::min(size, empty_lines - at);
    memset(buf, '\n', n);
    at += n;
    if (n > 0) return static_cast<ssize_t>(n);
    n = std::min(size, empty_lines + last.size() - at);
    memcpy(buf, last.data() + (at - empty_lines), n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  ASSERT_NE(stream.get(), nullptr);
  Recorder rec;
  EXPECT_EQ(ini_parse_file(stream.get(), Recorder::handler, &rec), -EOVERFLOW);
  EXPECT_EQ(rec.calls, (std::vector<Call>{{"", "k", "v"}}));
#endif
}

// A megabyte line arrives in 4095-byte pieces, each counted as a line.
TEST_F(IniTest, MegabyteLineIsReadInCountedPieces) {
  TempDir dir;
  std::string path = dir / "long.ini";
  const size_t len = size_t{1} << 20;  // 256 full pieces and 256 bytes
  write_text(path, repeat('=', len) + "\nbad\n");
  Recorder rec;
  EXPECT_EQ(ini_parse(path.c_str(), Recorder::handler, &rec), 258);
  ASSERT_EQ(rec.calls.size(), 257u);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(rec.calls[i].name, "");
    EXPECT_EQ(rec.calls[i].value, repeat('=', 4094));
  }
  EXPECT_EQ(rec.calls[256].value, repeat('=', 255));
}

// A section line longer than a piece has no ']' in its first piece.
TEST_F(IniTest, SectionNameOfAnyLength) {
  TempDir dir;
  std::string path = dir / "sect.ini";
  write_text(path, "[" + repeat('n', 4000) + "]\nk=v\n");
  Recorder rec;
  EXPECT_EQ(ini_parse(path.c_str(), Recorder::handler, &rec), 0);
  EXPECT_EQ(rec.calls, (std::vector<Call>{{repeat('n', 49), "k", "v"}}));

  write_text(path, "[" + repeat('n', 100000) + "]\nk=v\n");
  Recorder rec2;
  EXPECT_EQ(ini_parse(path.c_str(), Recorder::handler, &rec2), 1);
  EXPECT_TRUE(rec2.calls.empty());
}

// Checks what every delivered entry must satisfy, whatever the input.
int check_shape(void* user, const char* section, const char* name, const char* value) {
  auto* bad = static_cast<std::vector<std::string>*>(user);
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t nl = strlen(name), vl = strlen(value);
  if (strlen(section) > 49) bad->push_back("section too long");
  if (nl && space(name[nl - 1])) bad->push_back("name ends in white space");
  if (vl && (space(value[0]) || space(value[vl - 1]))) bad->push_back("value not trimmed");
  if (nl > 4094 || vl > 4094) bad->push_back("text longer than a line");
  return 1;
}

// Random files over an alphabet rich in the syntax's own characters, NUL
// bytes and the byte-order mark, and raw binary garbage: every reading
// ends in 0 or a line number and every entry is well shaped.
TEST_F(IniTest, GarbageInputIsReadSafely) {
  TempDir dir;
  std::string path = dir / "garbage.ini";
  std::mt19937 rng(20261220);
  const std::string alphabet("[]=:;# \t\r\n\n\n\xEF\xBB\xBF" "abc\0", 19);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    size_t len = rng() % (round % 10 == 0 ? 20000 : 600);
    for (size_t i = 0; i < len; ++i) {
      text += round % 3 == 0 ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
    }
    write_text(path, text);
    std::vector<std::string> bad;
    int rc = ini_parse(path.c_str(), check_shape, &bad);
    EXPECT_GE(rc, 0) << "round " << round;
    EXPECT_TRUE(bad.empty()) << "round " << round << ": " << bad.front();
    if (!bad.empty()) break;
  }
}

}  // namespace

