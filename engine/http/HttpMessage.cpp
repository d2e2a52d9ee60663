/*
 * Finds headers by name and query parameters by decoded name, scanning the stored list or text
 * afresh on each call, so a change to those fields shows in the next lookup.
 */
#include "http/HttpMessage.h"

#include <algorithm>
#include <cctype>

namespace orvex::http {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// The pointer refers into the list and holds only until the list changes.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringCase(key, name)) return &value;
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // A "%" without two hex digits after it stays as text: "50%" comes out unchanged.
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() &&
               HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a "/".
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  const auto* found = FindHeader(headers, name);
  return found ? *found : std::string();
}

bool Request::hasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }

std::optional<std::string> Request::queryParameter(std::string_view name) const {
  std::string_view rest(query);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // Pairs are split before decoding, so an encoded "%26" stays inside its value. A bare "flag"
    // yields an empty string, not nullopt.
    if (PercentDecoded(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : PercentDecoded(pair.substr(eq + 1));
    // npos + 1 wraps to 0, so without this exit the last pair would repeat forever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

void Response::setHeader(std::string_view name, std::string value) {
  // The replacement goes to the end of the list, not to the old entry's position.
  std::erase_if(headers, [&](const auto& entry) { return EqualsIgnoringCase(entry.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  const auto* found = FindHeader(headers, name);
  return found ? *found : std::string();
}

}  // namespace orvex::http
