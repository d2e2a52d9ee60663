// NmosConnectionManager's checks of a staged request against the resource
// and its constraints, and the resolution of "auto" transport parameters.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/NetworkPolicy.h"
#include "config/ServiceUtils.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosSdp.h"

namespace nmos {

namespace {

// Carries its JSON quotes because it only goes into problem texts; IsAuto compares the parsed
// string, which has none.
constexpr const char* kAuto = "\"auto\"";

// Judges the form only: 8-4-4-4-12 characters with hyphens at positions 8, 13, 18 and 23.
// Uppercase hex digits are refused, and the UUID's version and variant digits are not looked at.
bool IsLowerUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The type test has to come first, since get<std::string>() throws on a value that is not a
// string. The match is exact, so "Auto" is an ordinary text.
bool IsAuto(const nlohmann::json& value) { return value.is_string() && value.get<std::string>() == "auto"; }

// The mode member must be present even when it is null. The engine's own activation_time counts as
// an unknown field here, which is why SavedStagedProblem takes it out before calling.
std::string CheckActivation(const nlohmann::json& activation) {
  if (!activation.is_object() || !activation.contains("mode")) return "activation must be an object with a mode";
  for (const auto& [name, value] : activation.items())
    if (name != "mode" && name != "requested_time") return "activation has unknown field " + name;
  const nlohmann::json& mode = activation["mode"];
  if (!mode.is_null()) {
    // A mode of another type, such as a number, becomes the empty text, matches none of the three
    // modes and is refused without an exception.
    const std::string text = mode.is_string() ? mode.get<std::string>() : std::string();
    if (text != "activate_immediate" && text != "activate_scheduled_absolute" && text != "activate_scheduled_relative")
      return "activation.mode is not a valid mode";
  }
  const auto requested = activation.find("requested_time");
  if (requested == activation.end() || requested->is_null()) {
    // A null or missing requested_time is fine for an immediate activation and for a null mode;
    // only the two scheduled modes depend on it.
    if (IsScheduled(activation)) return "a scheduled activation needs requested_time";
    return {};
  }
  // The parsed time is thrown away: only its form counts here, whatever the mode, and nothing
  // compares it with the current time. "10:5" passes, while "10:1000000000" fails because the
  // nanoseconds must stay below 10^9.
  long long ignored = 0;
  if (!requested->is_string() || !ParseTaiTimestamp(requested->get<std::string>(), ignored))
    return "activation.requested_time must be <seconds>:<nanoseconds> or null";
  return {};
}

// Both members are optional and may be null, so an empty object passes. The SDP text is not parsed
// here; only its type and size are judged.
std::string CheckTransportFile(const nlohmann::json& file) {
  if (!file.is_object()) return "transport_file must be an object";
  for (const auto& [name, value] : file.items()) {
    if (name != "data" && name != "type") return "transport_file has unknown field " + name;
    if (!value.is_string() && !value.is_null()) return "transport_file." + name + " must be a string or null";
    // The limit is inclusive: 65536 bytes pass and 65537 do not. get_ref reads the size without
    // copying what may be a large text.
    if (value.is_string() && value.get_ref<const std::string&>().size() > NmosConnectionManager::kMaxTransportFileBytes)
      return "transport_file." + name + " is longer than " + std::to_string(NmosConnectionManager::kMaxTransportFileBytes) + " bytes";
  }
  return {};
}

// Why that parameter's text is no address a stream can use, or nothing.
std::string AddressProblem(const std::string& name, const std::string& text) {
  // From here on the text is already refused, and the rest only chooses the reason. A text that
  // still parses as an IPv6 literal can only have failed on the address-family policy, so the
  // message points to the network settings. The NUL test keeps a text such as "::1" followed by a
  // NUL byte and more from getting that message.
  if (IsTransportAddress(text)) return {};
  std::array<std::uint8_t, 16> bytes{};
  if (text.find('\0') == std::string::npos && ParseIpv6Literal(text, bytes))
    return name + " " + text + " is an IPv6 address, and IPv6 is switched off in the network settings";
  return name + " is not an IP address";
}

// The type rule of one transport parameter.
std::string CheckParameterType(bool is_sender, const std::string& name, const nlohmann::json& value) {
  // The branches run by name, and source_ip appears in two of them: for a sender it is an address
  // that must be given, for a receiver a filter that may be null. The value's place in the
  // constraints is judged separately by CheckConstraint.
  if (name == "rtp_enabled") return value.is_boolean() ? std::string() : "rtp_enabled must be a boolean";
  if (name == "source_port" || name == "destination_port") {
    if (IsAuto(value)) return {};
    // A floating-point value such as 5004.0 is refused even though it is whole, and so is the text
    // "5004".
    if (!value.is_number_integer()) return name + " must be an integer or " + kAuto;
    // Port 0 is allowed for source_port but not for destination_port.
    const unsigned long long minimum = name == "source_port" ? 0 : 1;
    // The JSON library stores integers as signed or unsigned, and each is compared in its own
    // type. Read as unsigned, -1 would turn into a huge number; read as signed, a value above the
    // signed maximum could turn negative. With a minimum of 0, -1 takes the signed path and is out
    // of range.
    const bool in_range = value.is_number_unsigned()
                              ? value.get<unsigned long long>() >= minimum && value.get<unsigned long long>() <= 65535
                              : value.get<long long>() >= static_cast<long long>(minimum) && value.get<long long>() <= 65535;
    return in_range ? std::string() : name + " out of range";
  }
  const bool address_required =
      (is_sender && (name == "source_ip" || name == "destination_ip")) || (!is_sender && name == "interface_ip");
  if (address_required) {
    if (value.is_null()) return name + " may not be null";
    if (!value.is_string()) return name + " must be a string";
    if (IsAuto(value)) return {};
    return AddressProblem(name, value.get<std::string>());
  }
  // Null is a valid value for these two, unlike the addresses above, and "auto" is refused with
  // its own message rather than as a bad address.
  if (!is_sender && (name == "multicast_ip" || name == "source_ip")) {
    if (value.is_null()) return {};
    if (!value.is_string()) return name + " must be a string";
    if (IsAuto(value)) return name + " may not be " + kAuto;
    return AddressProblem(name, value.get<std::string>());
  }
  if (name == "connection_uri")
    return value.is_string() || value.is_null() ? std::string() : "connection_uri must be a string or null";
  if (name == "connection_authorization")
    return value.is_boolean() || IsAuto(value) ? std::string()
                                               : std::string("connection_authorization must be a boolean or ") + kAuto;
  // Extension parameters may hold a value of any type. In a PATCH they still have to be listed in
  // the leg's constraints, which CheckLegs tests before it calls this.
  if (name.rfind("ext_", 0) == 0) return {};
  return "unknown parameter " + name;
}

// "auto" passes whatever the constraint says, because ResolveAuto later picks a value from the
// same constraints.
std::string CheckConstraint(const std::string& name, const nlohmann::json& value, const nlohmann::json& constraint) {
  if (IsAuto(value) || !constraint.is_object()) return {};
  // An enum decides alone: minimum and maximum are not read beside it. An empty enum therefore
  // refuses every value but "auto". Numbers compare by value, so a signed 5004 equals an unsigned
  // one.
  if (const auto allowed = constraint.find("enum"); allowed != constraint.end()) {
    if (allowed->is_array())
      for (const auto& option : *allowed)
        if (option == value) return {};
    return name + " is not one of the values in /constraints";
  }
  // Ranges apply to numbers only; a text or boolean without an enum is unrestricted here. Both
  // bounds are inclusive: with a minimum of 1024, 1024 passes and 1023 does not.
  if (!value.is_number()) return {};
  const double number = value.get<double>();
  if (const auto minimum = constraint.find("minimum"); minimum != constraint.end() && minimum->is_number() &&
                                                        number < minimum->get<double>())
    return name + " is below the minimum in /constraints";
  if (const auto maximum = constraint.find("maximum"); maximum != constraint.end() && maximum->is_number() &&
                                                        number > maximum->get<double>())
    return name + " is above the maximum in /constraints";
  return {};
}

std::string CheckLegs(bool is_sender, const nlohmann::json& params, const nlohmann::json& constraints) {
  // The number of legs a request must bring follows the resource's constraints: two constraint
  // objects in the array ask for two legs, and null constraints accept only an empty array.
  std::size_t legs = 1;
  if (constraints.is_null()) legs = 0;
  else if (constraints.is_array() || constraints.is_object()) legs = constraints.size();
  // Equal sizes are also what makes constraints[i] a valid index in the loop below.
  if (!params.is_array() || params.size() != legs) return "transport_params must have " + std::to_string(legs) + " leg(s)";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i].is_object()) return "each transport_params leg must be an object";
    for (const auto& [name, value] : params[i].items()) {
      const nlohmann::json* leg = constraints.is_array() ? &constraints[i] : nullptr;
      // The constraints double as the list of supported parameters, so a name with a known type
      // rule is still refused if this leg does not list it. The test must stay ahead of
      // (*leg)[name], since reading a missing key of a const JSON object is undefined.
      if (!leg || !leg->is_object() || !leg->contains(name)) return "transport_params has unsupported parameter " + name;
      if (std::string problem = CheckParameterType(is_sender, name, value); !problem.empty()) return problem;
      if (std::string problem = CheckConstraint(name, value, (*leg)[name]); !problem.empty()) return problem;
    }
  }
  return {};
}

