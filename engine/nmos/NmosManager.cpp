#include "nmos/NmosManager.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "auth/CertificateStore.h"
#include "common/NetworkPolicy.h"
#include "config/HostText.h"
#include "events/SystemEventManager.h"
#include "http/HttpServer.h"
#include "logging/Log.h"
#include "nmos/NmosChannelMapManager.h"
#include "nmos/NmosConnectionManager.h"
#include "nmos/NmosEventManager.h"
#include "nmos/NmosIdStore.h"
#include "nmos/NmosMdnsDiscovery.h"
#include "nmos/NmosNodeManager.h"
#include "nmos/NmosResource.h"
#include "nmos/NmosRoutes.h"
#include "nmos/NmosStreams.h"
#include "nmos/TaiClock.h"

namespace nmos {

namespace {

constexpr const char* kCertificateListener = "nmos";
constexpr const char* kPortCondition = "nmos/port";
constexpr const char* kEventsPortCondition = "nmos/events_port";

// Whether the PEM certificate in that file names the host (its subject
// alternative names, or its common name when it has none).
bool CertificateNames(const std::string& certificate_file, const std::string& host) {
  FILE* file = std::fopen(certificate_file.c_str(), "r");
  if (!file) return false;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (!certificate) return false;
  const bool names = X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1;
  X509_free(certificate);
  return names;
}

// Per resource type of the DNS-SD change counters, the ids and versions of
// its resources.
NmosMdnsDiscovery::Fingerprints ResourceFingerprints(const NmosNodeManager& node) {
  static constexpr std::array<const char*, NmosMdnsDiscovery::kResourceTypes> kTypes = {
      "node", "source", "flow", "device", "sender", "receiver"};
  NmosMdnsDiscovery::Fingerprints out;
  for (const RegistrationItem& item : node.GetRegistrationItems()) {
    const auto type = std::find(kTypes.begin(), kTypes.end(), item.type);
    if (type == kTypes.end()) continue;
    out[static_cast<std::size_t>(type - kTypes.begin())] += item.id + "@" + item.data.value("version", "") + ";";
  }
  return out;
}

// The heartbeat interval of the plant's registries when it differs from the
// IS-04 default of 5 s: ORVEX_NMOS_HEARTBEAT_INTERVAL_MS, a whole number of
// milliseconds from 100 to 60000; anything else keeps the default.
std::chrono::milliseconds HeartbeatInterval(std::chrono::milliseconds fallback) {
  const char* text = std::getenv("ORVEX_NMOS_HEARTBEAT_INTERVAL_MS");
  if (text == nullptr) return fallback;
  const char* end = text + std::strlen(text);
  long long milliseconds = 0;
  const auto [at, error] = std::from_chars(text, end, milliseconds);
  if (error != std::errc() || at != end || milliseconds < 100 || milliseconds > 60000) {
    LOG(WARNING) << "NMOS ORVEX_NMOS_HEARTBEAT_INTERVAL_MS \"" << text << "\" ignored (100 to 60000 ms)";
    return fallback;
  }
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace

std::string ScheduledActivationTime(bool relative, const std::string& requested_time) {
  long long due = 0;
  if (!ParseTaiTimestamp(requested_time, due)) return {};
  if (relative) {
    const long long now = TaiClock::NowNanoseconds();
    if (due > LLONG_MAX - now) return {};
    due += now;
  }
  return FormatTaiTimestamp(due / kNanosecondsPerSecond, due % kNanosecondsPerSecond);
}

NmosManager::NmosManager(orvex::ArcRwLock<orvex::SystemConfig> settings,
                         std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound,
                         std::shared_ptr<AudioChannelManager> channels, std::shared_ptr<SdpWorker> sdp)
    : settings_(std::move(settings)),
      outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      channels_(std::move(channels)),
      sdp_(std::move(sdp)) {}

NmosManager::~NmosManager() { Stop(); }

void NmosManager::EnsurePersistentIds() {
  auto settings = settings_.write();
  bool changed = false;
  const auto ensure = [&changed](std::optional<orvex::Uuid>& setting, const char* name) {
    if (setting) return setting->text;
    const std::string made = GenerateUuidV4();
    std::string stored;
    if (IsValidUuid(made)) {
      setting = orvex::Uuid{made};
      stored = made;
    }
    changed = true;
    LOG(INFO) << "NMOS generated new " << name << " " << stored;
    return stored;
  };
  node_id_ = ensure(settings->data.nmos.node_id, "node_id");
  device_id_ = ensure(settings->data.nmos.device_id, "device_id");
  if (!changed) return;
  if (settings->save()) {
    LOG(INFO) << "NMOS persisted node/device ids to config";
  } else {
    LOG(ERROR) << "NMOS failed to persist node/device ids to config";
  }
}

void NmosManager::Start(unsigned short port) {
  if (running_.exchange(true)) return;
  port_ = port;
  EnsurePersistentIds();
  if (node_id_.empty() || device_id_.empty()) {
    LOG(ERROR) << "NMOS could not obtain persistent ids; subsystem disabled";
    running_.store(false);
    return;
  }
  const orvex::SystemConfigData config = settings_.read()->data;
  const std::string host = orvex::interfaceIpv4Text(config.base.audio_interface_address);
  std::string certificate;
  std::string key;
  if (config.certificates.tls) {
    certificate = config.certificates.tls->certificate_file.string();
    key = config.certificates.tls->private_key_file.string();
  }
  bool tls = config.nmos.nmos_use_tls && !certificate.empty() && !key.empty();

  // The server is made first, so that a certificate that cannot be loaded
  // settles the scheme before any part advertises it.
  if (tls) {
    server_ = std::make_unique<orvex::http::Server>(certificate, key);
    if (!server_->valid()) {
      LOG(ERROR) << "NMOS TLS cert/key invalid; falling back to http";
      tls = false;
    }
  }
  if (!tls) server_ = std::make_unique<orvex::http::Server>();
  if (config.nmos.nmos_use_tls) orvex::CertificateStore::Instance().RegisterListener(kCertificateListener, tls, {});
  const std::string scheme = tls ? "https" : "http";

  security_.Configure(config.nmos.nmos_auth_required,
                      config.nmos.nmos_auth_secret ? config.nmos.nmos_auth_secret->reveal() : std::string());

  ids_ = std::make_shared<NmosIdStore>();
  node_ = std::make_shared<NmosNodeManager>(outbound_, inbound_, ids_, !config.base.ignore_master_clock);
  // Over TLS the node is named by the host name its certificate holds, so
  // that a peer checking the certificate can reach it.
  const std::string host_name = orvex::MdnsHostName(config.base.mdns_host_name);
  const std::string api_host = tls && CertificateNames(certificate, host_name) ? host_name : host;
  node_->SetApiHost(api_host);
  node_->Initialize(node_id_, device_id_, host, port, scheme);
  connections_ = std::make_shared<NmosConnectionManager>(outbound_, inbound_, ids_);
  connections_->Initialize(host, config.base.multicast_ttl);
  connections_->FollowMulticastTtl([settings = settings_] { return settings.read()->data.base.multicast_ttl; });
  // The transport files name the clock the IS-04 node describes.
  connections_->SetClock(!config.base.ignore_master_clock, node_->InterfaceMac());
  events_ = std::make_shared<NmosEventManager>();
  events_->Start(api_host, config.nmos.nmos_events_port, tls, certificate, key,
                 [this](const orvex::http::Request& request, orvex::http::Response& response) {
                   return Refuses(request, response);
                 });
  if (events_->running()) {
    SystemEventManager::Instance().Clear(kEventsPortCondition);
  } else {
    // The event senders then publish no websocket address: it would send
    // controllers to whatever holds the port.
    SystemEventManager::Instance().Raise(
        kEventsPortCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kSystem,
        "NMOS events port " + std::to_string(config.nmos.nmos_events_port) + " is in use",
        "The NMOS node's event senders publish no websocket address until a start binds nmos_events_port");
  }
  node_->SetEventManager(events_);
  channel_maps_ = std::make_shared<NmosChannelMapManager>(outbound_, inbound_, ids_);
  channel_maps_->Initialize();

  const std::string event_base = scheme + "://" + api_host + ":" + std::to_string(port) + "/x-nmos/events/v1.0/sources/";
  // The websocket is guarded by the same token check as the REST routes.
  connections_->SetEventSenders([events = events_, event_base, authorization = security_.Required()] {
    std::vector<NmosConnectionManager::EventSender> senders;
    for (const auto& info : events->GetEventSourceInfos())
      senders.push_back({info.sender_id, events->WsConnectionUri(), info.source_id, event_base + info.source_id + "/",
                         authorization});
    return senders;
  });
  connections_->SetOnActivated([node = node_](const std::vector<std::string>& ids) {
    node->Reconcile();
    for (const auto& id : ids) node->TouchResource(id);
  });
  node_->SetTransportFileReader([connections = std::weak_ptr(connections_)](std::uint32_t session) {
    const auto manager = connections.lock();
    return manager ? manager->SenderTransportFile(session) : std::string();
  });
  node_->SetSubscriptionProvider([connections = std::weak_ptr(connections_)](const std::string& id) {
    const auto manager = connections.lock();
    return manager ? manager->SubscriptionFor(id) : std::nullopt;
  });
  channel_maps_->SetOnActivated([node = std::weak_ptr(node_)] {
    if (const auto model = node.lock()) model->TouchDevice();
  });
  connections_->SetOnScheduled([this] { WakeReconcile(); });
  channel_maps_->SetOnScheduled([this] { WakeReconcile(); });
  NmosRegistryClient::Timing registration = timing_.registration;
  registration.heartbeat = HeartbeatInterval(registration.heartbeat);
  registry_client_ = std::make_unique<NmosRegistryClient>(node_, node_id_, registration);
  node_->SetOnChanged([this, client = registry_client_.get()] {
    resource_generation_.fetch_add(1);
    client->RequestResync();
  });

  looked_at_ = SessionsOf(outbound_, inbound_);
  last_tick_ = looked_at_;
  SyncEventSources();
  connections_->Refresh();
  node_->Reconcile();
  channel_maps_->ReapplyActiveMap();

  InstallHandlers(*server_);
  // Said to listen once it is bound, so that the API answers once the start is logged.
  const std::string any = orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0";
  if (!server_->bind(any, port_)) {
    // Registered or advertised, the node would send controllers to a port
    // that another program holds: it stays unannounced until a start binds.
    LOG(ERROR) << "NMOS REST server failed to bind port " << port_;
    SystemEventManager::Instance().Raise(
        kPortCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kSystem,
        "NMOS port " + std::to_string(port_) + " is in use",
        "The NMOS node serves no API, and neither registers nor advertises itself, until a start binds nmos_port");
    reconcile_thread_ = std::thread([this] { ReconcileLoop(); });
    LOG(INFO) << "NMOS subsystem started without its REST API (node_id=" << node_id_ << ", device_id=" << device_id_
              << ")";
    return;
  }
  SystemEventManager::Instance().Clear(kPortCondition);
  LOG(INFO) << "NMOS REST server listening on " << scheme << "://0.0.0.0:" << port_;
  server_thread_ = std::thread([server = server_.get()] { server->run(); });
  registry_client_->Start();
  discovery_ = std::make_unique<NmosMdnsDiscovery>();
  // The registry client and the node manager outlive the discovery (it is
  // stopped first).
  discovery_->SetAddressCallback([client = registry_client_.get()](const std::map<std::string, std::string>& addresses) {
    client->SetHostAddresses(addresses);
  });
  discovery_->SetNodeState({[client = registry_client_.get()] { return client->registered(); },
                            [this] { return resource_generation_.load(); },
                            [node = node_] { return ResourceFingerprints(*node); }});
  discovery_->Start(host, config.base.mdns_service_name, host_name, port, scheme,
                    config.nmos.nmos_auth_required, config.base.mdns_ttl,
                    [client = registry_client_.get()](const std::vector<std::string>& registries) {
                      client->SetRegistries(registries);
                    });
  reconcile_thread_ = std::thread([this] { ReconcileLoop(); });
  LOG(INFO) << "NMOS subsystem started (node_id=" << node_id_ << ", device_id=" << device_id_ << ")";
}

bool NmosManager::Refuses(const orvex::http::Request& request, orvex::http::Response& response) const {
  if (request.method == "OPTIONS") return false;
  std::string reason;
  if (security_.Authorize(request, reason)) return false;
  response.setHeader("WWW-Authenticate", "Bearer");
  SetJson(response, 401, ErrorBody(401, "Unauthorized", reason));
  return true;
}

void NmosManager::InstallHandlers(orvex::http::Server& server) {
  server.setErrorBody(UnreadRequestBody);
  server.setPreRouting([this](const orvex::http::Request& request, orvex::http::Response& response) {
    return Refuses(request, response);
  });
  server.setPostRouting([](const orvex::http::Request&, orvex::http::Response& response) {
    // Every NMOS error is the JSON error object; the server's own answers
    // (its 404, an unreadable body) keep their text as its debug.
    CompleteErrorBody(response);
    SetCorsHeaders(response);
    response.setHeader("Access-Control-Expose-Headers", "Content-Length, Link, X-Paging-Limit, X-Paging-Since, X-Paging-Until");
  });
  AddRoute(server, "OPTIONS", "/x-nmos.*",
           [](const orvex::http::Request&, orvex::http::Response& response, const std::smatch&) {
             response.status = 200;
           });
  AddRoute(server, "GET", "/x-nmos/?", [](const orvex::http::Request&, orvex::http::Response& response,
                                        const std::smatch&) {
    SetJson(response, 200, nlohmann::json::array({"node/", "connection/", "events/", "channelmapping/"}));
  });
  node_->RegisterRoutes(server);
  connections_->RegisterRoutes(server);
  events_->RegisterRoutes(server);
  channel_maps_->RegisterRoutes(server);
}

void NmosManager::Stop() {
  if (!running_.exchange(false)) return;
  WakeReconcile();
  if (connections_) connections_->StopRequests();
  if (reconcile_thread_.joinable()) reconcile_thread_.join();
  if (discovery_) discovery_->Stop();
  discovery_.reset();
  // The REST server first: a request still being served (an IS-05
  // activation) tells the registry client of the change it made, and so
  // must have ended before the client goes.
  if (server_) server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  if (registry_client_) registry_client_->Stop();
  registry_client_.reset();
  server_.reset();
  if (events_) events_->Stop();
  events_.reset();
  channel_maps_.reset();
  connections_.reset();
  node_.reset();
  ids_.reset();
  LOG(INFO) << "NMOS subsystem stopped";
}

void NmosManager::WaitForTickOrActivation(std::chrono::steady_clock::time_point tick) {
  auto until = tick;
  std::optional<long long> due = connections_->EarliestDue();
  if (const auto maps = channel_maps_->EarliestDue(); maps && (!due || *maps < *due)) due = maps;
  if (due) {
    const long long ahead = std::max(0LL, *due - TaiClock::NowNanoseconds());
    until = std::min(until, std::chrono::steady_clock::now() + std::chrono::nanoseconds(ahead));
  }
  std::unique_lock hold(wake_mutex_);
  wake_.wait_until(hold, until, [this] { return woken_ || !running_.load(); });
  woken_ = false;
}

void NmosManager::WakeReconcile() {
  {
    std::lock_guard hold(wake_mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void NmosManager::ReconcileLoop() {
  unsigned ticks = 0;
  auto tick = std::chrono::steady_clock::now() + timing_.tick;
  while (running_.load()) {
    // Each scheduled activation is applied at its own due time, not at the
    // next tick.
    WaitForTickOrActivation(tick);
    if (!running_.load()) return;
    // A controller's document never ends the node's thread.
    try {
      connections_->ProcessDueActivations();
    } catch (const std::exception& error) {
      LOG(ERROR) << "NMOS IS-05 scheduled activations failed: " << error.what();
    }
    try {
      channel_maps_->ProcessDueActivations();
    } catch (const std::exception& error) {
      LOG(ERROR) << "NMOS IS-08 scheduled activations failed: " << error.what();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < tick) continue;
    tick = std::max(tick + timing_.tick, now);
    // Streams that came or went are looked at within two ticks, not at the
    // next refresh: the stored configuration, restored just after the
    // node's start, would otherwise be missing from every NMOS API (and the
    // registry) for a whole refresh period. Only a change that a second
    // tick finds too: a stream being moved (stopped, then started again at
    // once) is no stream gone.
    StreamSessions sessions = SessionsOf(outbound_, inbound_);
    const bool came_or_went = sessions != looked_at_ && sessions == last_tick_;
    last_tick_ = sessions;
    if (++ticks < timing_.refresh_ticks && !came_or_went) continue;
    ticks = 0;
    looked_at_ = std::move(sessions);
    SyncEventSources();
    connections_->Refresh();
    node_->Reconcile();
    // Streams restored or restarted after the map was applied get their
    // crosspoints back.
    channel_maps_->RouteMissingCrosspoints();
    channel_maps_->ClearConditionsOfGoneOutputs();
    channel_maps_->StreamsLookedAt();
  }
}

void NmosManager::SyncEventSources() {
  if (!events_ || !ids_) return;
  const StreamViews streams = CatalogOf(outbound_, inbound_)();
  {
    // The ids of the pass are made first and written once, before any source is served.
    NmosIdStore::Batch id_batch(*ids_);
    for (const OutboundStreamView& stream : streams.outbound)
      if (IsLinearPcm(stream.payload_format) && !stream.has_avb_destination)
        ids_->GetOrCreateSenderEventIds(stream.session_id);
    for (const InboundStreamView& stream : streams.inbound)
      if (IsLinearPcm(stream.payload_format) && !stream.avb) ids_->GetOrCreateReceiverEventIds(stream.session_id);
  }
  std::set<std::string> keep;
  for (const OutboundStreamView& stream : streams.outbound) {
    if (!IsLinearPcm(stream.payload_format) || stream.has_avb_destination) continue;
    const EventIds ids = ids_->GetOrCreateSenderEventIds(stream.session_id);
    const std::string label =
        (stream.name.empty() ? "Sender " + std::to_string(stream.session_id) : stream.name) + " Active";
    events_->EnsureSource(ids.source_id, ids.flow_id, ids.sender_id, label, NmosEventManager::kBoolean);
    // Active while it sends: a sender parked by an activation (master_enable
    // or rtp_enabled false) sends nothing, as an inbound stream switched off
    // receives nothing.
    events_->SetBoolean(ids.source_id, stream.sending);
    keep.insert(ids.source_id);
  }
  for (const InboundStreamView& stream : streams.inbound) {
    if (!IsLinearPcm(stream.payload_format) || stream.avb) continue;
    const EventIds ids = ids_->GetOrCreateReceiverEventIds(stream.session_id);
    const std::string label =
        (stream.name.empty() ? "Receiver " + std::to_string(stream.session_id) : stream.name) + " Active";
    events_->EnsureSource(ids.source_id, ids.flow_id, ids.sender_id, label, NmosEventManager::kBoolean);
    events_->SetBoolean(ids.source_id, !stream.receive_off);
    keep.insert(ids.source_id);
  }
  events_->RetainSources(keep);
}

}  // namespace nmos
