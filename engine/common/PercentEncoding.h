#pragma once

// Text written into a part of a URI (RFC 3986 2.1): every byte but ASCII
// letters, digits and the marks the caller keeps becomes "%XX" in upper-case
// hex, so that no sign of the text reads as part of the URI around it.

#include <string>
#include <string_view>

namespace orvex {

class PercentEncoding {
 public:
  static std::string Encode(std::string_view text, std::string_view kept);
};

}  // namespace orvex
