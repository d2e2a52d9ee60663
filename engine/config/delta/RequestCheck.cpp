#include "config/delta/RequestCheck.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/EscapeForLog.h"
#include "logging/Log.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// True when the field's name is one of the ends, or ends in "_" and one of them.
bool EndsInWord(const std::string& name, std::initializer_list<std::string_view> ends) {
  for (const std::string_view end : ends)
    if (name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0 &&
        (name.size() == end.size() || name[name.size() - end.size() - 1] == '_'))
      return true;
  return false;
}

// Free texts by their field's name: what a person names or labels.
bool IsNameField(const FieldDescriptor& field) {
  const std::string& name = field.name();
  for (const char* part : {"name", "label", "page", "categor", "hotword", "speaker"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

// Numbers that start at 0, by their field's name: sample rates, channel
// counts and ports; the audio back end's device numbers; and panel ids (a
// panel is the session id of its entity). The records the services build keep
// these in unsigned fields, where a negative value would be refused as the
// large number it turns into there, or taken as another id than the one sent;
// it is refused here as it was sent. Other signed numbers keep their sign's
// meaning: a recording limit of 0 or less is no limit, and a stream version is
// kept whole (an inbound one in 64 bits, a negative outbound one as its 32
// bits, given back as sent), so a version from 2^31 up reaches the engine that
// way.
bool CountsFromZero(const FieldDescriptor& field) {
  return EndsInWord(field.name(), {"sample_rate", "channels", "channel_count", "port", "device_id", "panel_id"});
}

std::string SignProblem(const std::string& path, const FieldDescriptor& field, std::int64_t value) {
  if (value >= 0 || !CountsFromZero(field)) return {};
  return path + " " + std::to_string(value) + " is below 0";
}

std::string LengthProblem(std::string_view path, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return std::string(path) + " is " + std::to_string(text.size()) + " bytes long, over the limit of " +
         std::to_string(limit) + " bytes";
}

std::string TextProblem(const std::string& path, const FieldDescriptor& field, const std::string& text) {
  return LengthProblem(path, text, IsNameField(field) ? RequestCheck::kMaxNameBytes : RequestCheck::kMaxTextBytes);
}

// A text the engine hands to the system as an address, host, interface or
// link: the system's parsers read up to a NUL byte, so "239.1.1.1\0x" would
// be served as 239.1.1.1 while the request and the stored record keep more.
bool IsAddressField(const FieldDescriptor& field) {
  return EndsInWord(field.name(), {"address", "addresses", "ip", "host", "hostname", "uri", "uris", "url",
                                   "interface_name", "interfaces", "group", "groups"});
}

std::string NulProblem(const std::string& path, const FieldDescriptor& field, const std::string& text) {
  const std::size_t at = text.find('\0');
  if (at == std::string::npos || !IsAddressField(field)) return {};
  return path + " holds a NUL byte (at byte " + std::to_string(at) + "), which no address, host or link can";
}

std::string NumberProblem(const std::string& path, double value) {
  if (std::isnan(value)) return path + " is not a number";
  if (std::isinf(value)) return path + " is infinite";
  return {};
}

std::string EnumProblem(const std::string& path, const FieldDescriptor& field, int value) {
  if (field.enum_type()->FindValueByNumber(value) != nullptr) return {};
  return path + " " + std::to_string(value) + " is not a known " + field.enum_type()->name() + " value";
}

// The walk over an item: every check; the signs and the numbers that are not
// finite only (for an automation rule, whose texts have limits of their own:
// a keyword's NaN score would be stored as null, which no start reads back,
// so the rule would be gone after a restart); or the signs, the lengths of texts
// and the number of entries of lists of texts (for a record read back from
// the stored document: a document written by hand, uploaded or kept from an
// older engine holds texts no request could bring, which a configuration
// fetched and applied again would be refused for). Enum values are left out
// there: a stored code is the record's own, kept as it stands; or the enum
// values alone (for a stored record at a start: one the engine would run and
// list with a code the API refuses is left to a later start instead).
enum class Checks { kAll, kSigns, kStored, kCodes };

std::string MessageProblem(const Message& message, const std::string& prefix, Checks checks);

std::string FieldProblem(const Message& message, const FieldDescriptor& field, const std::string& path, int index,
                         Checks checks) {
  const Reflection& r = *message.GetReflection();
  const bool repeated = index >= 0;
  const auto type = field.cpp_type();
  const bool real = type == FieldDescriptor::CPPTYPE_FLOAT || type == FieldDescriptor::CPPTYPE_DOUBLE;
  if (checks == Checks::kCodes && type != FieldDescriptor::CPPTYPE_ENUM && type != FieldDescriptor::CPPTYPE_MESSAGE)
    return {};
  if (checks != Checks::kAll && checks != Checks::kCodes && type != FieldDescriptor::CPPTYPE_INT32 &&
      type != FieldDescriptor::CPPTYPE_INT64 && type != FieldDescriptor::CPPTYPE_MESSAGE &&
      !(checks == Checks::kStored && type == FieldDescriptor::CPPTYPE_STRING) && !(checks == Checks::kSigns && real))
    return {};
  switch (type) {
    case FieldDescriptor::CPPTYPE_STRING: {
      if (field.type() == FieldDescriptor::TYPE_BYTES) return {};
      const std::string& text = repeated ? r.GetRepeatedString(message, &field, index) : r.GetString(message, &field);
      // A stored record is taken as it was served; a request is refused.
      if (checks == Checks::kAll)
        if (std::string problem = NulProblem(path, field, text); !problem.empty()) return problem;
      return TextProblem(path, field, text);
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
      return NumberProblem(path, repeated ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return NumberProblem(path,
                           repeated ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
    case FieldDescriptor::CPPTYPE_INT32:
      return SignProblem(path, field, repeated ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
    case FieldDescriptor::CPPTYPE_INT64:
      return SignProblem(path, field, repeated ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_ENUM:
      return EnumProblem(path, field,
                         repeated ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field));
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return MessageProblem(repeated ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field),
                            path + ".", checks);
    default:
      return {};
  }
}

std::string MessageProblem(const Message& message, const std::string& prefix, Checks checks) {
  const Reflection& r = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const std::string path = prefix + field->name();
    if (!field->is_repeated()) {
      if (std::string problem = FieldProblem(message, *field, path, -1, checks); !problem.empty()) return problem;
      continue;
    }
    const int size = r.FieldSize(message, field);
    // A list of codes is held as a list of texts is: each entry is small, but
    // a request may carry a million of them (a party line's transcript
    // formats), which every listing and the stored document then hold.
    const bool texts =
        field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && field->type() != FieldDescriptor::TYPE_BYTES;
    if (checks != Checks::kSigns && checks != Checks::kCodes &&
        (texts || field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM)) {
      const int limit = field->name().find("label") != std::string::npos ? RequestCheck::kMaxLabelEntries
                                                                          : RequestCheck::kMaxListEntries;
      if (size > limit)
        return path + " has " + std::to_string(size) + " entries, over the limit of " + std::to_string(limit);
    }
    for (int i = 0; i < size; ++i) {
      if (std::string problem = FieldProblem(message, *field, path + "[" + std::to_string(i) + "]", i, checks);
          !problem.empty())
        return problem;
    }
  }
  return {};
}

}  // namespace

namespace {

// Session ids from here up are scheduled events' own: the events hand them to
// the peer streams they start (as to their party lines), and the party lines
// take a stream of the band for a remote one. A configured stream there would
// make the event that is next given its id fail to start.
constexpr std::uint32_t kEventSessionBand = 0xF0000000u;

std::string StreamSessionProblem(const Message& item) {
  const std::string& type = item.GetDescriptor()->full_name();
  if (type != "audio_worker.InboundAudioStream" && type != "audio_worker.OutboundAudioStream" &&
      type != "audio_worker.DuplexStream")
    return {};
  const FieldDescriptor* field = item.GetDescriptor()->FindFieldByName("session_id");
  if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_UINT32) return {};
  return RequestCheck::EventSessionProblem(item.GetReflection()->GetUInt32(item, field));
}

}  // namespace

std::string RequestCheck::EventSessionProblem(std::uint32_t session_id) {
  if (session_id < kEventSessionBand) return {};
  std::ostringstream band;
  band << std::hex << std::showbase << kEventSessionBand;
  return "session_id " + std::to_string(session_id) + " is in the band of scheduled events' own streams (" +
         band.str() + " and up)";
}

std::string RequestCheck::Problem(const Message& item) {
  if (std::string problem = StreamSessionProblem(item); !problem.empty()) return problem;
  return MessageProblem(item, "", Checks::kAll);
}

std::string RequestCheck::SignProblem(const Message& item) { return MessageProblem(item, "", Checks::kSigns); }

std::string RequestCheck::StoredProblem(const Message& item) {
  // A stored stream of the band (a document edited by hand, or kept from an
  // engine that took one) would hold the id the next event is given.
  if (std::string problem = StreamSessionProblem(item); !problem.empty()) return problem;
  return MessageProblem(item, "", Checks::kStored);
}

std::string RequestCheck::CodeProblem(const Message& item) { return MessageProblem(item, "", Checks::kCodes); }

void RequestCheck::ThrowOnStoredProblem(const Message& item) {
  if (std::string problem = StoredProblem(item); !problem.empty()) throw std::runtime_error(problem);
}

std::string RequestCheck::NameProblem(std::string_view path, std::string_view text) {
  return LengthProblem(path, text, kMaxNameBytes);
}

std::string RequestCheck::TextProblem(std::string_view path, std::string_view text) {
  return LengthProblem(path, text, kMaxTextBytes);
}

std::string RequestCheck::ItemsProblem(std::string_view method, std::string_view what, int count) {
  if (count <= kMaxRequestItems) return {};
  return std::string(method) + " names at most " + std::to_string(kMaxRequestItems) + " " + std::string(what) +
         " a request, not " + std::to_string(count);
}

std::string RequestCheck::FitName(std::string text) {
  text.resize(Utf8CutPoint(text, kMaxNameBytes));
  return text;
}

bool RequestCheck::Passes(const Message& item, std::string_view what, std::string_view item_name) {
  const std::string problem = Problem(item);
  if (problem.empty()) return true;
  LOG(ERROR) << what << ": refusing " << item_name << ", " << problem;
  return false;
}