// A sender's destination must be an address its stream can send to: of the
// interface's family, neither unspecified nor the limited broadcast address.
// Where the stream sends now (sends_to, as its documents name it; the API
// may have given it an address of the other family) it can be staged at:
// a controller sends the leg back as it read it.
std::string CheckSenderDestination(const nlohmann::json& params, const std::string& interface_address,
                                   const std::string& sends_to) {
  if (!params.is_array()) return {};
  in_addr interface{};
  std::array<std::uint8_t, 16> interface6{};
  // When the interface address parses as neither family, for instance while it is empty,
  // interface_known is false and the family comparison is skipped instead of refusing every
  // destination.
  const bool interface_v4 = inet_pton(AF_INET, interface_address.c_str(), &interface) == 1;
  const bool interface_known = interface_v4 || ParseIpv6Literal(interface_address, interface6);
  for (const nlohmann::json& leg : params) {
    if (!leg.is_object()) continue;
    const auto found = leg.find("destination_ip");
    // Empty: a sender without a destination, as the engine saves it.
    if (found == leg.end() || !found->is_string() || IsAuto(*found) || found->get_ref<const std::string&>().empty())
      continue;
    const std::string text = found->get<std::string>();
    // Stands ahead of the family and address tests, so the current destination passes even when
    // they would refuse it. The comparison is by text, so another spelling of the same IPv6
    // address is still put to those tests.
    if (text == sends_to) continue;
    in_addr v4{};
    const bool is_v4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
    if (interface_known && interface_v4 != is_v4)
      return "destination_ip " + text + " is not of the interface's address family";
    // s_addr is in network byte order, hence htonl on the constants.
    if (is_v4 && (v4.s_addr == htonl(INADDR_ANY) || v4.s_addr == htonl(INADDR_BROADCAST)))
      return "destination_ip " + text + " is not an address a stream can be sent to";
    if (!is_v4) {
      std::array<std::uint8_t, 16> bytes{};
      const bool parsed = ParseIpv6Literal(text, bytes);
      // Compares the parsed bytes, so every spelling of the unspecified address is caught, "::" as
      // well as "0:0:0:0:0:0:0:0".
      if (parsed && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
        return "destination_ip " + text + " is not an address a stream can be sent to";
    }
  }
  return {};
}

// The fields a staged document holds that a PATCH and the saved state file
// judge alike: their problem ("" for none), or nothing for another field.
std::optional<std::string> PlainFieldProblem(const NmosConnectionManager::ConnectionResource& resource,
                                             const std::string& name, const nlohmann::json& value) {
  if (name == "master_enable") return value.is_boolean() ? "" : "master_enable must be a boolean";
  // Each side names only its peer: a sender given sender_id falls through to the end, and the
  // caller reports an unknown field.
  if ((name == "receiver_id" && resource.is_sender) || (name == "sender_id" && !resource.is_sender)) {
    if (value.is_null() || (value.is_string() && IsLowerUuid(value.get<std::string>()))) return "";
    return name + " must be a UUID or null";
  }
  if (name == "transport_file" && !resource.is_sender) return CheckTransportFile(value);
  // No value means "not judged here", which differs from the empty text meaning "accepted"; the
  // callers then try their own fields.
  return std::nullopt;
}

// The address a sender's stream sends to as its documents name it, empty
// when it has no destination.
std::string SendsTo(const std::optional<RemoteAddressConfig>& destination) {
  // Goes through DocumentAddress so that a destination configured as a host name is compared in
  // the address form a controller reads from the documents.
  return destination ? NmosConnectionManager::DocumentAddress(destination->ip_address) : std::string();
}

}  // namespace

