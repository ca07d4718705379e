/* SPDX-License-Identifier: MIT */
// The kernel's device-event messages: the kinds of event, and the parser of
// one message as the kernel's netlink socket delivers it,
//   ACTION@DEVPATH \0 KEY=VALUE \0 KEY=VALUE \0 ...
// Every size is bounded, so that any input gives a result and never more
// work or memory than the bounds allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace devd {

enum class Kind : uint8_t { add, remove, change, move, bind, unbind, online, offline };
constexpr size_t kKinds = 8;

// "add", "remove", ... in the order of Kind.
std::string_view kind_name(Kind kind);
std::optional<Kind> kind_from_name(std::string_view name);

// A set of kinds, one bit per kind.
using KindSet = uint8_t;
constexpr KindSet kind_bit(Kind kind) { return static_cast<KindSet>(1u << static_cast<unsigned>(kind)); }

// The bounds. A message is at most kMaxMessage bytes; it holds at most
// kMaxEntries entries after its header; an entry is at most kMaxEntry
// characters, the longest line a daemonlet request can carry whole.
constexpr size_t kMaxMessage = 8192;
constexpr size_t kMaxEntries = 128;
constexpr size_t kMaxEntry = 4094;

// One parsed message. The views point into the message that was parsed.
struct Uevent {
  Kind kind = Kind::add;
  std::string_view devpath;
  std::string_view subsystem;
  uint64_t seqnum = 0;
  std::vector<std::string_view> entries;  // every KEY=VALUE, in message order
};

enum class Parsed {
  ok,
  user_space,  // a message of a user-space device manager, not the kernel's
  malformed,
};

struct ParseResult {
  Parsed status;
  const char* reason;  // why it was refused; null when taken
};

// Parses `message` into `*event`. A message is taken only when it is whole
// and consistent: a known kind, a DEVPATH that starts with '/', the entries
// ACTION and DEVPATH equal to the header's, a SUBSYSTEM, a decimal SEQNUM,
// none of these four repeated, every entry NAME=VALUE with a name, no
// newline, within the bounds above, and the last one NUL-terminated.
ParseResult parse_uevent(std::string_view message, Uevent* event);

}  // namespace devd
