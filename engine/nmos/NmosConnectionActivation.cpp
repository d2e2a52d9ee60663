// NmosConnectionManager's staging and activation: staged requests, immediate
// and scheduled activations, and what an activation does to the engine
// stream behind a resource.

#include <algorithm>
#include <array>
#include <climits>

#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "inbound/SdpClockRegistry.h"
#include "common/EntityKey.h"
#include "config/StreamValidation.h"
#include "duplex/DuplexStreams.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "mesh/MeshIdentity.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosResource.h"
#include "nmos/NmosSdp.h"
#include "nmos/TaiClock.h"

namespace nmos {

namespace {

std::string TaiText(long long nanoseconds) {
  return FormatTaiTimestamp(nanoseconds / kNanosecondsPerSecond, nanoseconds % kNanosecondsPerSecond);
}

const nlohmann::json& Member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

nlohmann::json FirstLeg(const nlohmann::json& document) {
  const nlohmann::json& params = Member(document, "transport_params");
  if (params.is_array() && !params.empty()) return params[0];
  return nlohmann::json::object();
}

// A leg's "destination_port": 0 when it names none, -1 when it names a
// number no UDP port has. A staged document read from the state file is not
// judged by the API's checks, so its port is judged here, never folded to 16 bits.
int DestinationPort(const nlohmann::json& leg) {
  const nlohmann::json& value = Member(leg, "destination_port");
  if (!value.is_number_integer()) return 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 65535U ? static_cast<int>(value.get<std::uint64_t>()) : -1;
  const long long port = value.get<long long>();
  return port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
}


// The record that starts an inbound stream again as it was.
InboundAudioStreamConfig ConfigOf(const InboundStream& stream) {
  InboundAudioStreamConfig config;
  config.session_id = stream.session_id();
  config.source_address = stream.remote_address();
  config.session_version = stream.session_version();
  config.number_of_channels = stream.channel_count();
  config.sample_rate = stream.sample_rate();
  config.packet_time = stream.packet_time_code();
  config.packet_time_custom_microseconds = stream.custom_packet_time_us();
  config.audio_format = stream.audio_format();
  config.stream_name = stream.stream_name();
  config.provisioned_at = static_cast<std::int64_t>(stream.provisioned_at());
  config.redundant_leg = stream.redundant_leg();
  config.encryption_method = stream.encryption_method();
  config.UpdateValidity();
  return config;
}

// Whether a receiver's leg names another address, port or source filter
// than its stream has; a leg that names no address or port leaves the stream.
bool ReceiverLegMoves(const nlohmann::json& leg, const InboundStream& stream) {
  const std::string multicast_ip = JStr(leg, "multicast_ip");
  const std::string source_ip = JStr(leg, "source_ip");
  const std::string address = multicast_ip.empty() ? source_ip : multicast_ip;
  const int port = DestinationPort(leg);
  if (address.empty() || port <= 0) return false;
  return NmosConnectionManager::DocumentAddress(stream.remote_address().ip_address) != address ||
         stream.remote_address().port != static_cast<std::uint16_t>(port) ||
         (!multicast_ip.empty() &&
          source_ip != NmosConnectionManager::DocumentAddress(stream.remote_address().multicast_sender_ip));
}

// Whether two formats make the same inbound stream: encoding, rate,
// channels and packet time as the stream's record takes them.
bool SameFormat(const SdpStream& a, const SdpStream& b) {
  std::uint32_t a_custom = 0;
  std::uint32_t b_custom = 0;
  const std::int32_t a_time = PacketTimeForMs(a.packet_time_ms, a_custom);
  const std::int32_t b_time = PacketTimeForMs(b.packet_time_ms, b_custom);
  return FormatForEncoding(a.encoding) == FormatForEncoding(b.encoding) && a.sample_rate == b.sample_rate &&
         a.channels == b.channels && a_time == b_time && a_custom == b_custom;
}

}  // namespace

bool NmosConnectionManager::EnableState(const nlohmann::json& document) {
  const nlohmann::json& master = Member(document, "master_enable");
  if (master.is_boolean() && !master.get<bool>()) return false;
  const nlohmann::json leg = FirstLeg(document);
  const nlohmann::json& rtp = Member(leg, "rtp_enabled");
  return !(rtp.is_boolean() && !rtp.get<bool>());
}

void NmosConnectionManager::MergeLegs(nlohmann::json& params, const nlohmann::json& legs) {
  if (!params.is_array()) params = nlohmann::json::array();
  if (!legs.is_array()) return;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (i < params.size() && params[i].is_object() && legs[i].is_object()) {
      for (const auto& [name, value] : legs[i].items()) params[i][name] = value;
    } else {
      while (params.size() <= i) params.push_back(nullptr);
      params[i] = legs[i];
    }
  }
}

