// SPDX-License-Identifier: MIT
// The INI reader over arbitrary bytes with a handler that records every
// call and checks what it is handed: texts terminated inside the reader's
// buffers (a section of at most 49 bytes, a name and a value of at most
// 4095), trimmed as the line syntax says, and no call after the handler
// has rejected an entry. An entry named "reject" is rejected, so the error
// path is taken as well. The calls and the result are then compared with
// a plain reading of the same bytes by the line rules, which shares
// nothing with the reader's searches.
#include <cctype>
#include <string>
#include <tuple>

#include "fuzz_support.h"
#include "libtorm/ini.h"

namespace {

constexpr size_t kSectionSize = 50;
constexpr size_t kLineSize = 4096;

using Call = std::tuple<std::string, std::string, std::string>;

struct Record {
  size_t calls = 0;
  bool rejected = false;
  std::vector<Call> seen;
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
  record->seen.emplace_back(s, n, v);
  if (n == "reject") {
    record->rejected = true;
    return 0;
  }
  return 1;
}

// ---- The same bytes read by the line rules, one step after another ----

std::string_view trim_end(std::string_view t) {
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

std::string_view trim_start(std::string_view t) {
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  return t;
}

// Where a search of `t` for `sought` stops: at the first `sought`, at the
// start of an inline comment, or at the end. A ';' at the very start of
// `t` is text.
size_t search_stop(std::string_view t, char sought) {
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == sought) return i;
    if (t[i] == ';' && i > 0 && space(t[i - 1])) return i;
  }
  return t.size();
}

// The position of `sought` found before any inline comment, or npos.
size_t find_before_comment(std::string_view t, char sought) {
  size_t at = search_stop(t, sought);
  return at < t.size() && t[at] == sought ? at : std::string_view::npos;
}

struct Expected {
  std::vector<Call> calls;
  int rc = 0;
};

Expected read_by_the_rules(std::span<const uint8_t> data) {
  Expected out;
  std::string section;
  const char* bytes = reinterpret_cast<const char*>(data.data());
  size_t at = 0;
  for (int line = 1; at < data.size(); line++) {
    // One piece as fgets hands it over: through the newline, at most 4095
    // bytes; the text ends at its first NUL.
    size_t len = 0;
    while (at + len < data.size() && len < kLineSize - 1) {
      if (bytes[at + len++] == '\n') break;
    }
    std::string_view text(bytes + at, strnlen(bytes + at, len));
    at += len;
    if (line == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    text = trim_start(trim_end(text));
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text[0] == '[') {
      std::string_view rest = text.substr(1);
      size_t close = find_before_comment(rest, ']');
      if (close == std::string_view::npos) return out.rc = line, out;
      section = rest.substr(0, std::min<size_t>(close, kSectionSize - 1));
      continue;
    }
    size_t divider = find_before_comment(text, '=');
    if (divider == std::string_view::npos) divider = find_before_comment(text, ':');
    if (divider == std::string_view::npos) return out.rc = line, out;
    std::string_view name = trim_end(text.substr(0, divider));
    std::string_view value = trim_start(text.substr(divider + 1));
    value = trim_end(value.substr(0, search_stop(value, '\0')));
    out.calls.emplace_back(section, name, value);
    if (name == "reject") return out.rc = line, out;
  }
  return out;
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

  Expected expected = read_by_the_rules({data, size});
  FUZZ_REQUIRE(rc == expected.rc);
  if (record.seen != expected.calls) {
    auto show = [](const char* who, const std::vector<Call>& calls) {
      for (auto& [sec, name, value] : calls)
        fprintf(stderr, "%s: [%s] '%s' = '%s'\n", who, sec.c_str(), name.c_str(), value.c_str());
    };
    show("reader", record.seen);
    show("rules", expected.calls);
  }
  FUZZ_REQUIRE(record.seen == expected.calls);
  return 0;
}
