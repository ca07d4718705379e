// SPDX-License-Identifier: MIT
// The device-event message parser of torm-devd over the raw input, copied
// into a block of exactly its size so that any read past the message is
// seen. A message that is taken must be exactly its header and entries,
// each within the bounds; one that is refused must say why.
#include <string>

#include "fuzz_support.h"
#include "uevent.h"

namespace {

// The value of a decimal text, which must fit 64 bits.
uint64_t decimal(std::string_view digits) {
  unsigned __int128 v = 0;
  for (char c : digits) {
    FUZZ_REQUIRE(c >= '0' && c <= '9');
    v = v * 10 + static_cast<unsigned>(c - '0');
    FUZZ_REQUIRE(v <= UINT64_MAX);
  }
  return static_cast<uint64_t>(v);
}

void check_taken(std::string_view message, const devd::Uevent& ev) {
  FUZZ_REQUIRE(!ev.devpath.empty() && ev.devpath[0] == '/');
  FUZZ_REQUIRE(!ev.subsystem.empty());
  FUZZ_REQUIRE(ev.entries.size() <= devd::kMaxEntries);
  std::string rebuilt = std::string(devd::kind_name(ev.kind)) + "@" + std::string(ev.devpath) + '\0';
  bool seqnum_seen = false;
  for (std::string_view e : ev.entries) {
    FUZZ_REQUIRE(!e.empty() && e.size() <= devd::kMaxEntry);
    FUZZ_REQUIRE(e.find('\n') == std::string_view::npos);
    FUZZ_REQUIRE(e.find('=') != std::string_view::npos && e.find('=') > 0);
    FUZZ_REQUIRE(e.data() >= message.data() && e.data() + e.size() <= message.data() + message.size());
    if (e.starts_with("SEQNUM=")) {
      FUZZ_REQUIRE(!seqnum_seen);
      seqnum_seen = true;
      FUZZ_REQUIRE(e.size() > 7 && decimal(e.substr(7)) == ev.seqnum);
    }
    rebuilt += std::string(e) + '\0';
  }
  FUZZ_REQUIRE(seqnum_seen);
  FUZZ_REQUIRE(rebuilt == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Block block(size, 0);
  if (size) memcpy(block.get(), data, size);
  std::string_view message(block.get(), size);
  devd::Uevent ev;
  devd::ParseResult r = devd::parse_uevent(message, &ev);
  if (r.status == devd::Parsed::ok) {
    FUZZ_REQUIRE(r.reason == nullptr);
    check_taken(message, ev);
  } else {
    FUZZ_REQUIRE(r.reason != nullptr);
    bool foreign = size > 0 && size <= devd::kMaxMessage && message.starts_with("libudev");
    FUZZ_REQUIRE((r.status == devd::Parsed::user_space) == foreign);
  }
  return 0;
}
