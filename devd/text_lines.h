// SPDX-License-Identifier: MIT
// Files of lines "NAME<separator>VALUE", as /proc's status files ("Uid:\t")
// and the device tree's properties ("DEVPATH=") are.
#pragma once

#include <optional>
#include <string_view>

namespace devd {

// The value of the first line of `text` that starts with `name` and
// `separator`, or nothing; lines end with '\n'.
inline std::optional<std::string_view> line_value(std::string_view text, std::string_view name, char separator) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == separator)
      return line.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace devd
