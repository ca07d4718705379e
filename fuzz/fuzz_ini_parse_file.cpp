// The INI reader over arbitrary bytes with a handler that records every
// call and checks what it is handed: texts terminated inside the reader's
// buffers (a section of at most 49 bytes, a name and a value of at most
// 4095), trimmed as the line syntax says, and no call after the handler
// has rejected an entry. An entry named "reject" is rejected, so the error
// path is taken as well.
#include <cctype>

#include "fuzz_support.h"
#include "libtorm/ini.h"

namespace {

constexpr size_t kSectionSize = 50;
constexpr size_t kLineSize = 4096;

struct Record {
  size_t calls = 0;
  bool rejected = false;
};

bool space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// A ';' after white space starts an inline comment, which the reader cuts off.
bool holds_inline_comment(std::string_view text) {
  for (size_t i = 1; i < text.size(); i++)
    if (text[i] == ';' && space(text[i - 1])) return true;
  return false;
}

int recording_handler(void* user, const char* section, const char* name, const char* value) {
  auto* record = static_cast<Record*>(user);
  FUZZ_REQUIRE(!record->rejected);
  FUZZ_REQUIRE(section != nullptr && name != nullptr && value != nullptr);
  FUZZ_REQUIRE(strnlen(section, kSectionSize) < kSectionSize);
  FUZZ_REQUIRE(strnlen(name, kLineSize) < kLineSize);
  FUZZ_REQUIRE(strnlen(value, kLineSize) < kLineSize);

  std::string_view s(section), n(name), v(value);
  FUZZ_REQUIRE(s.find(']') == std::string_view::npos);
  FUZZ_REQUIRE(s.find('\n') == std::string_view::npos);
  // The name starts the trimmed line and holds no divider '=' of its own.
  FUZZ_REQUIRE(n.empty() || (!space(n.front()) && !space(n.back())));
  FUZZ_REQUIRE(n.find('=') == std::string_view::npos);
  FUZZ_REQUIRE(!holds_inline_comment(n));
  FUZZ_REQUIRE(v.empty() || (!space(v.front()) && !space(v.back())));
  FUZZ_REQUIRE(!holds_inline_comment(v));

  record->calls++;
  if (n == "reject") {
    record->rejected = true;
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemFile file({data, size});
  Record record;
  int rc = ini_parse_file(file.get(), recording_handler, &record);
  // 0, or the number of a line in error; every line holds at least a byte.
  FUZZ_REQUIRE(rc >= 0);
  FUZZ_REQUIRE(static_cast<size_t>(rc) <= size);
  if (record.rejected) FUZZ_REQUIRE(rc > 0);
  return 0;
}