bool NmosConnectionManager::FollowStream(ConnectionResource& resource,
                                         const std::vector<std::shared_ptr<InboundStream>>& inbound,
                                         bool staged_too) const {
  if (!resource.active.is_object()) return false;
  const auto first_leg = [](nlohmann::json& document) -> nlohmann::json* {
    if (!document.is_object()) return nullptr;
    const auto legs = document.find("transport_params");
    return legs != document.end() && legs->is_array() && !legs->empty() && legs->front().is_object() ? &legs->front()
                                                                                                     : nullptr;
  };
  nlohmann::json* leg = first_leg(resource.active);
  nlohmann::json* staged_leg = staged_too ? first_leg(resource.staged) : nullptr;
  // The active leg's parameter set to where the stream is; the staged leg's
  // too where it held the place the active one did (a null or "auto" it
  // holds names no place, and an activation of it moves nothing).
  const auto follow = [&](const char* key, const nlohmann::json& value) {
    if (staged_leg != nullptr) {
      const auto held = leg->find(key);
      const auto staged = staged_leg->find(key);
      if (staged != staged_leg->end() && held != leg->end() && *staged == *held && !held->is_null() && *held != "auto")
        (*staged_leg)[key] = value;
    }
    (*leg)[key] = value;
  };
  bool changed = false;
  bool moved = false;
  bool on = false;
  if (resource.is_sender) {
    const auto stream = FindOutbound(static_cast<std::uint32_t>(resource.session_id));
    if (!stream) return false;
    on = stream->rtp_sending_enabled.load();
    // Where it sends now: a stream rebuilt without a destination sends
    // nowhere, and its document names none, as a new one's does.
    const auto& destinations = stream->session_info().destinations;
    const std::string address = destinations.empty() ? std::string() : DocumentAddress(destinations.front().ip_address);
    const unsigned port = destinations.empty() ? 0U : static_cast<unsigned>(destinations.front().port);
    if (leg != nullptr &&
        (JStr(*leg, "destination_ip") != address || DestinationPort(*leg) != static_cast<int>(port))) {
      // Sent elsewhere than the document named, the stream no longer reaches
      // the receiver that the activation named.
      const std::string named = JStr(*leg, "destination_ip");
      if (!named.empty() && named != "auto") moved = true;
      follow("destination_ip", address);
      follow("destination_port", port);
      changed = true;
    }
    // The port its packets leave from, which no activation chooses (the
    // constraints offer that one alone): both documents name it.
    if (const auto sent_from = stream->source_port()) {
      for (nlohmann::json* named : {leg, first_leg(resource.staged)}) {
        if (named == nullptr) continue;
        const auto held = named->find("source_port");
        if (held == named->end() || !held->is_number_integer() || *held == *sent_from) continue;
        *held = *sent_from;
        changed = true;
      }
    }
    // The address it sends from as the constraints offer it now: a virtual
    // IP this engine no longer holds is no source of it any more, and an
    // activation would name it again.
    nlohmann::json offered;
    if (resource.constraints.is_array() && !resource.constraints.empty())
      offered = Member(Member(resource.constraints[0], "source_ip"), "enum");
    if (offered.is_array() && !offered.empty()) {
      for (nlohmann::json* named : {leg, first_leg(resource.staged)}) {
        if (named == nullptr) continue;
        const auto held = named->find("source_ip");
        if (held == named->end() || !held->is_string() || *held == "auto" ||
            std::find(offered.begin(), offered.end(), *held) != offered.end())
          continue;
        *held = MeshIdentity::Instance().AdvertisedAddress(interface_address_);
        changed = true;
      }
    }
  } else {
    const std::shared_ptr<InboundStream> first = ReceiverStream(inbound, resource.session_id);
    if (!first) return false;
    on = !first->receive_off();
    // Compared as the document names the stream, not as an activation reads
    // a leg: a leg that names no address (an activation that only switched
    // the stream) still shows where the stream receives.
    bool shifted = false;
    if (leg != nullptr) {
      const nlohmann::json now = ReceiverLeg(*first);
      for (const char* key : {"multicast_ip", "source_ip", "destination_port"}) {
        const auto held = leg->find(key);
        if (held != leg->end() && *held == now[key]) continue;
        // A place the document named and the stream left: it no longer
        // hears the sender (nor its transport file) the activation named.
        // One it never named (null: the activation only switched the
        // stream) is filled in and moves nothing.
        if (held != leg->end() && !held->is_null() && *held != "auto") moved = true;
        follow(key, now[key]);
        shifted = true;
      }
    }
    // Moved by another path, the stream no longer receives the sender its
    // transport file describes when the file names another address or port:
    // the document names no file then, and the file's clock goes.
    const nlohmann::json& file = Member(resource.active, "transport_file");
    if (shifted && Member(file, "data").is_string()) {
      SdpStream named;
      ParseSdp(Member(file, "data").get<std::string>(), named);
      if (named.address != DocumentAddress(first->remote_address().ip_address) ||
          named.port != first->remote_address().port) {
        resource.active["transport_file"] = {{"data", nullptr}, {"type", nullptr}};
        ReleaseTransportFileClock(resource.session_id);
      }
    }
    changed = changed || shifted;
  }
  if (moved) {
    if (resource.is_sender) {
      resource.active["receiver_id"] = nullptr;
    } else {
      resource.active["sender_id"] = nullptr;
      if (Member(Member(resource.active, "transport_file"), "data").is_string())
        ReleaseTransportFileClock(resource.session_id);
      resource.active["transport_file"] = {{"data", nullptr}, {"type", nullptr}};
    }
  }
  if (EnableState(resource.active) != on) {
    resource.active["master_enable"] = on;
    // Switched on, the stream carries its leg again.
    if (on && leg != nullptr && leg->contains("rtp_enabled")) (*leg)["rtp_enabled"] = true;
    changed = true;
  }
  return changed;
}

