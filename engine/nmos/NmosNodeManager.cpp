#include "nmos/NmosNodeManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <type_traits>

#include "config/InterfaceLookup.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "nmos/NmosEventManager.h"
#include "nmos/NmosIdStore.h"
#include "nmos/TaiClock.h"
#include "timing/PtpWorker.h"

namespace nmos {

namespace {

constexpr std::size_t kGmidLength = 23;
// The payload format codes and the IS-04 media type and bit depth of each.
struct PcmFormat {
  std::uint64_t code;
  const char* media_type;
  int bit_depth;
};
constexpr PcmFormat kPcmFormats[] = {{2, "audio/L16", 16}, {4, "audio/L24", 24}, {8, "audio/L32", 32}};

// What a receiver takes: an IS-05 activation renews its stream in any of the
// formats the node publishes, whatever format the stream has now.
std::vector<std::string> ReceivableMediaTypes() {
  std::vector<std::string> types;
  for (const PcmFormat& format : kPcmFormats) types.emplace_back(format.media_type);
  return types;
}

std::string NormalizeGmid(const std::string& grandmaster) {
  std::string identity = grandmaster.substr(0, grandmaster.find(':'));
  std::transform(identity.begin(), identity.end(), identity.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return identity.size() == kGmidLength ? identity : kNoGrandmaster;
}

bool IsMulticastIpv4Text(const std::string& text, bool& multicast) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  const unsigned first = ntohl(v4.s_addr) >> 24;
  multicast = first >= 224 && first <= 239;
  return true;
}

bool IsMulticastText(const std::string& text) {
  bool multicast = false;
  if (IsMulticastIpv4Text(text, multicast)) return multicast;
  std::array<std::uint8_t, 16> bytes{};
  if (!ParseIpv6Literal(text, bytes)) return false;
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      bytes[10] == 0xFF && bytes[11] == 0xFF;
  if (mapped) return bytes[12] >= 224 && bytes[12] <= 239;
  return bytes[0] == 0xFF;
}

const char* TransportOf(const std::string& address) {
  return IsMulticastText(address) ? "urn:x-nmos:transport:rtp.mcast" : "urn:x-nmos:transport:rtp.ucast";
}

// The interface holding host's IPv4 address, and its MAC address.
void FindInterface(const std::string& host, std::string& name, std::string& mac) {
  if (host.empty()) return;
  name = orvex::interfaceNameForIpv4(host).value_or("");
  mac = orvex::interfaceMacForIpv4(host);
}

NmosNodeManager::ClockState PtpClockState() { return {PtpWorker::GetPtpMaster(), PtpWorker::GetPtpSynced()}; }

nlohmann::json WithoutVersion(nlohmann::json j) {
  j.erase("version");
  return j;
}

// Whether a fresh resource says what the published one says, its version aside.
template <typename Resource>
bool SameContent(const Resource& published, const Resource& fresh) {
  if constexpr (std::is_same_v<Resource, NmosSender>) {
    if (published.transport_file != fresh.transport_file) return false;
  }
  return WithoutVersion(published.to_json()) == WithoutVersion(fresh.to_json());
}

}  // namespace

std::string VersionNow() {
  // Versions are the cursors by which a client pages through a collection of
  // the Node API: two resources of one reconcile pass sharing a version (the
  // clock reads in microseconds) let a client walking the collection skip
  // one, and a clock stepped back would date a change before what it changed.
  // So every version is later than every one handed out before.
  static std::atomic<long long> last{0};
  const long long now = TaiClock::NowNanoseconds();
  long long previous = last.load();
  long long version = 0;
  do {
    version = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, version));
  return FormatTaiTimestamp(version / kNanosecondsPerSecond, version % kNanosecondsPerSecond);
}

NmosNodeManager::NmosNodeManager(std::shared_ptr<OutboundStreamManager> outbound,
                                 std::shared_ptr<InboundStreamManager> inbound, std::shared_ptr<NmosIdStore> ids,
                                 bool ptp_clock)
    : NmosNodeManager(CatalogOf(std::move(outbound), std::move(inbound)), std::move(ids), ptp_clock, PtpClockState) {}

NmosNodeManager::NmosNodeManager(StreamCatalog catalog, std::shared_ptr<NmosIdStore> ids, bool ptp_clock,
                                 ClockReader clock)
    : catalog_(std::move(catalog)), ids_(std::move(ids)), ptp_clock_(ptp_clock), clock_(std::move(clock)) {}