bool IsTransportAddress(const std::string& text) {
  // The address parsers read up to a NUL byte; a text going on past one is no address.
  if (text.find('\0') != std::string::npos) return false;
  // IPv4 is tried before the policy is asked, so switching IPv6 off never affects a dotted
  // address.
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  if (!orvex::NetworkPolicy::Instance().ipv6_enabled()) return false;
  std::array<std::uint8_t, 16> bytes{};
  return ParseIpv6Literal(text, bytes);
}

bool IsScheduled(const nlohmann::json& activation) {
  if (!activation.is_object()) return false;
  const std::string mode = JStr(activation, "mode");
  return mode == "activate_scheduled_absolute" || mode == "activate_scheduled_relative";
}

// Only judges and changes nothing, so a refused request leaves the staged document as it was. The
// JSON library iterates objects in key order, so with several problems the one reported follows
// the field names, not the order in the request. An empty object is acceptable.
std::string NmosConnectionManager::ValidatePatch(const ConnectionResource& resource, const nlohmann::json& body) const {
  if (!body.is_object()) return "Body must be an object";
  for (const auto& [name, value] : body.items()) {
    std::string problem;
    if (name == "activation") {
      problem = CheckActivation(value);
    } else if (const auto plain = PlainFieldProblem(resource, name, value)) {
      // The condition above tests whether there is an answer, not whether it is a problem; an
      // empty text lands here too and passes the check at the end of the loop.
      problem = *plain;
    } else if (name == "transport_params") {
      problem = CheckLegs(resource.is_sender, value, resource.constraints);
      // Runs only after CheckLegs found nothing, so the destinations it reads are "auto" or valid
      // addresses. Websocket senders have no RTP destination and skip it.
      if (problem.empty() && resource.is_sender && resource.transport_kind == 0)
        problem = CheckSenderDestination(
            value, interface_address_, SendsTo(SenderDestination(static_cast<std::uint32_t>(resource.session_id))));
    } else {
      problem = "Unknown field " + name;
    }
    if (!problem.empty()) return problem;
  }
  return {};
}

