/*
 * Learns a server's services through gRPC reflection, builds requests from path and value texts,
 * and makes unary calls without generated code. Discovery runs a conversation over a
 * ReflectionSession and ends in a serialized descriptor set. That set is the state handed on:
 * describing, building and calling each load it into a fresh DescriptorSetPool and look the
 * service up there. Messages are created from the pool's prototypes, so the pool has to outlive
 * them. Errors travel as texts; inside a conversation they are Failures with gRPC status codes,
 * which decide whether the older protocol is tried.
 */
#include "automation/GrpcReflection.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/byte_buffer.h>

#include "automation.pb.h"
#include "automation/CutOffExchanges.h"
#include "automation/DescriptorSetPool.h"
#include "automation/ReflectionSession.h"
#include "logging/EscapeForLog.h"

namespace orvex::automation::reflection {

namespace {

namespace pb = google::protobuf;
using orvex::reflection_wire::ServerReflectionRequest;
using orvex::reflection_wire::ServerReflectionResponse;

// Both paths are spoken with the same request and response types, so a conversation runs unchanged
// on either.
constexpr const char* kV1 = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr const char* kV1Alpha = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// A server's status details are bytes of its choosing; the text they go into
// ends up in protobuf strings (a description's answer, a run's result), which
// no client reads unless they are UTF-8.
std::string DescribeFailure(const Failure& failure) {
  // 12 is gRPC's UNIMPLEMENTED. It gets a text of its own, without the server's message.
  if (failure.code == 12) return "the server does not offer gRPC server reflection";
  std::string text = "gRPC status " + std::to_string(failure.code);
  if (!failure.message.empty()) text += ": " + ValidUtf8Text(failure.message);
  return text;
}

// Runs the conversation on v1 and, when the server does not know v1 (and
// never answered on it), once more on v1alpha.
template <class T, class Conversation>
ReflectionOutcome<T> WithFallback(const GrpcReflectionConnection& connection,
                                  const AuthorizationHeader& authorization, Conversation conversation) {
  if (connection.target.empty()) return std::unexpected("no target address was given");
  // These helpers return an empty text when they have no objection. They run before a session
  // exists, so a refused connection never starts a conversation.
  if (std::string refusal = RefusedMetadata(connection.metadata, authorization); !refusal.empty())
    return std::unexpected(refusal);
  if (std::string refusal = OwnLocalSocketRefusal(connection.target); !refusal.empty())
    return std::unexpected(refusal);
  Expected<T> outcome = std::unexpected(Failure{});
  // Kept outside the block because the session is gone when the fallback is decided: the v1
  // session ends before the v1alpha one is opened.
  bool responded = false;
  {
    ReflectionSession session(connection, authorization, kV1);
    outcome = conversation(session);
    responded = session.responded();
  }
  // An error inside an answer can carry code 12 too, so the code alone does not show that v1 is
  // missing. Other failures are reported at once, without a second attempt.
  if (!outcome && outcome.error().code == 12 && !responded) {
    ReflectionSession session(connection, authorization, kV1Alpha);
    outcome = conversation(session);
  }
  if (!outcome) return std::unexpected(DescribeFailure(outcome.error()));
  return std::move(*outcome);
}

// One exchange. An error the server puts in its answer becomes a Failure just as a failed exchange
// does, so the caller sees one kind of error.
Expected<std::vector<std::string>> ListServicesImpl(ReflectionSession& session) {
  ServerReflectionRequest request;
  request.set_list_services("*");
  auto response = session.Exchange(request);
  if (!response) return std::unexpected(response.error());
  if (response->has_error_response())
    return std::unexpected(Failure{response->error_response().error_code(), response->error_response().error_message()});
  std::vector<std::string> names;
  // Leaves out the reflection services themselves, whatever their version:
  // "grpc.reflection.v1.ServerReflection" goes, "grpc.health.v1.Health" stays.
  for (const auto& service : response->list_services_response().service())
    if (!service.name().starts_with("grpc.reflection.")) names.push_back(service.name());
  std::sort(names.begin(), names.end());
  return names;
}

// The fetched files of one service come to at most this many bytes: the set
// travels whole in the engine's API messages (a description's answer, a rule
// with its action), which take 4 MiB, and a server that names new files
// without end would otherwise have the engine hold them all.
constexpr std::size_t kFetchedBytesLimit = 4u << 20;

// Files gathered during one fetch. Each name in order has its entry in by_name; the map answers
// whether a file is there, the vector gives the order of the walk and of the final set. bytes_held
// counts the serialized sizes accepted by Absorb.
struct FetchedFiles {
  std::map<std::string, pb::FileDescriptorProto> by_name;
  std::vector<std::string> order;
  std::size_t bytes_held = 0;

