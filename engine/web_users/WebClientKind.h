#pragma once

// Which kind of client talks to the panel server: a browser or the companion app.

#include <cstdint>
#include <string_view>

namespace orvex {

enum class WebClientKind : std::uint8_t { browser = 0, companion = 1 };

// From the "X-Orvex-Client" and "User-Agent" values (empty when absent).
WebClientKind ClassifyWebClient(std::string_view clientHeader, std::string_view userAgent);
// "browser" or "dedavovev".
const char* WebClientKindName(WebClientKind kind);

}  // namespace orvex