void NmosNodeManager::Initialize(const std::string& node_id, const std::string& device_id, const std::string& host,
                                 std::uint16_t port, const std::string& protocol) {
  std::unique_lock hold(model_mutex_);
  node_id_ = node_id;
  device_id_ = device_id;
  host_ = api_host_.empty() ? host : api_host_;
  port_ = port;
  protocol_ = protocol;

  node_ = NmosNode{};
  node_.id = node_id;
  node_.label = "Orvex Core";
  node_.description = "Orvex Core NMOS Node";
  node_.host = host_;
  node_.port = port;
  node_.protocol = protocol;
  node_.ptp_clock = ptp_clock_;
  if (ptp_clock_) {
    const ClockState state = clock_();
    node_.gmid = NormalizeGmid(state.grandmaster);
    node_.locked = state.synced;
    node_.traceable = false;
  }
  std::string interface_name;
  std::string mac;
  FindInterface(host, interface_name, mac);
  if (!interface_name.empty()) node_.interface_name = interface_name;
  if (!mac.empty()) {
    node_.chassis_id = mac;
    node_.port_id = mac;
  }
  node_.version = VersionNow();

  device_ = NmosDevice{};
  device_.id = device_id;
  device_.label = "Orvex Core Device";
  device_.description = "Orvex Core audio device";
  device_.node_id = node_id;
  const std::string base = ConnectionBaseUrl();
  device_.controls = {{{"href", base + "/x-nmos/connection/v1.1/"}, {"type", "urn:x-nmos:control:sr-ctrl/v1.1"}},
                      {{"href", base + "/x-nmos/channelmapping/v1.0/"}, {"type", "urn:x-nmos:control:cm-ctrl/v1.0"}},
                      {{"href", base + "/x-nmos/events/v1.0/"}, {"type", "urn:x-nmos:control:events/v1.0"}}};
  device_.version = VersionNow();
  LOG(INFO) << "NMOS node initialised (node_id=" << node_id << ", device_id=" << device_id << ", base=" << base
            << ", clock=" << (ptp_clock_ ? "ptp" : "internal") << ", interface=" << node_.interface_name
            << ", mac=" << (node_.port_id.empty() ? "(none)" : node_.port_id) << ")";
}

void NmosNodeManager::SetEventManager(std::shared_ptr<NmosEventManager> events) { events_ = std::move(events); }
void NmosNodeManager::SetSubscriptionProvider(SubscriptionProvider provider) { subscriptions_ = std::move(provider); }
void NmosNodeManager::SetOnChanged(std::function<void()> callback) { on_changed_ = std::move(callback); }
void NmosNodeManager::SetTransportFileReader(TransportFileReader reader) { transport_files_ = std::move(reader); }

std::string NmosNodeManager::ConnectionBaseUrl() const {
  return protocol_ + "://" + host_ + ":" + std::to_string(port_);
}

std::string NmosNodeManager::InterfaceMac() const {
  std::shared_lock hold(model_mutex_);
  return node_.port_id;
}

template <typename Resource>
bool NmosNodeManager::Update(std::map<std::string, Resource>& published, std::map<std::string, Resource>& fresh) {
  bool changed = std::erase_if(published, [&fresh](const auto& entry) { return !fresh.contains(entry.first); }) > 0;
  for (auto& [id, resource] : fresh) {
    const auto found = published.find(id);
    if (found != published.end() && SameContent(found->second, resource)) continue;
    resource.version = VersionNow();
    published[id] = resource;
    changed = true;
  }
  return changed;
}

bool NmosNodeManager::Reconcile() {
  bool changed = false;
  {
    std::lock_guard pass(reconcile_mutex_);
    changed = ReconcilePass();
  }
  if (changed) RunChanged();
  return changed;
}

