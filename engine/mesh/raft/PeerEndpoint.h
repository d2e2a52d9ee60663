#pragma once

// Host and port of a peer endpoint text, and the gRPC target that reaches it
// (an IP literal is given to gRPC as such, a name goes to its resolver).

#include <optional>
#include <string>
#include <utility>

// Host and port around the last ":"; a bracketed host loses its brackets.
// Nothing when there is no ":" or it is the first or last character.
std::optional<std::pair<std::string, std::string>> SplitEndpoint(const std::string& text);
// "ipv4:host:port", "ipv6:[host]:port", or the endpoint unchanged.
std::string ChannelTarget(const std::string& endpoint);
