// SPDX-License-Identifier: MIT
// The parser of the kernel's device-event messages (see uevent.h).
#include "uevent.h"

#include <array>

namespace devd {

namespace {

constexpr std::array<std::string_view, kKinds> kKindNames = {"add",    "remove", "change", "move",
                                                             "bind",   "unbind", "online", "offline"};

// The four entries every kernel event carries, which the parser checks.
enum Known { kAction, kDevpath, kSubsystem, kSeqnum, kKnown };

struct KnownKey {
  std::string_view prefix;  // "NAME="
  const char* repeated;
  const char* missing;
};

constexpr std::array<KnownKey, kKnown> kKnownKeys = {{
    {"ACTION=", "ACTION repeated", "no ACTION entry"},
    {"DEVPATH=", "DEVPATH repeated", "no DEVPATH entry"},
    {"SUBSYSTEM=", "SUBSYSTEM repeated", "no SUBSYSTEM entry"},
    {"SEQNUM=", "SEQNUM repeated", "no SEQNUM entry"},
}};

ParseResult refused(const char* reason) { return {Parsed::malformed, reason}; }

// Why `entry` cannot be an entry, or null when it can.
const char* check_entry(std::string_view entry) {
  if (entry.empty()) return "empty entry";
  if (entry.size() > kMaxEntry) return "entry longer than 4094 characters";
  if (entry.find('\n') != std::string_view::npos) return "newline in an entry";
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return "entry without NAME=";
  return nullptr;
}

// A decimal number of at most 20 digits that fits 64 bits.
bool parse_seqnum(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Notes the value of a known entry; the reason when it is one repeated.
const char* note_known(std::string_view entry, std::array<std::optional<std::string_view>, kKnown>& known) {
  for (size_t k = 0; k < kKnown; k++) {
    if (!entry.starts_with(kKnownKeys[k].prefix)) continue;
    if (known[k]) return kKnownKeys[k].repeated;
    known[k] = entry.substr(kKnownKeys[k].prefix.size());
    return nullptr;
  }
  return nullptr;
}

// The header's kind and path against the entries that repeat them.
const char* check_known(const std::array<std::optional<std::string_view>, kKnown>& known,
                        std::string_view action, Uevent* event) {
  for (size_t k = 0; k < kKnown; k++)
    if (!known[k]) return kKnownKeys[k].missing;
  if (*known[kAction] != action) return "ACTION differs from the header";
  if (*known[kDevpath] != event->devpath) return "DEVPATH differs from the header";
  if (known[kSubsystem]->empty()) return "empty SUBSYSTEM";
  if (!parse_seqnum(*known[kSeqnum], &event->seqnum)) return "SEQNUM is not a decimal number";
  event->subsystem = *known[kSubsystem];
  return nullptr;
}

// The header ACTION@DEVPATH into the event; the reason when it is not one.
const char* parse_header(std::string_view header, std::string_view* action, Uevent* event) {
  size_t at = header.find('@');
  if (at == std::string_view::npos) return "no '@' in the header";
  *action = header.substr(0, at);
  std::optional<Kind> kind = kind_from_name(*action);
  if (!kind) return "unknown kind of event";
  event->kind = *kind;
  event->devpath = header.substr(at + 1);
  if (event->devpath.empty() || event->devpath[0] != '/') return "DEVPATH does not start with '/'";
  return nullptr;
}

}  // namespace

std::string_view kind_name(Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::optional<Kind> kind_from_name(std::string_view name) {
  for (size_t k = 0; k < kKinds; k++)
    if (kKindNames[k] == name) return static_cast<Kind>(k);
  return std::nullopt;
}

ParseResult parse_uevent(std::string_view message, Uevent* event) {
  event->entries.clear();
  if (message.empty()) return refused("empty message");
  if (message.size() > kMaxMessage) return refused("longer than 8192 bytes");
  if (message.starts_with("libudev")) return {Parsed::user_space, "a user-space device manager's message"};
  if (message.back() != '\0') return refused("not NUL-terminated");

  size_t header_end = message.find('\0');
  std::string_view action;
  if (const char* why = parse_header(message.substr(0, header_end), &action, event)) return refused(why);

  std::array<std::optional<std::string_view>, kKnown> known;
  for (size_t pos = header_end + 1; pos < message.size();) {
    size_t end = message.find('\0', pos);  // found: the message ends with a NUL
    std::string_view entry = message.substr(pos, end - pos);
    pos = end + 1;
    if (event->entries.size() == kMaxEntries) return refused("more than 128 entries");
    if (const char* why = check_entry(entry)) return refused(why);
    if (const char* why = note_known(entry, known)) return refused(why);
    event->entries.push_back(entry);
  }
  if (const char* why = check_known(known, action, event)) return refused(why);
  return {Parsed::ok, nullptr};
}

}  // namespace devd
