#pragma once

// How deeply a JSON text nests its arrays and objects, found by one pass over
// the bytes without building anything. The engine's servers refuse a body or
// a websocket message nested deeper than kMaxJsonDepth before it is parsed:
// the parsed value would be copied and walked recursively, and a few hundred
// thousand brackets are enough to overflow a thread's stack.

#include <cstddef>
#include <string_view>

namespace orvex::http {

// Far beyond any message a panel or an NMOS controller sends.
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when no array or object in the text lies more than limit levels deep
// (the outermost is level 1). Brackets inside strings do not count; the text
// need not be valid JSON: the parser that follows judges that.
bool JsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace orvex::http