  // Takes over the files of one answer; nullopt means success. After a failure the files taken
  // before it remain, so the caller has to give up the whole fetch. The codes are gRPC's: 13 is
  // INTERNAL, 8 is RESOURCE_EXHAUSTED.
  std::optional<Failure> Absorb(const ServerReflectionResponse& response) {
    if (response.has_error_response())
      return Failure{response.error_response().error_code(), response.error_response().error_message()};
    for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
      pb::FileDescriptorProto file;
      if (!file.ParseFromString(bytes)) return Failure{13, "a file descriptor could not be parsed"};
      // Answers may overlap, since a server can send a file along with its imports more than once.
      // The first copy stays and a repeated one costs nothing.
      if (by_name.contains(file.name())) continue;
      // Written as a subtraction from the limit: bytes_held never passes it, so the difference
      // cannot wrap, and no sum can overflow.
      if (bytes.size() > kFetchedBytesLimit - bytes_held)
        return Failure{8, "the server's descriptors for the service come to more than " +
                              std::to_string(kFetchedBytesLimit) + " bytes"};
      bytes_held += bytes.size();
      // The name is copied into order before the file is moved into the map.
      order.push_back(file.name());
      by_name.emplace(file.name(), std::move(file));
    }
    return std::nullopt;
  }
};

Expected<std::string> FetchServiceDescriptorsImpl(ReflectionSession& session, const std::string& service) {
  FetchedFiles files;
  ServerReflectionRequest request;
  request.set_file_containing_symbol(service);
  auto first = session.Exchange(request);
  if (!first) return std::unexpected(first.error());
  if (auto failure = files.Absorb(*first)) return std::unexpected(*failure);
  // The list grows while it is walked: the dependency closure, breadth first.
  for (std::size_t i = 0; i < files.order.size(); ++i) {
    const auto dependencies = files.by_name.at(files.order[i]).dependency();
    for (const std::string& dependency : dependencies) {
      if (files.by_name.contains(dependency)) continue;
      ServerReflectionRequest fetch;
      fetch.set_file_by_filename(dependency);
      auto response = session.Exchange(fetch);
      if (!response) return std::unexpected(response.error());
      // An error answer for an import is not final, as the engine may have that file itself. A
      // failed exchange or an unreadable file does end the fetch.
      if (!response->has_error_response())
        if (auto failure = files.Absorb(*response)) return std::unexpected(*failure);
      // Looks the name up again instead of trusting that an answer came: the server may have sent
      // files under other names only.
      if (files.by_name.contains(dependency)) continue;
      // Helps with files such as google/protobuf/timestamp.proto when the engine has them compiled
      // in. 5 is gRPC's NOT_FOUND.
      const pb::FileDescriptor* compiled = pb::DescriptorPool::generated_pool()->FindFileByName(dependency);
      if (!compiled) return std::unexpected(Failure{5, "the server did not supply " + dependency});
      pb::FileDescriptorProto copy;
      compiled->CopyTo(&copy);
      // Appended like a fetched file, so the loop visits the imports of the copy as well.
      files.order.push_back(dependency);
      files.by_name.emplace(dependency, std::move(copy));
    }
  }
  pb::FileDescriptorSet set;
  // Importing files come before what they import. That order is fine for DescriptorSetPool, which
  // finds files by name when it needs them.
  for (const std::string& name : files.order) *set.add_file() = files.by_name.at(name);
  return set.SerializeAsString();
}

// Expects the service's full name with its package, but the bare name of the method. The returned
// descriptor belongs to the pool and is valid only as long as the pool lives.
ReflectionOutcome<const pb::MethodDescriptor*> FindMethod(const DescriptorSetPool& pool, const std::string& service,
                                                          const std::string& method) {
  const pb::ServiceDescriptor* found = pool.pool().FindServiceByName(service);
  if (!found) return std::unexpected("the descriptors do not describe service '" + service + "'");
  const pb::MethodDescriptor* m = found->FindMethodByName(method);
  if (!m) return std::unexpected("service '" + service + "' has no method '" + method + "'");
  return m;
}

// ---- Values ----

template <class T>
std::optional<T> ParseInteger(std::string_view input) {
  const std::string text = Trimmed(input);
  if (text.empty()) return std::nullopt;
  T value{};
  const bool minus_ok = std::is_signed_v<T>;
  // from_chars reads plain decimals exactly, which a double cannot do for large ones:
  // 9007199254740993 would become 9007199254740992. It takes no leading plus, and a minus only for
  // signed types, so such texts go to the slower reading below, as do numbers it finds out of
  // range.
  if (text[0] != '+' && (minus_ok || text[0] != '-')) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error == std::errc{} && end == text.data() + text.size()) return value;
  }
  // A number written another way (+7, 1e3, 2.0, 0x10) that is whole and in range.
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The whole text must be used up, so "12abc" is refused. "1e400" overflows to infinity and "nan"
  // is no number; both stop at the finiteness test.
  if (end == text.c_str() || end != text.c_str() + text.size() || !std::isfinite(number)) return std::nullopt;
  if (number != std::trunc(number)) return std::nullopt;
  // Where long double is no wider than double, the largest int64 rounds up to 2^63 and this
  // comparison lets 2^63 through. The 64-bit checks after it are therefore needed: converting such
  // a value to T would be undefined.
  const long double wide = number;
  if (wide < static_cast<long double>(std::numeric_limits<T>::min()) ||
      wide > static_cast<long double>(std::numeric_limits<T>::max()))
    return std::nullopt;
  // 2^63 and 2^64 are the first doubles past the 64-bit ranges.
  if constexpr (sizeof(T) == 8) {
    if (std::is_signed_v<T> && number >= 9223372036854775808.0) return std::nullopt;
    if (!std::is_signed_v<T> && number >= 18446744073709551616.0) return std::nullopt;
  }
  if (!std::is_signed_v<T> && number < 0) return T{0};  // only -0 reaches here
  return static_cast<T>(number);
}

