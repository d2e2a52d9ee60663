#pragma once

#include <compare>
#include <string>

namespace orvex {

// A UUID kept as its 36-character text in lower case (checked by parseUuid).
struct Uuid {
  std::string text;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace orvex
