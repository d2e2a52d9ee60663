#pragma once

// The texts automation makes of a run's variables: placeholders "{{name}}" in
// action texts, and times.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orvex::automation {

// The text with each "{{ name }}" whose name (letters, digits, "-", "." and
// "_") is a variable replaced by its value; every other placeholder stays as
// written. Values are inserted as they are.
std::string ExpandTemplate(std::string_view text, const std::map<std::string, std::string>& variables);

// Milliseconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC).
std::string FormatUtcIso8601(long long ms);

// True when the text holds a CR, an LF or a NUL: such a text would split or
// cut an HTTP header or a gRPC metadata entry.
bool BreaksHeaderLine(std::string_view text);

// True when the text can name an HTTP header: one or more letters, digits
// and the marks !#$%&'*+-.^_`|~. A name with a blank, a colon or nothing in
// it makes a header line that servers refuse or read as another header.
bool IsHeaderName(std::string_view text);

// An HTTP time-out of the actions and logins in whole seconds: the ms
// rounded up, 5 s for 0 or less.
int HttpTimeoutSeconds(std::int32_t timeout_ms);

}  // namespace orvex::automation