// Unlike ParseInteger it keeps what strtod makes of "inf" and "nan". A text with anything left
// over, such as "1.5x", gives nullopt.
std::optional<double> ParseDouble(std::string_view input) {
  const std::string text = Trimmed(input);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return number;
}

std::optional<bool> ParseBool(std::string_view input) {
  const std::string text = LowerAscii(Trimmed(input));
  if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "0" || text == "no" || text == "off") return false;
  // An unknown word is an error for the caller to report, not a false.
  return std::nullopt;
}

std::optional<int> ParseEnum(const pb::EnumDescriptor* type, std::string_view input) {
  const std::string text = Trimmed(input);
  // Names are tried first and are case-sensitive; a number is the second reading, in the forms
  // ParseInteger takes.
  if (const pb::EnumValueDescriptor* named = type->FindValueByName(text)) return named->number();
  const auto number = ParseInteger<std::int32_t>(text);
  if (!number) return std::nullopt;
  // Enums of proto2 files are closed: only their declared numbers.
  const bool closed = type->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO2;
  // With a closed enum of 0 and 1, "7" is refused here; an open enum takes it.
  if (closed && !type->FindValueByNumber(*number)) return std::nullopt;
  return *number;
}

// Makes a JSON string of raw text, so that ParseMessageValue can offer unquoted input as a string
// value: a"b becomes "a\"b".
std::string JsonStringLiteral(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Compared as unsigned: where char is signed, the bytes of UTF-8 sequences are negative
        // and would be escaped as control characters. They are copied unchanged instead.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

bool Blank(const std::string& value) { return Trimmed(value).empty(); }

std::string NotAText(const std::string& value, const char* words, const pb::FieldDescriptor* field) {
  return "'" + value + "' is not " + words + " for '" + field->full_name() + "'";
}

// Reads the value as JSON first and as a JSON string second. The second reading serves types whose
// JSON form is a string: 5s is not JSON, but "5s" in quotes is a valid google.protobuf.Duration. A
// blank value succeeds and leaves the message as it is. As in the assigning functions below,
// nullopt means success and a text is the error.
std::optional<std::string> ParseMessageValue(pb::Message* message, const std::string& value) {
  if (Blank(value)) return std::nullopt;
  if (pb::util::JsonStringToMessage(value, message).ok()) return std::nullopt;
  // A failed parse may leave part of its fields set, so the message is emptied before the next
  // reading and again before the error.
  message->Clear();
  if (pb::util::JsonStringToMessage(JsonStringLiteral(value), message).ok()) return std::nullopt;
  message->Clear();
  return "'" + value + "' is not valid JSON for " + message->GetDescriptor()->full_name();
}

// Declared ahead because AssignMapEntry and AssignScalar call each other.
std::optional<std::string> AssignScalar(pb::Message* message, const pb::FieldDescriptor* field,
                                        std::optional<int> index, const std::string& value);

std::optional<std::string> AssignMapEntry(pb::Message* message, const pb::FieldDescriptor* field,
                                          const std::string& value) {
  // Splits at the first "=", so "query=a=b" has the key "query" and the value "a=b". The key is
  // trimmed; the value keeps its blanks, which matter for strings.
  const auto equals = value.find('=');
  if (equals == std::string::npos)
    return "map field '" + field->name() + "' needs a value in the form key=value";
  pb::Message* entry = message->GetReflection()->AddMessage(message, field);
  const pb::Descriptor* type = field->message_type();
  // An entry is a message with a singular key field and a singular value field, so both go through
  // AssignScalar like ordinary fields. A map's value cannot be a map, which ends the recursion
  // here.
  if (auto error = AssignScalar(entry, type->map_key(), std::nullopt, Trimmed(value.substr(0, equals)))) return error;
  return AssignScalar(entry, type->map_value(), std::nullopt, value.substr(equals + 1));
}

// Writes one text into a field of whatever type. A singular field is set. A repeated one gets a
// new element without an index; with one, an existing element is replaced, or an element is
// appended when the index equals the size.
std::optional<std::string> AssignScalar(pb::Message* message, const pb::FieldDescriptor* field,
                                        std::optional<int> index, const std::string& value) {
  const pb::Reflection* reflection = message->GetReflection();
  // Has to come first: protobuf presents a map as a repeated message field, and the code below
  // would take it for a plain list.
  if (field->is_map()) return AssignMapEntry(message, field, value);
  bool replace = false;
  if (field->is_repeated() && index) {
    const int size = reflection->FieldSize(*message, field);
    // With two elements, 0 and 1 replace, 2 appends and 3 is refused, since it would leave a gap.
    if (*index > size)
      return "index " + std::to_string(*index) + " is past the end of '" + field->full_name() + "'";
    replace = *index < size;
  }
  using Cpp = pb::FieldDescriptor::CppType;
  if (field->cpp_type() == Cpp::CPPTYPE_MESSAGE) {
    // Asking for the mutable message already marks a singular field as present, so a blank value
    // sends an empty message and not an absent one.
    pb::Message* target = !field->is_repeated() ? reflection->MutableMessage(message, field)
                          : replace             ? reflection->MutableRepeatedMessage(message, field, *index)
                                                : nullptr;
    if (!target) {
      // Appending: an empty value adds an empty element.
      target = reflection->AddMessage(message, field);
    }
    return ParseMessageValue(target, value);
  }
  // Covers string and bytes fields. It stands before the blank test because an empty or blank text
  // is a real value here and is stored untrimmed.
  if (field->cpp_type() == Cpp::CPPTYPE_STRING) {
    if (!field->is_repeated()) reflection->SetString(message, field, value);
    else if (replace) reflection->SetRepeatedString(message, field, *index, value);
    else reflection->AddString(message, field, value);
    return std::nullopt;
  }
  // For numbers, booleans and enums a blank means "not given": a singular field keeps its value
  // and a list gets no element.
  if (Blank(value)) return std::nullopt;
// Pastes Kind into the names of the reflection setters and picks the singular, replacing or
// appending one. It uses message, field, index, replace and reflection of this function, hence the
// #undef at its end.
#define ORVEX_ASSIGN(Kind, parsed)                                                        \
  do {                                                                                    \
    if (!field->is_repeated()) reflection->Set##Kind(message, field, parsed);             \
    else if (replace) reflection->SetRepeated##Kind(message, field, *index, parsed);      \
    else reflection->Add##Kind(message, field, parsed);                                   \
  } while (false)
  switch (field->cpp_type()) {
    case Cpp::CPPTYPE_INT32: {
      const auto parsed = ParseInteger<std::int32_t>(value);
      if (!parsed) return NotAText(value, "a 32-bit integer", field);
      ORVEX_ASSIGN(Int32, *parsed);
      return std::nullopt;
    }
    case Cpp::CPPTYPE_INT64: {
      const auto parsed = ParseInteger<std::int64_t>(value);
      if (!parsed) return NotAText(value, "a 64-bit integer", field);
      ORVEX_ASSIGN(Int64, *parsed);
      return std::nullopt;
    }
    case Cpp::CPPTYPE_UINT32: {
      const auto parsed = ParseInteger<std::uint32_t>(value);
      if (!parsed) return NotAText(value, "an unsigned 32-bit integer", field);
      ORVEX_ASSIGN(UInt32, *parsed);
      return std::nullopt;
    }
    case Cpp::CPPTYPE_UINT64: {
      const auto parsed = ParseInteger<std::uint64_t>(value);
      if (!parsed) return NotAText(value, "an unsigned 64-bit integer", field);
      ORVEX_ASSIGN(UInt64, *parsed);
      return std::nullopt;
    }
    case Cpp::CPPTYPE_DOUBLE: {
      const auto parsed = ParseDouble(value);
      if (!parsed) return NotAText(value, "a number", field);
      ORVEX_ASSIGN(Double, *parsed);
      return std::nullopt;
    }
    case Cpp::CPPTYPE_FLOAT: {
      const auto parsed = ParseDouble(value);
      if (!parsed) return NotAText(value, "a number", field);
      // Parsed as a double and then narrowed, so digits beyond a float's precision are lost.
      ORVEX_ASSIGN(Float, static_cast<float>(*parsed));
      return std::nullopt;
    }
    case Cpp::CPPTYPE_BOOL: {
      const auto parsed = ParseBool(value);
      if (!parsed) return NotAText(value, "a boolean", field);
      ORVEX_ASSIGN(Bool, *parsed);
      return std::nullopt;
    }
    case Cpp::CPPTYPE_ENUM: {
      const auto parsed = ParseEnum(field->enum_type(), value);
      if (!parsed) return NotAText(value, "a value of the enum", field);
      // The setters for EnumValue take the number itself, which lets an undeclared number of an
      // open enum through; setters that take a value descriptor would need a declared one.
      ORVEX_ASSIGN(EnumValue, *parsed);
      return std::nullopt;
    }
    default:
      return NotAText(value, "a value", field);
  }
#undef ORVEX_ASSIGN
}

// One step of a field path: "items[2]" is the name "items" with index 2. Without an index, a list
// in the last step is appended to, while one in an earlier step means its element 0.
struct PathSegment {
  std::string name;
  std::optional<int> index;
};

// Cuts the path at its dots: "order.items[2].name" gives order, items with index 2, and name. A
// successful result holds at least one segment, each with a name.
std::expected<std::vector<PathSegment>, std::string> SplitPath(const std::string& path) {
  const std::string invalid = "'" + path + "' is not a valid field path";
  std::vector<PathSegment> segments;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    const std::string text = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Catches the empty pieces of "a..b", ".a" and "a.", and the empty path.
    if (text.empty()) return std::unexpected(invalid);
    PathSegment segment;
    const auto open = text.find('[');
    if (open == std::string::npos) {
      segment.name = text;
    } else {
      if (text.back() != ']') return std::unexpected(invalid);
      segment.name = text.substr(0, open);
      // The closing bracket is known to follow the opening one, so the length cannot wrap:
      // "items[12]" has size 9 and open 5, which leaves the 2 characters "12". "a[]" and "a[1][2]"
      // fail here, because "" and "1][2" are no integers.
      const auto number = ParseInteger<std::int32_t>(text.substr(open + 1, text.size() - open - 2));
      if (!number || *number < 0) return std::unexpected("'" + path + "' has an invalid index");
      segment.index = *number;
    }
    // Refuses an index without a field, such as "[0]".
    if (segment.name.empty()) return std::unexpected(invalid);
    segments.push_back(std::move(segment));
    if (dot == std::string::npos) return segments;
    start = dot + 1;
  }
}

