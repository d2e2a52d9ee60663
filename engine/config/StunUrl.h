#pragma once

// A STUN server's URL as the engine's own peer connections and the browsers'
// take it: "stun:host[:port]" or "stuns:host[:port]" (RFC 7064), no query.
// The one reading of such a URL: the engine's peer, the list handed to the
// panel page and the settings that store the list all ask it, so that an
// entry the browser would refuse (its whole peer connection with it) never
// reaches the page.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct StunUrl {
  std::string hostname;
  std::uint16_t port = 3478;
  bool secure = false;

  // The URL's parts, or why it is no STUN URL.
  static std::expected<StunUrl, std::string> Parse(std::string_view url);
  // The URLs of a stun_servers list: entries apart by commas or white space,
  // "stun:" put in front of one without "stun:" or "stuns:", and the word the
  // settings file keeps an emptied list as giving none.
  static std::vector<std::string> ListUrls(std::string_view list);
  // Why such a list cannot be stored: its first entry that is no STUN URL,
  // named as a refusal reads; empty when every entry is one.
  static std::string ListProblem(std::string_view list);
};

}  // namespace orvex