nlohmann::json NmosConnectionManager::StagedToKeep(const ConnectionResource& resource) {
  nlohmann::json staged = resource.staged;
  if (resource.transport_kind != 0) return staged;
  const nlohmann::json leg = FirstLeg(resource.active);
  const auto legs = staged.is_object() ? staged.find("transport_params") : staged.end();
  if (!leg.is_object() || legs == staged.end() || !legs->is_array() || legs->empty() || !legs->front().is_object())
    return staged;
  static constexpr std::array<const char*, 2> kSenderPlace = {"destination_ip", "destination_port"};
  static constexpr std::array<const char*, 3> kReceiverPlace = {"multicast_ip", "source_ip", "destination_port"};
  const auto leave_out = [&](const auto& keys) {
    for (const char* key : keys) {
      const auto held = leg.find(key);
      const auto kept = legs->front().find(key);
      if (held != leg.end() && kept != legs->front().end() && *held == *kept) legs->front().erase(kept);
    }
  };
  if (resource.is_sender) {
    leave_out(kSenderPlace);
  } else {
    leave_out(kReceiverPlace);
  }
  return staged;
}

void NmosConnectionManager::FollowStreamNow(ConnectionResource& resource) const {
  if (resource.transport_kind != 0) return;
  if (resource.is_sender) resource.constraints = SenderConstraints(static_cast<std::uint32_t>(resource.session_id));
  std::vector<std::shared_ptr<InboundStream>> inbound;
  if (!resource.is_sender && inbound_)
    for (const auto& [key, stream] : inbound_->GetInboundStreams())
      if (stream) inbound.push_back(stream);
  FollowStream(resource, inbound, true);
}