std::string NmosConnectionManager::SavedStagedProblem(const ConnectionResource& resource,
                                                      const nlohmann::json& staged) const {
  if (!staged.is_object()) return "it is not an object";
  for (const auto& [name, value] : staged.items()) {
    std::string problem;
    if (name == "activation") {
      // Works on a copy, because activation_time has to be removed for CheckActivation while the
      // caller's document must keep it.
      nlohmann::json requested = value;
      if (requested.is_object()) {
        const auto due = requested.find("activation_time");
        if (due != requested.end() && !due->is_null() && !due->is_string())
          return "activation.activation_time must be a string or null";
        // Must follow the type check above, as erasing the member invalidates the iterator due.
        // Erasing a missing member does nothing.
        requested.erase("activation_time");
      }
      problem = CheckActivation(requested);
    } else if (const auto plain = PlainFieldProblem(resource, name, value)) {
      problem = *plain;
    } else if (name == "transport_params") {
      // Unlike a PATCH, the number of legs is not compared with the constraints, which may have
      // changed since the save.
      if (!value.is_array()) return "transport_params must be an array";
      for (const nlohmann::json& leg : value) {
        if (!leg.is_object()) return "each transport_params leg must be an object";
        for (const auto& [parameter, given] : leg.items()) {
          // A port's range is judged when it is activated, which fails
          // visibly (a condition), as the state file's ports always were.
          const bool port = parameter == "source_port" || parameter == "destination_port";
          // Only integers skip the check: 70000 is let through here, while "auto" and wrong types
          // go on to CheckParameterType.
          if (port && given.is_number_integer()) continue;
          // Without this exception the empty address the engine saves would be refused as no IP
          // address. It is for senders only; an empty address in a receiver's leg is still a
          // problem.
          const bool no_destination = resource.is_sender && given == "" &&
                                      (parameter == "source_ip" || parameter == "destination_ip");
          if (no_destination) continue;
          if (problem = CheckParameterType(resource.is_sender, parameter, given); !problem.empty()) return problem;
        }
      }
      // A destination a request may not name is not taken from the file either.
      if (resource.is_sender && resource.transport_kind == 0)
        problem = CheckSenderDestination(
            value, interface_address_, SendsTo(SenderDestination(static_cast<std::uint32_t>(resource.session_id))));
    } else {
      problem = "Unknown field " + name;
    }
    if (!problem.empty()) return problem;
  }
  return {};
}

