/*
 * Expands placeholders in one pass from left to right, prints epoch milliseconds as UTC text, and
 * tests whether a text fits into a header's name or line. The functions share no state and need no
 * order of calls.
 */
#include "automation/AutomationTemplate.h"

#include <cstdio>
#include <ctime>

namespace orvex::automation {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string ExpandTemplate(std::string_view text, const std::map<std::string, std::string>& variables) {
  std::string result;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t open = text.find("{{", position);
    if (open == std::string_view::npos) break;
    // An opening without a closing pair ends the scan; the rest of the text is copied below as it
    // stands.
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    result.append(text.substr(position, open - position));
    std::string_view name = text.substr(open + 2, close - open - 2);
    while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    bool valid = !name.empty();
    for (const char c : name) valid = valid && IsNameCharacter(c);
    // An invalid name skips the lookup and ends like an unknown one: the placeholder is copied
    // with its braces.
    const auto it = valid ? variables.find(std::string(name)) : variables.end();
    if (it != variables.end()) {
      result.append(it->second);
    } else {
      result.append(text.substr(open, close + 2 - open));
    }
    // The scan goes on in text and not in result, so a value that itself holds "{{x}}" is not
    // expanded again.
    position = close + 2;
  }
  if (position < text.size()) result.append(text.substr(position));
  return result;
}

std::string FormatUtcIso8601(long long ms) {
  // Times before the epoch round down to the second before.
  long long seconds = ms / 1000;
  long long milliseconds = ms % 1000;
  // Division truncates toward zero: -1 ms gives 0 s and -1 ms, corrected here to -1 s and 999 ms.
  if (milliseconds < 0) {
    milliseconds += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03lldZ", milliseconds);
  return text;
}

// The explicit length 3 keeps the NUL in the searched set.
bool BreaksHeaderLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool IsHeaderName(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace orvex::automation