// The exact name wins over looser matches. For a field user_name, "userName" is found by the
// camel-case lookup and "User_Name" by the lower-case one.
const pb::FieldDescriptor* FindField(const pb::Descriptor* type, const std::string& name) {
  if (const auto* field = type->FindFieldByName(name)) return field;
  if (const auto* field = type->FindFieldByCamelcaseName(name)) return field;
  if (const auto* field = type->FindFieldByLowercaseName(LowerAscii(name))) return field;
  return nullptr;
}

// The most empty elements the paths of one request may put in front of the
// elements they name ("items[2].name" on an empty list puts two): each is a
// message of its own in memory, and a path's index may be any 32-bit number,
// so without a bound one binding could ask for two thousand million of them.
// A request of that many elements would not pass a server's message size
// anyway (each costs at least two bytes on the wire).
constexpr std::size_t kMaxEmptyElements = 65536;

// Walks from the request down to the message that holds the path's last field, creating messages
// on the way, and leaves the value to AssignScalar. An error can leave part of the path created,
// so the request must then be dropped. A blank path is skipped without an error.
std::optional<std::string> ApplyBinding(pb::Message* request, const std::string& raw_path, const std::string& value,
                                        std::size_t& empty_elements_left) {
  const std::string path = Trimmed(raw_path);
  if (path.empty()) return std::nullopt;
  auto segments = SplitPath(path);
  if (!segments) return segments.error();
  // Points into the request's own tree, which owns each message reached; nothing here needs
  // freeing.
  pb::Message* current = request;
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const PathSegment& segment = (*segments)[i];
    const pb::Descriptor* type = current->GetDescriptor();
    const pb::FieldDescriptor* field = FindField(type, segment.name);
    if (!field) return type->full_name() + " has no field '" + segment.name + "'";
    if (segment.index && !field->is_repeated()) return "field '" + segment.name + "' is not repeated";
    if (i + 1 == segments->size()) return AssignScalar(current, field, segment.index, value);
    // Map entries cannot be stepped into by a path; a map is filled as a whole field with
    // key=value.
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || field->is_map())
      return "field '" + segment.name + "' has no sub-fields";
    const pb::Reflection* reflection = current->GetReflection();
    if (field->is_repeated()) {
      // Makes "items.id" and "items.name" fill the same first element instead of adding one each.
      const int at = segment.index.value_or(0);
      const int size = reflection->FieldSize(*current, field);
      if (at > size) {
        // Counts only the elements in front of the named one: for "items[2].name" on an empty
        // list, at - size is 2, while the loop below adds 3.
        const auto empty = static_cast<std::size_t>(at - size);
        if (empty > empty_elements_left)
          return "'" + path + "' would put more than " + std::to_string(kMaxEmptyElements) +
                 " empty elements in the request before the ones its bindings name";
        // The allowance belongs to the caller and shrinks across bindings, so many paths with
        // modest gaps meet the same bound as one with a large gap.
        empty_elements_left -= empty;
      }
      while (reflection->FieldSize(*current, field) <= at) reflection->AddMessage(current, field);
      current = reflection->MutableRepeatedMessage(current, field, at);
    } else {
      current = reflection->MutableMessage(current, field);
    }
  }
  return std::nullopt;
}

