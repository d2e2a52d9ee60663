/*
 * Maps each ConfigValueError to a fixed English phrase through a table indexed by the error's
 * numeric value. The phrases are sentence endings, meant to follow the name of a setting or its
 * value.
 */
#include "config/ConfigValueError.h"

#include <array>

namespace orvex {

std::string_view describe(ConfigValueError error) {
  // Order is the contract here: each phrase must stand at the position equal to its enumerator's
  // number, so value 3 gives "is out of range". A new error needs its phrase at the matching place
  // and a larger array size. With too few phrases for the size, the remaining entries would be
  // empty views without a compile error.
  static constexpr std::array<std::string_view, 31> kPhrases = {
      "is empty",
      "is not a number",
      "has unexpected characters after the value",
      "is out of range",
      "is not one of true/false, yes/no, on/off or 1/0",
      "is not a valid IPv4 address",
      "is an IPv6 address, which is not supported here",
      "is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server",
      "has an IPv6 address without brackets; write it as [address]:port",
      "is neither an IPv4 address nor a network interface name",
      "is not an IPv4 multicast address (224.0.0.0/4)",
      "is not a valid host",
      "is not a valid host:port",
      "is not a valid hostname",
      "is not a valid file path",
      "is not a known audio provider",
      "is not supported: Orvex Core does not include ASIO, use WINDOWS_WASAPI",
      "is not a valid UUID",
      "is not off, permissive or required",
      "is not auto, ipv4 or ipv6",
      "is a directory, not a file",
      "is in a directory that does not exist",
      "is not a plain file name without directories",
      "is empty, but certificate_file and private_key_file must be set together",
      "is for a setting Orvex Core does not have",
      "cannot be kept in a settings file: it would be read back otherwise (white space at either end, a ';' "
      "after white space, a blank line, a line after the first that begins with '#' or ';', a carriage return "
      "or a NUL byte)",
      "is a file or folder Orvex Core keeps its own data in",
      "is not a list of STUN servers (stun:host[:port] or stuns:host[:port])",
      "is both the NMOS node's and its device's id: each needs an id of its own",
      "holds a control character (a tab or a line break), which no DNS-SD instance name may hold",
      "has a zone that is not a network interface on this machine",
  };
  const auto index = static_cast<std::size_t>(error);
  // A value beyond the table gets the general phrase instead of reading past the array. The
  // returned view points to a string literal, so callers may keep it for as long as the program
  // runs.
  if (index < kPhrases.size()) return kPhrases[index];
  return "is invalid";
}

}  // namespace orvex
