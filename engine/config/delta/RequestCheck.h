#pragma once

// The checks every item of an Add, Set, Update or Join request passes before a
// service acts on it, read from the message itself: enum fields hold a value
// the schema knows, floating-point fields are numbers, texts and lists of
// texts stay within their limits (so that no listing can outgrow what a
// client receives by default), sample rates, channel counts, ports, device
// numbers and panel ids are not negative, and a text the engine hands to the
// system as an address, host, interface or link holds no NUL byte.
// Each finding names the field by its path and the value sent.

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
  // The items of one request that answers each of them with a record of its
  // own (a status with a text, a position): far more than a core runs, few
  // enough that the answer stays well inside what a client receives.
  static constexpr int kMaxRequestItems = 4096;

  // A free text a user types (the field at path) against kMaxNameBytes: the
  // same judgement as Problem gives a name field; empty when it fits.
  static std::string NameProblem(std::string_view path, std::string_view text);
  // Any other text (the field at path) against kMaxTextBytes, as Problem
  // judges it; empty when it fits.
  static std::string TextProblem(std::string_view path, std::string_view text);

  // Why a request naming count items (what: "webcams", "recordings") may
  // not be answered item by item, or an empty text: "<method> names at most
  // 4096 <what> a request, not <count>". The service refuses such a request
  // whole, before it changes anything.
  static std::string ItemsProblem(std::string_view method, std::string_view what, int count);

  // A name the engine makes up from other texts, cut to kMaxNameBytes at a
  // character's start so that it passes NameProblem.
  static std::string FitName(std::string text);

  // The first problem of the message, or an empty text. An inbound, outbound
  // or duplex stream may not take a session id of the scheduled events' band.
  static std::string Problem(const google::protobuf::Message& item);

  // Why a stream the engine is asked for may not take the session id (it is
  // in the scheduled events' band), or an empty text: Problem's judgement of
  // a stream's id, for the records that make a stream under an id of their
  // own (an input device's direct out is an outbound stream).
  static std::string EventSessionProblem(std::uint32_t session_id);

  // The first negative number of the message where Problem would refuse one,
  // or the first number that is not finite (the other checks left out), or an
  // empty text: an automation rule is judged by it.
  static std::string SignProblem(const google::protobuf::Message& item);

  // The first negative number, text over its limit or list of texts over its
  // number of entries where Problem would refuse one (enum values and the
  // other checks left out), or an empty text: a record read back from the
  // stored document is judged by it, as its message. A stored inbound,
  // outbound or duplex stream is refused a session id of the scheduled
  // events' band, as Problem refuses it.
  static std::string StoredProblem(const google::protobuf::Message& item);

  // The first enum value of the message that the schema does not know, the
  // other checks left out, or an empty text. A stored record that runs with
  // such a code where it is not used (a disabled direct out's codec, an audio
  // forwarder's video codec) would be listed with it, and the configuration
  // fetched back refused when applied again: a start judges such records by
  // it and leaves one it refuses to a later start, the stored document
  // keeping it (a code of a newer engine comes back with that engine).
  static std::string CodeProblem(const google::protobuf::Message& item);

  // Throws std::runtime_error with StoredProblem's text when there is one. A
  // record read from the stored document calls it with its message, so that
  // the section reader leaves that entry out with the reason (the document is
  // kept as it was) and reads the rest.
  static void ThrowOnStoredProblem(const google::protobuf::Message& item);

  // As ThrowOnStoredProblem, for a record with ToProto(Message*): the record
  // as the API's message would carry it.
  template <typename Message, typename Record>
  static void ThrowOnStoredProblemOf(const Record& record) {
    Message message;
    record.ToProto(&message);
    ThrowOnStoredProblem(message);
  }

  // As Problem, logged as an ERROR "<what>: refusing <item>, <problem>" when
  // there is one; true when the item passes.
  static bool Passes(const google::protobuf::Message& item, std::string_view what, std::string_view item_name);
};