// ---- Description ----

audio_worker::GrpcFieldKind KindOf(const pb::FieldDescriptor* field) {
  using T = pb::FieldDescriptor;
  // Types that differ only in their wire encoding share a kind: int32, sint32 and sfixed32 hold
  // the same values and take the same input.
  switch (field->type()) {
    case T::TYPE_STRING: return audio_worker::GRPC_FIELD_KIND_STRING;
    case T::TYPE_BYTES: return audio_worker::GRPC_FIELD_KIND_BYTES;
    case T::TYPE_BOOL: return audio_worker::GRPC_FIELD_KIND_BOOL;
    case T::TYPE_INT32: case T::TYPE_SINT32: case T::TYPE_SFIXED32: return audio_worker::GRPC_FIELD_KIND_INT32;
    case T::TYPE_INT64: case T::TYPE_SINT64: case T::TYPE_SFIXED64: return audio_worker::GRPC_FIELD_KIND_INT64;
    case T::TYPE_UINT32: case T::TYPE_FIXED32: return audio_worker::GRPC_FIELD_KIND_UINT32;
    case T::TYPE_UINT64: case T::TYPE_FIXED64: return audio_worker::GRPC_FIELD_KIND_UINT64;
    case T::TYPE_FLOAT: return audio_worker::GRPC_FIELD_KIND_FLOAT;
    case T::TYPE_DOUBLE: return audio_worker::GRPC_FIELD_KIND_DOUBLE;
    case T::TYPE_ENUM: return audio_worker::GRPC_FIELD_KIND_ENUM;
    case T::TYPE_MESSAGE: case T::TYPE_GROUP: return audio_worker::GRPC_FIELD_KIND_MESSAGE;
  }
  return audio_worker::GRPC_FIELD_KIND_UNKNOWN;
}

