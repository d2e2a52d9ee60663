#pragma once

// Makes what a peer sent safe to log: control bytes, backslash and bytes above
// 0x7E become \xNN, so that no peer can start a line of its own or hide in one.

#include <cstddef>
#include <string>
#include <string_view>

std::string EscapeForLog(std::string_view text);

// The most bytes of one log line's message: what a peer or client sent is
// logged in part, not in whole, so that no statement writes a line of MBs.
inline constexpr std::size_t kMaxLogMessageBytes = 16384;

// The longest start of a UTF-8 text of at most limit bytes that does not end
// inside a character: where such a text may be cut.
std::size_t Utf8CutPoint(std::string_view text, std::size_t limit);

// The text cut to at most limit bytes (at a character's start), followed by
// " [... N more bytes]" when it was longer.
std::string BoundLogLine(std::string text, std::size_t limit = kMaxLogMessageBytes);

// The text with every byte that does not belong to a well-formed UTF-8
// character (a stray continuation byte, a cut or overlong sequence, a
// surrogate, a code point past U+10FFFF) replaced by U+FFFD: what a peer sent,
// made fit for a protobuf string, which every client refuses to read unless
// it is valid UTF-8.
std::string ValidUtf8Text(std::string_view text);

// The most bytes of a caller's text that a refusal quotes.
inline constexpr std::size_t kMaxQuotedBytes = 256;

// A caller's text as a refusal quotes it: in single quotes, made valid UTF-8,
// and when longer than limit cut there (at a character's start) with "..."
// and its whole length after the quote, as in 'abc...' (3000000 bytes): a
// refusal is logged and answered, and neither should carry the input whole.
std::string QuotedForRefusal(std::string_view text, std::size_t limit = kMaxQuotedBytes);
