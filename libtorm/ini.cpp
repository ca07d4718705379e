// SPDX-License-Identifier: MIT
// Line-oriented INI reader.
#include "ini.h"

#include <limits.h>
#include <string.h>

#include "internal.h"

namespace {

// fgets fills at most 4095 bytes and the NUL; a longer physical line comes
// back in pieces, each handled and counted as a line of its own.
constexpr int kLineSize = 4096;
// A section name keeps at most 49 bytes.
constexpr size_t kSectionSize = 50;

// The C locale's white-space class, independent of the caller's locale,
// as a table: one load per character on the trimming loops.
struct SpaceTable {
  bool space[256] = {};
  constexpr SpaceTable() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) space[c] = true;
  }
};
constexpr SpaceTable kSpaces;
constexpr bool is_space(char c) { return kSpaces.space[static_cast<unsigned char>(c)]; }

char* skip_leading(char* s) {
  while (is_space(*s)) ++s;
  return s;
}

// Moves `end` back over the white space that ends the text at `begin`.
char* skip_trailing(char* begin, char* end) {
  while (end > begin && is_space(end[-1])) --end;
  return end;
}

// What stops each search, besides the NUL that ends the text: the ';' of
// a possible inline comment, and the character sought.
constexpr char kSectionStops[] = "];";
constexpr char kDividerStops[] = "=:;";
constexpr char kCommentStops[] = ";";

// From `from` on, the first of `stops` that is not an ordinary ';', or the
// terminating NUL, in the text starting at `text`. A ';' starts an inline
// comment only directly after white space; at the very start of `text` it
// follows none, so it is ordinary text.
char* scan(char* text, char* from, const char* stops) {
  for (char* p = from;; ++p) {
    p += strcspn(p, stops);
    if (*p != ';' || (p > text && is_space(p[-1]))) return p;
  }
}

// Whether `line` began with the UTF-8 byte-order mark.
bool has_bom(const char* line) {
  return static_cast<unsigned char>(line[0]) == 0xEF && static_cast<unsigned char>(line[1]) == 0xBB &&
         static_cast<unsigned char>(line[2]) == 0xBF;
}

void set_section(char (&section)[kSectionSize], const char* name) {
  size_t len = strnlen(name, kSectionSize - 1);
  memcpy(section, name, len);
  section[len] = '\0';
}

// A "[name]" line, `text` pointing at the '['. False when no ']' comes
// before an inline comment or the end of the text.
bool read_section_line(char* text, char (&section)[kSectionSize]) {
  char* close = scan(text + 1, text + 1, kSectionStops);
  if (*close != ']') return false;
  *close = '\0';
  set_section(section, text + 1);
  return true;
}

// The divider of an entry: the first '=' before any inline comment, and
// only when there is none the first ':'. One pass finds both, since the
// two searches would stop at the same comment. `at` is null when there is
// neither; `stop` is where the pass ended: at the '=', or at the first
// inline comment or the end of the text.
struct Divider {
  char* at;
  char* stop;
};

Divider find_divider(char* text) {
  char* colon = nullptr;
  for (char* p = text;; ++p) {
    p = scan(text, p, kDividerStops);
    if (*p == '=') return {p, p};
    if (*p != ':') return {colon, p};
    if (!colon) colon = p;
  }
}

// A "name = value" line. False when it has no divider or the handler
// rejects the entry. The value ends at its inline comment or at the end of
// the line, less its trailing white space; this also drops the white space
// that ends the line.
bool read_entry_line(char* text, const char* section, ini_handler handler, void* user) {
  Divider divider = find_divider(text);
  if (!divider.at) return false;
  char* value = skip_leading(divider.at + 1);
  // After a ':' the divider's pass has already found the value's comment or
  // end; only a ';' opening the value is read differently there (as text).
  char* value_stop = divider.stop > value ? divider.stop : scan(value, value, kCommentStops);
  char* value_end = skip_trailing(value, value_stop);
  *skip_trailing(text, divider.at) = '\0';
  *value_end = '\0';
  return handler(user, section, text, value) != 0;
}

// Whether one line, already read into `line`, is accepted. White space at
// the end of the line matters only to an entry's value, which drops it.
bool read_line(char* line, bool first, char (&section)[kSectionSize], ini_handler handler, void* user) {
  if (first && has_bom(line)) line += 3;
  char* text = skip_leading(line);
  switch (*text) {
    case '\0':
    case ';':
    case '#':
      return true;
    case '[':
      return read_section_line(text, section);
    default:
      return read_entry_line(text, section, handler, user);
  }
}

}  // namespace

TORM_EXPORT int ini_parse_file(FILE* file, ini_handler handler, void* user) {
  if (!file || !handler) return -EINVAL;
  char line[kLineSize];
  char section[kSectionSize] = "";
  int lineno = 0;
  int result = 0;
  // The stream is this call's for the whole reading: lock it once, not
  // once per line.
  flockfile(file);
  for (;;) {
    // fgets gives null at the end and on a failed read alike; the failed
    // read has set errno, an error flag left from before has not.
    errno = 0;
    if (!fgets_unlocked(line, kLineSize, file)) {
      if (ferror_unlocked(file) && errno != 0) result = -errno;
      break;
    }
    // A line whose number an int cannot hold could not be reported.
    if (lineno == INT_MAX) {
      result = -EOVERFLOW;
      break;
    }
    ++lineno;
    if (!read_line(line, lineno == 1, section, handler, user)) {
      result = lineno;
      break;
    }
  }
  funlockfile(file);
  return result;
}

TORM_EXPORT int ini_parse(const char* filename, ini_handler handler, void* user) {
  if (!filename || !handler) return -EINVAL;
  torm::File file(fopen(filename, "r"));
  if (!file) return -1;
  return ini_parse_file(file.get(), handler, user);
}