// A description lists at most this many fields and enum value names over all
// its methods: each level a server's types nest multiplies what is listed, so
// a few kilobytes of descriptors could otherwise ask for billions of entries.
constexpr std::size_t kDescribedEntryLimit = 100000;

// Lists the fields of type into method, counting each field and each of its
// enum values against left; false once left would be exceeded.
bool FlattenFields(const pb::Descriptor* type, const std::string& prefix, int depth,
                   std::vector<const pb::Descriptor*>& stack, audio_worker::GrpcMethodInfo* method,
                   std::size_t& left) {
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    // An enum field with 3 values costs 4: the field and its three names.
    const std::size_t cost = 1 + (field->enum_type() ? static_cast<std::size_t>(field->enum_type()->value_count()) : 0);
    if (cost > left) return false;
    // Charged before anything is added to method, so the listing never goes past the allowance.
    left -= cost;
    const std::string path = prefix.empty() ? field->name() : prefix + "." + field->name();
    audio_worker::GrpcFieldInfo* info = method->add_request_fields();
    info->set_path(path);
    info->set_name(field->name());
    info->set_kind(KindOf(field));
    if (field->enum_type()) info->set_type_name(field->enum_type()->full_name());
    if (field->message_type()) info->set_type_name(field->message_type()->full_name());
    // Protobuf counts a map as repeated; here it is reported through map_entry instead.
    info->set_repeated(field->is_repeated() && !field->is_map());
    if (const pb::EnumDescriptor* values = field->enum_type())
      for (int v = 0; v < values->value_count(); ++v) info->add_enum_values(values->value(v)->name());
    info->set_depth(depth);
    info->set_map_entry(field->is_map());
    const pb::Descriptor* sub = field->message_type();
    // The stack holds the types from the request down to this field, so a recursive type is listed
    // once and not entered again, while two sibling fields of one type are both expanded. Fields
    // at depth 4 are the deepest listed.
    if (!sub || field->is_map() || depth > 3 || std::find(stack.begin(), stack.end(), sub) != stack.end()) continue;
    stack.push_back(sub);
    // The "[0]" makes the listed paths usable as binding paths: "items[0].name" names the first
    // element, which ApplyBinding creates if needed.
    const bool listed = FlattenFields(sub, field->is_repeated() ? path + "[0]" : path, depth + 1, stack, method, left);
    stack.pop_back();
    if (!listed) return false;
  }
  return true;
}