int NmosConnectionManager::PatchStaged(const std::string& id, const nlohmann::json& request, nlohmann::json& response,
                                       bool& activated, bool save) {
  activated = false;
  std::unique_lock hold(lock_);
  const auto found = resources_.find(id);
  if (found == resources_.end()) {
    response = Error(404, "Resource not found", id);
    return 404;
  }
  ConnectionResource& resource = found->second;
  // Where the engine's own API moved the stream since the last refresh, the
  // documents and constraints name that first: the request is judged
  // against, and laid over, where it is.
  FollowStreamNow(resource);
  if (std::string reason = ValidatePatch(resource, request); !reason.empty()) {
    response = Error(400, "Invalid request", reason);
    return 400;
  }
  const nlohmann::json& activation = Member(request, "activation");
  const bool has_activation = request.contains("activation");
  const bool cancels = has_activation && Member(activation, "mode").is_null();
  if (IsScheduled(Member(resource.staged, "activation")) && !cancels) {
    response = Error(423, "A scheduled activation is pending", id);
    return 423;
  }
  // Everything that can refuse the request is looked at before anything is staged.
  SdpStream from_file;
  const nlohmann::json& file = Member(request, "transport_file");
  const bool reads_file = !resource.is_sender && file.is_object() && Member(file, "data").is_string() &&
                          resource.transport_kind == 0;
  if (reads_file && !ParseSdp(Member(file, "data").get<std::string>(), from_file)) {
    response = Error(500, "Transport file could not be read", "a number of its m=audio, a=rtpmap or a=ptime line is unreadable or out of range, or its a=rtpmap names an encoding other than L16, L24 or L32");
    return 500;
  }
  const std::string mode = JStr(activation, "mode");
  const long long now = TaiClock::NowNanoseconds();
  std::string due_text;
  if (mode == "activate_scheduled_absolute" || mode == "activate_scheduled_relative") {
    long long due = 0;
    if (ParseTaiTimestamp(JStr(activation, "requested_time"), due)) {
      if (mode == "activate_scheduled_relative" && due > LLONG_MAX - now) {
        response = Error(400, "Invalid request", "activation.requested_time is too far ahead");
        return 400;
      }
      if (mode == "activate_scheduled_relative") due += now;
      due_text = TaiText(due);
    }
  }

  const nlohmann::json before = resource.staged;
  nlohmann::json& staged = resource.staged;
  if (!staged.is_object()) staged = nlohmann::json::object();
  if (request.contains("master_enable")) staged["master_enable"] = request["master_enable"];
  const char* peer = resource.is_sender ? "receiver_id" : "sender_id";
  if (request.contains(peer)) staged[peer] = request[peer];
  if (!resource.is_sender && request.contains("transport_file")) {
    staged["transport_file"] = {{"data", Member(file, "data")}, {"type", Member(file, "type")}};
    if (reads_file) {
      nlohmann::json& params = staged["transport_params"];
      if (!params.is_array()) params = nlohmann::json::array();
      if (params.empty()) params.push_back(nlohmann::json::object());
      if (!params[0].is_object()) params[0] = nlohmann::json::object();
      nlohmann::json& leg = params[0];
      // The file's addresses are judged as the same parameters staged
      // directly are. SDP may name hosts (an origin's FQDN, say): a
      // connection address that is not an address is no usable connection
      // line, and a source that is not one leaves the group any-source.
      const bool source_usable = IsTransportAddress(from_file.source);
      if (IsTransportAddress(from_file.address)) {
        if (IsMulticastAddress(from_file.address)) {
          leg["multicast_ip"] = from_file.address;
          leg["source_ip"] = source_usable ? nlohmann::json(from_file.source) : nlohmann::json();
        } else {
          leg["multicast_ip"] = nullptr;
          leg["source_ip"] = from_file.address;
        }
      }
      if (from_file.port != 0) leg["destination_port"] = static_cast<unsigned>(from_file.port);
    }
  }
  if (request.contains("transport_params")) MergeLegs(staged["transport_params"], request["transport_params"]);

  int status = 200;
  if (has_activation && mode == "activate_immediate") {
    staged["activation"] = {{"mode", "activate_immediate"}, {"requested_time", nullptr}};
    const std::string at = TaiText(now);
    const Applied applied = Activate(id, resource, at);
    if (!applied.ok) {
      resource.staged = before;
      response = Error(500, "Activation failed", applied.problem);
      return 500;
    }
    response = staged;
    response["activation"] = {{"mode", "activate_immediate"}, {"requested_time", nullptr}, {"activation_time", at}};
    staged["activation"] = DefaultActivation();
    activated = true;
    hold.unlock();
    if (save) saver_.Request();
    return 200;
  }
  if (has_activation && (mode == "activate_scheduled_absolute" || mode == "activate_scheduled_relative")) {
    staged["activation"] = {{"mode", mode}, {"requested_time", JStr(activation, "requested_time")}, {"activation_time", due_text}};
    status = 202;
  } else if (has_activation) {
    staged["activation"] = DefaultActivation();
  }
  response = staged;
  hold.unlock();
  if (save) saver_.Request();
  if (status == 202 && on_scheduled_) on_scheduled_();
  return status;
}

