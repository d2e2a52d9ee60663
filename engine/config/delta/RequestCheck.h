#pragma once

// The checks every item of an Add, Set, Update or Join request passes before a
// service acts on it, read from the message itself: enum fields hold a value
// the schema knows, floating-point fields are numbers, texts and lists of
// texts stay within their limits (so that no listing can outgrow what a
// client receives by default), sample rates, channel counts and ports are not
// negative. Each finding names the field by its path and the value sent.

#include <cstddef>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

class RequestCheck {
 public:
  // Names, labels, pages and categories: free texts a user types.
  static constexpr std::size_t kMaxNameBytes = 256;
  // Every other text: addresses, paths, keys, identifiers.
  static constexpr std::size_t kMaxTextBytes = 4096;
  // A list of texts: one label per channel at most; other lists less.
  static constexpr int kMaxLabelEntries = 256;
  static constexpr int kMaxListEntries = 64;

  // A free text a user types (the field at path) against kMaxNameBytes: the
  // same judgement as Problem gives a name field; empty when it fits.
  static std::string NameProblem(std::string_view path, std::string_view text);

  // A name the engine makes up from other texts, cut to kMaxNameBytes at a
  // character's start so that it passes NameProblem.
  static std::string FitName(std::string text);

  // The first problem of the message, or an empty text.
  static std::string Problem(const google::protobuf::Message& item);

  // As Problem, logged as an ERROR "<what>: refusing <item>, <problem>" when
  // there is one; true when the item passes.
  static bool Passes(const google::protobuf::Message& item, std::string_view what, std::string_view item_name);
};
