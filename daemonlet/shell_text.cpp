// SPDX-License-Identifier: MIT
#include "shell_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace runner {
namespace {

// Names of this prefix belong to the text the runner generates.
constexpr std::string_view kOwnPrefix = "__torm_";

bool is_name_char(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return alpha || (!first && c >= '0' && c <= '9');
}

// `value` as one single-quoted shell word: nothing in it is special.
void append_quoted(std::string& out, std::string_view value) {
  out += '\'';
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
}

// 32 hexadecimal digits that no output of the shell's can match by
// accident. Not a secret: it only tells the framing's lines from the rest.
std::string make_token() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(getpid()) << 32) ^
                             static_cast<unsigned long long>(now.tv_sec);
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace

bool is_shell_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (!is_name_char(name[i], i == 0)) return false;
  return true;
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

const char* find_variable(char* const* env, std::string_view name) {
  for (; *env; env++) {
    std::string_view entry = *env;
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return *env + name.size() + 1;
  }
  return nullptr;
}

ShellText::ShellText(std::string_view command, char* const* settings) : token_(make_token()) {
  append_quoted(command_, command);
  for (; *settings; settings++) {
    std::string_view entry = *settings;
    std::string_view name = entry_name(entry);
    if (name.size() < entry.size() && is_shell_name(name) && !name.starts_with(kOwnPrefix))
      settings_.emplace_back(name);
  }
}

// Every new shell first closes the descriptor it opened its text through
// and keeps its options as they are at its start, for the commands to start
// with again: $- to tell a change, and `set +o`'s commands to undo it.
std::string ShellText::set_up(bool report) const {
  std::string text = "\\exec 4<&-; __torm_start=$-; __torm_options=$(\\set +o)";
  if (report) text.append("; \\set; \\printf '").append(token_).append(" e\\n'");
  return text + "\n";
}

bool ShellText::learn(std::string_view line) {
  if (line.size() > token_.size() && line.starts_with(token_) && line.substr(token_.size()) == " e") return true;
  std::string_view name = entry_name(line);
  if (name.size() == line.size() || !is_shell_name(name) || is_setting(name)) return false;
  for (const std::string& known : shell_names_)
    if (known == name) return false;
  shell_names_.emplace_back(name);
  return false;
}

bool ShellText::is_setting(std::string_view name) const {
  for (const std::string& setting : settings_)
    if (setting == name) return true;
  return false;
}

// A setting that an entry of the last request replaced is given back as the
// commands had left it: the value saved before that entry, or unset.
void ShellText::append_restores(std::string& text, const std::vector<std::string>& last) const {
  for (const std::string& name : last) {
    if (!is_setting(name)) continue;
    text.append(" && { case ${__torm_h_").append(name).append("-} in s) \\command export ").append(name);
    text.append("=\"$__torm_s_").append(name).append("\";; esac; }");
  }
}

void ShellText::append_saves(std::string& text, const std::vector<std::string>& entries) const {
  for (const std::string& entry : entries) {
    std::string_view name = entry_name(entry);
    if (!is_setting(name)) continue;
    text.append(" && __torm_h_").append(name).append("=${").append(name).append("+s} __torm_s_");
    text.append(name).append("=${").append(name).append("-}");
  }
}

std::string ShellText::request(const std::vector<std::string>& entries, const std::vector<std::string>& last) const {
  std::string text = "\\unset -f command printf; \\command unset __torm_rc";
  for (const std::string& name : last) text.append(" ").append(name);
  append_restores(text, last);
  append_saves(text, entries);
  if (!entries.empty()) {
    text += " && \\command export";
    for (const std::string& entry : entries) {
      size_t eq = entry.find('=');
      text.append(" ").append(entry, 0, eq + 1);
      append_quoted(text, std::string_view(entry).substr(eq + 1));
    }
  }
  text.append(" || { \\printf '").append(token_).append(" r\\n'; \\exit 0; }; \\printf '").append(token_);
  text.append(" s\\n'; { \\eval ").append(command_).append("; } >&2; __torm_rc=$?; ");
  // The options go back to those of a new shell.
  text.append("case $- in \"${__torm_start-}\") ;; *) \\eval \"${__torm_options-}\";; esac; ");
  text.append("\\unset -f printf; \\printf '").append(token_).append(" %d\\n' \"$__torm_rc\"\n");
  return text;
}

ShellText::Line ShellText::classify(std::string_view line, int* status) const {
  std::string_view mine = std::string_view(token_);
  if (line.size() <= mine.size() || !line.starts_with(mine) || line[mine.size()] != ' ') return Line::kOther;
  std::string_view rest = line.substr(mine.size() + 1);
  if (rest == "s") return Line::kStarted;
  if (rest == "r") return Line::kRetry;
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string_view::npos)
    return Line::kOther;
  // A function may return more than 255 (dash keeps `return 300` whole):
  // the status is what an exit with it would give.
  *status = atoi(std::string(rest).c_str()) & 0xff;
  return Line::kStatus;
}

}  // namespace runner