// Gives one line of JSON with the field names of the schema. A proto3 number that is 0 does not
// appear, as default values are left out. A reply that cannot be printed gives an empty text.
std::string PrintReply(const pb::Message& reply) {
  pb::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = false;
  std::string json;
  if (!pb::util::MessageToJsonString(reply, &json, options).ok()) return {};
  return json;
}

}  // namespace

ReflectionOutcome<std::vector<std::string>> ListServices(const GrpcReflectionConnection& connection,
                                                         const AuthorizationHeader& authorization) {
  return WithFallback<std::vector<std::string>>(connection, authorization, ListServicesImpl);
}

ReflectionOutcome<std::string> FetchServiceDescriptors(const GrpcReflectionConnection& connection,
                                                       const AuthorizationHeader& authorization,
                                                       const std::string& service) {
  // The lambda may run twice, once for each protocol version, and builds its file list anew each
  // time. Holding service by reference works because WithFallback is done with the lambda when it
  // returns.
  return WithFallback<std::string>(connection, authorization, [&service](ReflectionSession& session) {
    return FetchServiceDescriptorsImpl(session, service);
  });
}

// Goes from the descriptor set to serialized request bytes without contacting a server. The first
// binding that fails ends the work, and no partial request is returned.
ReflectionOutcome<std::string> BuildRequest(const std::string& descriptor_set, const std::string& service,
                                            const std::string& method, const FieldBindings& bindings) {
  auto pool = LoadDescriptorSet(descriptor_set);
  if (!pool) return std::unexpected(pool.error());
  auto found = FindMethod(**pool, service, method);
  if (!found) return std::unexpected(found.error());
  auto prototype = (*pool)->Prototype((*found)->input_type());
  if (!prototype) return std::unexpected(prototype.error());
  // The message depends on the pool's factory. It is declared after pool and so destroyed before
  // it; swapping the two would leave the message with freed type data.
  std::unique_ptr<pb::Message> request((*prototype)->New());
  std::size_t empty_elements_left = kMaxEmptyElements;
  // The order of the bindings counts: two for the list "tags" append their values in that order,
  // and an index can name an element that an earlier binding added.
  for (const auto& [path, value] : bindings)
    if (auto error = ApplyBinding(request.get(), path, value, empty_elements_left)) return std::unexpected(*error);
  return request->SerializeAsString();
}