bool NmosNodeManager::ReconcilePass() {
  std::map<std::string, NmosSource> sources;
  std::map<std::string, NmosFlow> flows;
  std::map<std::string, NmosSender> senders;
  std::map<std::string, NmosReceiver> receivers;
  const StreamViews streams = catalog_ ? catalog_() : StreamViews{};
  const std::string base = ConnectionBaseUrl();
  std::string interface_name;
  {
    std::shared_lock hold(model_mutex_);
    interface_name = node_.interface_name;
  }
  // The ids this pass makes are written once, before any is published.
  std::optional<NmosIdStore::Batch> id_batch(std::in_place, *ids_);

  for (const OutboundStreamView& stream : streams.outbound) {
    const auto format = std::find_if(std::begin(kPcmFormats), std::end(kPcmFormats),
                                     [&](const PcmFormat& f) { return f.code == stream.payload_format; });
    if (stream.infrastructure || stream.has_avb_destination || format == std::end(kPcmFormats)) continue;
    const SenderIds ids = ids_->GetOrCreateSenderIds(stream.session_id);
    const std::string name = stream.name.empty() ? "Source " + std::to_string(stream.session_id) : stream.name;
    NmosSource source;
    source.id = ids.source_id;
    source.device_id = device_id_;
    source.label = name;
    for (unsigned channel = 1; channel <= stream.channels; ++channel)
      source.channels.push_back("Channel " + std::to_string(channel));
    sources[source.id] = source;
    NmosFlow flow;
    flow.id = ids.flow_id;
    flow.device_id = device_id_;
    flow.source_id = ids.source_id;
    flow.label = name;
    flow.media_type = format->media_type;
    flow.bit_depth = format->bit_depth;
    flow.sample_rate = stream.sample_rate;
    flows[flow.id] = flow;
    NmosSender sender;
    sender.id = ids.sender_id;
    sender.device_id = device_id_;
    sender.flow_id = ids.flow_id;
    sender.label = name;
    sender.transport = TransportOf(stream.destinations.empty() ? std::string() : stream.destinations.front());
    sender.manifest_href = base + "/x-nmos/connection/v1.1/single/senders/" + ids.sender_id + "/transportfile";
    sender.interface_bindings = {interface_name};
    if (transport_files_) sender.transport_file = transport_files_(stream.session_id);
    if (subscriptions_) {
      if (const auto subscription = subscriptions_(sender.id)) {
        sender.subscription_receiver_id = subscription->id;
        sender.subscription_active = subscription->active;
      }
    }
    senders[sender.id] = sender;
  }

  for (const InboundStreamView& stream : streams.inbound) {
    if (stream.avb || !IsLinearPcm(stream.payload_format)) continue;
    NmosReceiver receiver;
    receiver.id = ids_->GetOrCreateReceiverIds(stream.session_id);
    receiver.device_id = device_id_;
    receiver.label = stream.name.empty() ? "Receiver " + std::to_string(stream.session_id) : stream.name;
    receiver.caps_media_types = ReceivableMediaTypes();
    receiver.interface_bindings = {interface_name};
    receiver.transport = TransportOf(ServiceUtils::getIpAddress(stream.remote_address));
    if (subscriptions_) {
      if (const auto subscription = subscriptions_(receiver.id)) {
        receiver.subscription_sender_id = subscription->id;
        receiver.subscription_active = subscription->active;
      }
    }
    receivers[receiver.id] = receiver;
  }

  if (events_) {
    const std::string uri = events_->WsConnectionUri();
    for (const auto& info : events_->GetEventSourceInfos()) {
      NmosSource source;
      source.id = info.source_id;
      source.device_id = device_id_;
      source.label = info.label;
      source.format = kFormatData;
      source.event_type = info.event_type;
      sources[source.id] = source;
      NmosFlow flow;
      flow.id = info.flow_id;
      flow.device_id = device_id_;
      flow.source_id = info.source_id;
      flow.label = info.label;
      flow.format = kFormatData;
      flow.media_type = "application/json";
      flow.event_type = info.event_type;
      flows[flow.id] = flow;
      NmosSender sender;
      sender.id = info.sender_id;
      sender.device_id = device_id_;
      sender.flow_id = info.flow_id;
      sender.label = info.label;
      sender.transport = "urn:x-nmos:transport:websocket";
      sender.manifest_href = uri;
      sender.interface_bindings = {interface_name};
      senders[sender.id] = sender;
    }
  }

  id_batch.reset();

  bool changed = false;
  {
    std::unique_lock hold(model_mutex_);
    changed |= Update(sources_, sources);
    changed |= Update(flows_, flows);
    changed |= Update(senders_, senders);
    changed |= Update(receivers_, receivers);
    std::vector<std::string> sender_ids;
    std::vector<std::string> receiver_ids;
    for (const auto& [id, sender] : senders_) sender_ids.push_back(id);
    for (const auto& [id, receiver] : receivers_) receiver_ids.push_back(id);
    if (sender_ids != device_.senders || receiver_ids != device_.receivers) {
      device_.senders = std::move(sender_ids);
      device_.receivers = std::move(receiver_ids);
      device_.version = VersionNow();
      changed = true;
    }
    changed |= RefreshClockState();
  }
  return changed;
}

bool NmosNodeManager::RefreshClockState() {
  if (!node_.ptp_clock) return false;
  const ClockState state = clock_();
  const std::string gmid = NormalizeGmid(state.grandmaster);
  if (gmid == node_.gmid && state.synced == node_.locked) return false;
  node_.gmid = gmid;
  node_.locked = state.synced;
  node_.version = VersionNow();
  return true;
}

void NmosNodeManager::TouchDevice() {
  {
    std::unique_lock hold(model_mutex_);
    device_.version = VersionNow();
  }
  RunChanged();
}

void NmosNodeManager::TouchResource(const std::string& id) {
  {
    std::unique_lock hold(model_mutex_);
    if (auto sender = senders_.find(id); sender != senders_.end()) {
      sender->second.version = VersionNow();
    } else if (auto receiver = receivers_.find(id); receiver != receivers_.end()) {
      receiver->second.version = VersionNow();
    } else {
      return;
    }
  }
  RunChanged();
}

void NmosNodeManager::RunChanged() {
  if (!on_changed_) return;
  try {
    on_changed_();
  } catch (const std::exception& error) {
    LOG(ERROR) << "NMOS model change callback failed: " << error.what();
  }
}

std::vector<RegistrationItem> NmosNodeManager::GetRegistrationItems() const {
  std::shared_lock hold(model_mutex_);
  std::vector<RegistrationItem> items;
  items.push_back({"node", node_.id, node_.to_json()});
  items.push_back({"device", device_.id, device_.to_json()});
  for (const auto& [id, resource] : sources_) items.push_back({"source", id, resource.to_json()});
  for (const auto& [id, resource] : flows_) items.push_back({"flow", id, resource.to_json()});
  for (const auto& [id, resource] : senders_) items.push_back({"sender", id, resource.to_json()});
  for (const auto& [id, resource] : receivers_) items.push_back({"receiver", id, resource.to_json()});
  return items;
}

}  // namespace nmos