// Works on its own copy of the legs and returns it, so the staged document can keep saying "auto".
// Without arrays on both sides the legs come back unchanged.
nlohmann::json NmosConnectionManager::ResolveAuto(const ConnectionResource& resource, nlohmann::json params) const {
  if (!params.is_array() || !resource.constraints.is_array()) return params;
  const bool sends_rtp = resource.is_sender && resource.transport_kind == 0;
  // Bounded by both arrays, since a staged document from the state file may have more legs than
  // the constraints.
  for (std::size_t i = 0; i < params.size() && i < resource.constraints.size(); ++i) {
    if (!params[i].is_object()) continue;
    const nlohmann::json& leg = resource.constraints[i];
    for (auto& [name, value] : params[i].items()) {
      if (!IsAuto(value)) continue;
      const nlohmann::json* constraint = leg.is_object() && leg.contains(name) ? &leg[name] : nullptr;
      if (constraint && constraint->is_object() && constraint->contains("enum") && (*constraint)["enum"].is_array() &&
          !(*constraint)["enum"].empty()) {
        value = (*constraint)["enum"][0];
      } else if (const auto destination = sends_rtp && (name == "destination_ip" || name == "destination_port")
                                              ? SenderDestination(static_cast<std::uint32_t>(resource.session_id))
                                              : std::nullopt) {
        // The stream's own destination: "auto" leaves it where it sends.
        if (name == "destination_ip") value = destination->ip_address;
        else value = static_cast<unsigned>(destination->port);
      } else if (name == "source_port" || name == "destination_port") {
        // Reached for a port without a usable enum, including a destination_port when the sender
        // has no current destination.
        value = 5004;
      } else if (name == "interface_ip" || name == "source_ip") {
        value = interface_address_;
      } else if (name == "connection_authorization") {
        value = false;
      }
    }
  }
  return params;
}

}  // namespace nmos