// Makes one blocking unary call with bytes built beforehand. The error text is for calls refused
// before they start; once started, a failure of the call is a result with its status code and
// message.
ReflectionOutcome<GrpcCallResult> Invoke(const GrpcReflectionConnection& connection,
                                         const AuthorizationHeader& authorization, const std::string& descriptor_set,
                                         const std::string& service, const std::string& method,
                                         const std::string& request, const std::map<std::string, std::string>& metadata) {
  if (connection.target.empty()) return std::unexpected("no target address was given");
  if (std::string refusal = OwnLocalSocketRefusal(connection.target); !refusal.empty())
    return std::unexpected(refusal);
  auto pool = LoadDescriptorSet(descriptor_set);
  if (!pool) return std::unexpected(pool.error());
  auto found = FindMethod(**pool, service, method);
  if (!found) return std::unexpected(found.error());
  // The code below sends one message and waits for one reply, which does not fit a stream in
  // either direction.
  if ((*found)->client_streaming() || (*found)->server_streaming())
    return std::unexpected("streaming methods cannot be called by an automation");
  // Fetched before the call, so that a refused reply type is reported before the server has
  // carried anything out.
  auto reply_type = (*pool)->Prototype((*found)->output_type());
  if (!reply_type) return std::unexpected(reply_type.error());
  if (std::string refusal = RefusedMetadata(metadata, authorization); !refusal.empty())
    return std::unexpected(refusal);

  const std::shared_ptr<grpc::Channel> channel = MakeChannel(connection);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  PrepareContext(context, connection, metadata, authorization);
  // Declared after context and therefore destroyed first. The cut refers to context, and this
  // order removes it before the context goes away.
  std::optional<CutOffExchanges::Held> cut_off;
  if (connection.cut_off) {
    cut_off.emplace(*connection.cut_off, [&context] { context.TryCancel(); });
    // An empty Held means CutAll has already run and will not call this cut, so the context is
    // cancelled here.
    if (!*cut_off) context.TryCancel();
  }
  grpc::CompletionQueue queue;
  grpc::Slice slice(request);
  grpc::ByteBuffer out(&slice, 1);
  grpc::ByteBuffer in;
  grpc::Status status;
  // The generic stub sends raw bytes under a path such as "/shop.Orders/Create", so no generated
  // client is needed.
  const auto call = stub.PrepareUnaryCall(&context, "/" + service + "/" + method, out, &queue);
  call->StartCall();
  // The tag is a mere marker: a single operation is put on this queue, so its completion needs no
  // telling apart.
  call->Finish(&in, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Blocks this thread until the call has ended, which a cut brings about early.
  queue.Next(&tag, &ok);
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }

  GrpcCallResult result;
  result.status_code = static_cast<std::int32_t>(status.error_code());
  result.status_message = ValidUtf8Text(status.error_message());
  if (status.ok()) {
    // The reply may be spread over several slices, which are joined before parsing.
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (in.Dump(&slices).ok())
      for (const grpc::Slice& part : slices) bytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
    std::unique_ptr<pb::Message> reply((*reply_type)->New());
    // A reply that does not parse as the output type leaves reply_json without a text, next to the
    // OK status.
    if (reply->ParseFromString(bytes)) result.reply_json = PrintReply(*reply);
  }
  return result;
}

// Fills response from the descriptor set alone; nullopt means success. An unknown service or an
// unreadable set leaves response untouched.
std::optional<std::string> DescribeService(const std::string& descriptor_set, const std::string& service,
                                           audio_worker::DescribeGrpcServerResponse* response) {
  auto pool = LoadDescriptorSet(descriptor_set);
  if (!pool) return pool.error();
  const pb::ServiceDescriptor* found = (*pool)->pool().FindServiceByName(service);
  if (!found) return "the server's descriptors do not describe service '" + service + "'";
  response->set_service(found->full_name());
  // One allowance for the whole service, passed by reference through the methods, so many small
  // request types count together like one large one.
  std::size_t left = kDescribedEntryLimit;
  for (int i = 0; i < found->method_count(); ++i) {
    const pb::MethodDescriptor* method = found->method(i);
    audio_worker::GrpcMethodInfo* info = response->add_methods();
    info->set_name(method->name());
    info->set_input_type(method->input_type()->full_name());
    info->set_output_type(method->output_type()->full_name());
    info->set_client_streaming(method->client_streaming());
    info->set_server_streaming(method->server_streaming());
    // Starts with the request type itself, so a field of that same type is listed but not entered.
    std::vector<const pb::Descriptor*> stack{method->input_type()};
    if (!FlattenFields(method->input_type(), "", 0, stack, info, left)) {
      // Drops the methods listed so far, so that a cut-short list is not taken for the complete
      // one.
      response->clear_methods();
      return "the request types of service '" + found->full_name() + "' hold more than " +
             std::to_string(kDescribedEntryLimit) + " fields and enum values to list";
    }
  }
  // Set last, so a failed description carries no descriptor set. The bytes are those given, ready
  // for BuildRequest and Invoke.
  response->set_descriptor_set(descriptor_set);
  return std::nullopt;
}

}  // namespace orvex::automation::reflection
