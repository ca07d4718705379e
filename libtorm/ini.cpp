// Line-oriented INI reader.
#include "ini.h"

#include <string.h>

#include "internal.h"

namespace {

// fgets fills at most 4095 bytes and the NUL; a longer physical line comes
// back in pieces, each handled and counted as a line of its own.
constexpr int kLineSize = 4096;
// A section name keeps at most 49 bytes.
constexpr size_t kSectionSize = 50;

// The C locale's white-space class, independent of the caller's locale.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Cuts trailing white space off `s` in place.
void strip_trailing(char* s) {
  char* end = s + strlen(s);
  while (end > s && is_space(end[-1])) *--end = '\0';
}

char* skip_leading(char* s) {
  while (is_space(*s)) ++s;
  return s;
}

// The first `wanted` in `s`, or where the search stopped: at an inline
// comment (a ';' directly after white space) or at the terminating NUL.
// The first character of `s` counts as following ordinary text, so a ';'
// there is not a comment. With `wanted` NUL only the comment is sought.
char* find_or_comment(char* s, char wanted) {
  bool after_space = false;
  for (; *s != '\0'; ++s) {
    if (*s == wanted) break;
    if (*s == ';' && after_space) break;
    after_space = is_space(*s);
  }
  return s;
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
  char* close = find_or_comment(text + 1, ']');
  if (*close != ']') return false;
  *close = '\0';
  set_section(section, text + 1);
  return true;
}

// The divider of an entry: the first '=' before any inline comment, and
// only when there is none the first ':'. Null when there is neither.
char* find_divider(char* text) {
  char* divider = find_or_comment(text, '=');
  if (*divider != '=') divider = find_or_comment(text, ':');
  return (*divider == '=' || *divider == ':') ? divider : nullptr;
}

// A "name = value" line. False when it has no divider or the handler
// rejects the entry.
bool read_entry_line(char* text, const char* section, ini_handler handler, void* user) {
  char* divider = find_divider(text);
  if (!divider) return false;
  *divider = '\0';
  char* name = text;
  strip_trailing(name);
  char* value = skip_leading(divider + 1);
  *find_or_comment(value, '\0') = '\0';
  strip_trailing(value);
  return handler(user, section, name, value) != 0;
}

// Whether one line, already read into `line`, is accepted.
bool read_line(char* line, bool first, char (&section)[kSectionSize], ini_handler handler, void* user) {
  if (first && has_bom(line)) line += 3;
  strip_trailing(line);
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
  while (fgets(line, kLineSize, file)) {
    ++lineno;
    if (!read_line(line, lineno == 1, section, handler, user)) return lineno;
  }
  return 0;
}

TORM_EXPORT int ini_parse(const char* filename, ini_handler handler, void* user) {
  if (!filename || !handler) return -EINVAL;
  torm::File file(fopen(filename, "r"));
  if (!file) return -1;
  return ini_parse_file(file.get(), handler, user);
}