std::optional<long long> NmosConnectionManager::EarliestDue() const {
  std::shared_lock hold(lock_);
  std::optional<long long> earliest;
  for (const auto& [id, resource] : resources_) {
    const nlohmann::json& activation = Member(resource.staged, "activation");
    if (!IsScheduled(activation)) continue;
    long long due = 0;
    // One that does not parse is due at once.
    if (!ParseTaiTimestamp(JStr(activation, "activation_time"), due)) due = 0;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

NmosConnectionManager::Applied NmosConnectionManager::Activate(const std::string& id, ConnectionResource& resource,
                                                               const std::string& activation_time) {
  nlohmann::json document = resource.staged.is_object() ? resource.staged : nlohmann::json::object();
  const nlohmann::json& staged_params = Member(resource.staged, "transport_params");
  document["transport_params"] = ResolveAuto(resource, staged_params.is_null() ? nlohmann::json::array() : staged_params);
  const std::string source = (resource.is_sender ? "sender " : "receiver ") + std::to_string(resource.session_id);
  const SourceBudget::Verdict verdict = activation_logs_.Take(source);
  if (verdict.left_out > 0)
    LOG(INFO) << "NMOS left out " << verdict.left_out << " IS-05 activation line(s) about " << source;
  Applied applied;
  if (resource.transport_kind == 0) {
    if (resource.is_sender) {
      applied = ApplySender(resource, document, verdict.allowed);
    } else {
      applied = ApplyReceiver(resource, document, verdict.allowed);
    }
  }
  applied.logged = verdict.allowed;
  if (!applied.ok) return applied;
  const nlohmann::json& staged_activation = Member(resource.staged, "activation");
  document["activation"] = {{"mode", Member(staged_activation, "mode")},
                            {"requested_time", Member(staged_activation, "requested_time")},
                            {"activation_time", activation_time}};
  resource.active = std::move(document);
  // A sender's document names where its stream now sends, as a refresh would
  // name it: an "auto" destination of a stream that has none is no
  // destination, and one named by host is shown by its address. A move makes
  // the stream's socket anew, sending from another port: its constraints
  // offer that one from now on, as the documents name it.
  if (resource.is_sender && resource.transport_kind == 0) {
    resource.constraints = SenderConstraints(static_cast<std::uint32_t>(resource.session_id));
    FollowStream(resource, {}, false);
  }
  // The resource took an activation, however asked for: an earlier one's
  // failure is no longer its state.
  SystemEventManager::Instance().Clear(kActivationCondition + id);
  return applied;
}

void NmosConnectionManager::ProcessDueActivations() {
  std::vector<std::string> activated;
  bool consumed = false;
  {
    std::unique_lock hold(lock_);
    for (auto& [id, resource] : resources_) {
      const nlohmann::json& activation = Member(resource.staged, "activation");
      if (!IsScheduled(activation)) continue;
      const long long now = TaiClock::NowNanoseconds();
      long long due_at = 0;
      if (ParseTaiTimestamp(JStr(activation, "activation_time"), due_at) && now < due_at) continue;
      FollowStreamNow(resource);
      const Applied applied = Activate(id, resource, TaiText(now));
      resource.staged["activation"] = DefaultActivation();
      consumed = true;
      // The staged activation is consumed either way; a failure stays
      // visible as a condition until the resource activates again or goes.
      if (!applied.ok) {
        LOG_IF(ERROR, applied.logged) << "NMOS IS-05 scheduled activation failed for " << id << ": " << applied.problem;
        SystemEventManager::Instance().Raise(kActivationCondition + id, SystemEventManager::Severity::kWarning,
                                             SystemEventManager::Category::kStreams,
                                             "Scheduled NMOS activation of " + id + " failed", applied.problem);
        continue;
      }
      activated.push_back(id);
      LOG_IF(INFO, applied.logged) << "NMOS IS-05 scheduled activation applied for " << id;
    }
  }
  if (!consumed) return;
  saver_.Request();
  Notify(activated);
}

NmosConnectionManager::Applied NmosConnectionManager::ApplySender(const ConnectionResource& resource,
                                                                  const nlohmann::json& document, bool log) {
  if (!outbound_) return {};
  const auto stream = FindOutbound(static_cast<std::uint32_t>(resource.session_id));
  // Removed since the node last looked: nothing in the engine would change.
  if (!stream) return {false, "sender " + std::to_string(resource.session_id) + " has no stream: it was removed"};
  // The destination first: a sender that cannot be moved keeps its state.
  const nlohmann::json leg = FirstLeg(document);
  const std::string address = JStr(leg, "destination_ip");
  const int port_value = DestinationPort(leg);
  if (port_value < 0)
    return {false, "sender " + std::to_string(resource.session_id) + " has a destination port beyond 65535"};
  // A destination named by host shows as its address: a leg naming that
  // address and port leaves the stream's destination (and its name) alone.
  const auto& destinations = stream->session_info().destinations;
  const bool where_it_sends = !destinations.empty() && destinations.front().port == port_value &&
                              DocumentAddress(destinations.front().ip_address) == address;
  if (!address.empty() && address != "auto" && port_value > 0 && !where_it_sends) {
    const auto port = static_cast<std::uint16_t>(port_value);
    std::string why;
    if (!stream->ChangeDestination(address, port, &why))
      return {false, "sender " + std::to_string(resource.session_id) + " could not be moved to " + address + ":" +
                         std::to_string(port) + (why.empty() ? "" : ": " + why)};
    // The send half of a duplex stream: the duplex stream follows it.
    DuplexStreams::Instance().FollowSendDestination(static_cast<std::uint32_t>(resource.session_id), address, port);
  }
  const bool enabled = EnableState(document);
  stream->rtp_sending_enabled.store(enabled, std::memory_order_release);
  LOG_IF(INFO, log) << "NMOS sender " << resource.session_id << (enabled ? " enabled" : " disabled") << " via IS-05";
  return {};
}

namespace {

std::string TransportFileClockHolder(std::uint64_t receiver_session_id) {
  return "NMOS receiver " + std::to_string(receiver_session_id);
}

}  // namespace

void NmosConnectionManager::HoldTransportFileClock(std::uint64_t receiver_session_id, const nlohmann::json& document) {
  const nlohmann::json& file = Member(document, "transport_file");
  if (!file.is_object() || !Member(file, "data").is_string()) {
    ReleaseTransportFileClock(receiver_session_id);
    return;
  }
  orvex::SdpClockRegistry::Hold(TransportFileClockHolder(receiver_session_id), Member(file, "data").get<std::string>(),
                                std::chrono::steady_clock::now());
}

void NmosConnectionManager::ReleaseTransportFileClock(std::uint64_t receiver_session_id) {
  orvex::SdpClockRegistry::Release(TransportFileClockHolder(receiver_session_id));
}

NmosConnectionManager::Applied NmosConnectionManager::ApplyReceiver(const ConnectionResource& resource,
                                                                    const nlohmann::json& document, bool log) {
  if (!inbound_) return {};
  const bool enabled = EnableState(document);
  const nlohmann::json leg = FirstLeg(document);
  const std::string multicast_ip = JStr(leg, "multicast_ip");
  const std::string source_ip = JStr(leg, "source_ip");
  const std::string address = multicast_ip.empty() ? source_ip : multicast_ip;
  const int port_value = DestinationPort(leg);
  if (port_value < 0)
    return {false, "receiver " + std::to_string(resource.session_id) + " has a destination port beyond 65535"};
  const auto port = static_cast<std::uint16_t>(port_value);

  std::vector<std::shared_ptr<InboundStream>> legs;
  for (const auto& [key, stream] : inbound_->GetInboundStreams())
    if (stream && stream->session_id() == resource.session_id) legs.push_back(stream);
  if (legs.empty()) return {false, "receiver " + std::to_string(resource.session_id) + " has no stream: it was removed"};
  // The receiver's documents describe the leg not marked redundant.
  std::stable_partition(legs.begin(), legs.end(), [](const auto& stream) { return !stream->redundant_leg(); });

  // The sender's clock as its transport file describes it, as for a
  // description heard over SAP, held for as long as the file is the
  // receiver's: the stream (a new one from its start) judges its timestamps by it.
  HoldTransportFileClock(resource.session_id, document);
  const InboundStream& first = *legs.front();
  // The format the activation asks for: the stream's own, as far as the
  // receiver's transport file names none.
  SdpStream own;
  own.encoding = EncodingForFormat(first.audio_format());
  own.sample_rate = first.sample_rate();
  own.channels = first.channel_count();
  own.packet_time_ms =
      static_cast<float>(PacketTimeDurationMilliseconds(first.packet_time_code(), first.custom_packet_time_us()));
  SdpStream format = own;
  const nlohmann::json& file = Member(document, "transport_file");
  if (file.is_object() && Member(file, "data").is_string()) {
    SdpStream read = own;
    if (ParseSdp(Member(file, "data").get<std::string>(), read)) {
      format = read;
    } else {
      LOG_IF(WARNING, log) << "NMOS receiver " << resource.session_id
                           << " transport file has an unreadable format; the stream keeps its own";
    }
  }
  // A new transport file that names another format at the address and port
  // the stream has (its sender now sends otherwise) renews the stream as a
  // move does: kept, it would read the new packets in the format it had. The
  // file the receiver was already activated with does not: the stream's
  // format may have been changed since by another path.
  const bool moves = ReceiverLegMoves(leg, first);
  const bool new_file = Member(file, "data").is_string() &&
                        Member(Member(resource.active, "transport_file"), "data") != Member(file, "data");
  const bool reformats = new_file && !address.empty() && port > 0 && !SameFormat(own, format);
  if (moves || reformats) {
    // The stream as it runs, moved: its endpoint keeps its encryption, its
    // transport and its clock reference, which the activation does not name.
    InboundAudioStreamConfig config = ConfigOf(first);
    config.session_id = static_cast<std::uint32_t>(resource.session_id);
    config.redundant_leg = false;
    if (moves) {
      config.source_address.ip_address = address;
      config.source_address.port = port;
      config.source_address.destination_interface_address = interface_address_;
      config.source_address.multicast_sender_ip =
          !multicast_ip.empty() && !source_ip.empty() ? source_ip : std::string();
    }
    config.number_of_channels = format.channels;
    config.sample_rate = format.sample_rate;
    config.packet_time = PacketTimeForMs(format.packet_time_ms, config.packet_time_custom_microseconds);
    config.audio_format = FormatForEncoding(format.encoding);
    config.session_version = 0;
    config.stream_name = first.stream_name();
    config.UpdateValidity();
    // Judged as the stream manager judges every stream it starts, before the
    // running one is touched: a transport file naming a format no stream can
    // have (no channels, a packet beyond a datagram) is refused with why, and
    // the receiver goes on receiving as it did, without a gap.
    if (const std::string problem = config.validation_error(); !problem.empty()) {
      HoldTransportFileClock(resource.session_id, resource.active);
      return {false, "receiver " + std::to_string(resource.session_id) + " cannot receive " + address + ":" +
                         std::to_string(port) + " in the format asked: " + problem};
    }

    // The routes from its channels that the API and the channel map made go
    // with the stream it replaces: the new one (or the old one, restored)
    // takes them back, as a controller moves where the receiver listens, not
    // where its audio goes.
    const std::vector<OutboundStreamManager::HeldRoute> routes =
        outbound_ ? outbound_->RoutesHeldFrom(MakeEntityKey(config.session_id, kEntityTypeInboundChannel))
                  : std::vector<OutboundStreamManager::HeldRoute>();
    const auto route_again = [&] {
      for (const auto& route : routes)
        outbound_->AddChannelToOutboundStream(route.source, route.destination, route.tag.db_level, route.tag, true);
    };
    // The legs as they were, the first leg ahead of its redundant ones.
    std::vector<std::pair<InboundAudioStreamConfig, bool>> old;
    for (const auto& stream : legs) {
      old.emplace_back(ConfigOf(*stream), stream->receive_off());
      // By the text it was started with: a name looked up again may give
      // another stream's address by now.
      inbound_->StopInboundStream(stream->source_address(), static_cast<unsigned>(stream->remote_address().port));
    }
    // Let go here, so that their channels are released (and every route from
    // them dropped) now, not after the routes are made again from the new
    // stream's channels of the same keys. The first leg is not read after this.
    legs.clear();
    if (!inbound_->StartInboundStream(config)) {
      const std::string problem =
          "receiver " + std::to_string(resource.session_id) + " could not receive " + address + ":" + std::to_string(port);
      LOG_IF(ERROR, log) << "NMOS " << problem << "; its previous stream is restored";
      HoldTransportFileClock(resource.session_id, resource.active);
      std::stable_sort(old.begin(), old.end(),
                       [](const auto& a, const auto& b) { return !a.first.redundant_leg && b.first.redundant_leg; });
      for (const auto& [previous, paused] : old) {
        if (!inbound_->StartInboundStream(previous)) {
          LOG(ERROR) << "NMOS receiver " << resource.session_id << " could not restart its stream from "
                     << previous.source_address.ip_address << ":" << previous.source_address.port;
          continue;
        }
        for (const auto& [key, stream] : inbound_->GetInboundStreams())
          if (stream && stream->session_id() == previous.session_id &&
              stream->remote_address().port == previous.source_address.port &&
              stream->remote_address().ip_address == previous.source_address.ip_address)
            stream->set_receive_off(paused);
      }
      route_again();
      return {false, problem};
    }
    route_again();
    LOG_IF(INFO, log) << "NMOS receiver " << resource.session_id << " now receives " << address << ":" << port;
    // The receive half of a duplex stream: the duplex stream follows it.
    DuplexStreams::Instance().FollowReceiveEndpoint(config.session_id, address, port,
                                                    config.source_address.multicast_sender_ip);
  }
  for (const auto& [key, stream] : inbound_->GetInboundStreams())
    if (stream && stream->session_id() == resource.session_id)
      stream->set_receive_off(!enabled);
  LOG_IF(INFO, log) << "NMOS receiver " << resource.session_id << (enabled ? " enabled" : " disabled") << " via IS-05";
  return {};
}

}  // namespace nmos
