#include "nmos/NmosEventManager.h"

#include <chrono>
#include <utility>

#include "common/NetworkPolicy.h"
#include "http/HttpServer.h"
#include "logging/Log.h"
#include "nmos/NmosIdStore.h"
#include "nmos/NmosResource.h"
#include "nmos/NmosRoutes.h"
#include "nmos/TaiClock.h"

namespace nmos {

namespace {

const char* TypeName(int type) {
  switch (type) {
    case NmosEventManager::kNumber:
      return "number";
    case NmosEventManager::kString:
      return "string";
    default:
      return "boolean";
  }
}

nlohmann::json InitialValue(int type) {
  switch (type) {
    case NmosEventManager::kNumber:
      return 0;
    case NmosEventManager::kString:
      return "";
    default:
      return false;
  }
}

std::string Dump(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string TaiTimestampNow() { return TaiClock::NowText(); }

NmosEventManager::NmosEventManager() = default;
NmosEventManager::~NmosEventManager() { Stop(); }

void NmosEventManager::Start(const std::string& host, std::uint16_t port, bool use_tls,
                             const std::string& certificate_file, const std::string& key_file,
                             orvex::http::Server::PreRouting gate) {
  if (running_.load()) return;
  host_ = host;
  port_ = port;
  tls_ = use_tls && !certificate_file.empty() && !key_file.empty();
  server_ = tls_ ? std::make_unique<orvex::http::Server>(certificate_file, key_file)
                 : std::make_unique<orvex::http::Server>();
  std::string failure;
  if (!server_->valid()) {
    failure = "cannot load the certificate " + certificate_file + " and key " + key_file;
  } else {
    // A request that is no websocket gets the NMOS error object too.
    server_->setPostRouting([](const orvex::http::Request&, orvex::http::Response& response) {
      CompleteErrorBody(response);
    });
    server_->setErrorBody(UnreadRequestBody);
    if (gate) server_->setPreRouting(std::move(gate));
    server_->webSocket("/", [this](const orvex::http::Request&, const orvex::http::WebSocketPtr& socket) {
      OnClient(socket);
    });
    const std::string any = orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0";
    if (!server_->bind(any, port)) failure = "cannot bind port " + std::to_string(port);
  }
  if (!failure.empty()) {
    LOG(ERROR) << "NMOS IS-07 WebSocket server failed to start: " << failure;
    server_.reset();
    return;
  }
  port_ = server_->port();
  running_.store(true);
  server_thread_ = std::thread([server = server_.get()] { server->run(); });
  health_thread_ = std::thread([this] { HealthWatch(); });
  LOG(INFO) << "NMOS IS-07 WebSocket server listening on port " << port_;
}

void NmosEventManager::Stop() {
  if (!running_.exchange(false)) return;
  {
    std::lock_guard hold(health_mutex_);
  }
  health_wake_.notify_all();
  if (health_thread_.joinable()) health_thread_.join();
  std::map<std::uint64_t, WsClient> clients;
  {
    std::lock_guard hold(clients_mutex_);
    clients.swap(clients_);
  }
  clients.clear();
  server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  server_.reset();
  LOG(INFO) << "NMOS IS-07 WebSocket server stopped";
}

void NmosEventManager::HealthWatch() {
  // Looked at four times within the timeout, so a silent client goes at most
  // a quarter of it late.
  const auto step = std::max(health_timeout_ / 4, std::chrono::milliseconds(10));
  while (running_.load()) {
    {
      std::unique_lock hold(health_mutex_);
      health_wake_.wait_for(hold, step, [this] { return !running_.load(); });
    }
    if (!running_.load()) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<orvex::http::WebSocketPtr> silent;
    {
      std::lock_guard hold(clients_mutex_);
      for (auto& [id, client] : clients_) {
        if (!client.socket || now - client.last_health <= health_timeout_) continue;
        silent.push_back(client.socket);
        client.last_health = now;  // closed once; the socket's end removes it
      }
    }
    for (const auto& socket : silent) {
      const SourceBudget::Verdict verdict = client_logs_.Take(socket->remoteAddress());
      LOG_IF(INFO, verdict.allowed) << "NMOS IS-07 websocket client " << socket->remoteAddress()
                                    << " sent no health command; closing"
                                    << SourceBudget::Note(verdict, "lines about its clients left out");
      socket->close(1000, "No health command received");
    }
  }
}

std::uint16_t NmosEventManager::port() const { return running_.load() ? port_ : 0; }

void NmosEventManager::RegisterRoutes(orvex::http::Server& server) {
  using orvex::http::Request;
  using orvex::http::Response;
  AddRoute(server, "GET", "/x-nmos/events/?",
           [](const Request&, Response& response, const std::smatch&) { SetJson(response, 200, nlohmann::json::array({"v1.0/"})); });
  AddRoute(server, "GET", "/x-nmos/events/v1\\.0/?",
           [](const Request&, Response& response, const std::smatch&) { SetJson(response, 200, nlohmann::json::array({"sources/"})); });
  AddRoute(server, "GET", "/x-nmos/events/v1\\.0/sources/?", [this](const Request&, Response& response,
                                                                     const std::smatch&) {
    nlohmann::json list = nlohmann::json::array();
    std::shared_lock hold(sources_mutex_);
    for (const auto& [id, source] : sources_) list.push_back(id + "/");
    SetJson(response, 200, list);
  });
  // One source's routes: found under the shared lock, rendered by `render`.
  const auto item = [this](auto render) {
    return [this, render](const Request&, Response& response, const std::smatch& captures) {
      const std::string id = captures[1].str();
      std::shared_lock hold(sources_mutex_);
      const auto found = sources_.find(id);
      if (found == sources_.end()) {
        SetJson(response, 404, ErrorBody(404, "Not found", id));
        return;
      }
      SetJson(response, 200, render(found->first, found->second));
    };
  };
  AddRoute(server, "GET", "/x-nmos/events/v1\\.0/sources/([^/]+)/?",
           item([](const std::string&, const EventSource&) { return nlohmann::json::array({"type/", "state/"}); }));
  AddRoute(server, "GET", "/x-nmos/events/v1\\.0/sources/([^/]+)/type/?",
           item([](const std::string&, const EventSource& source) { return TypeDefinition(source); }));
  AddRoute(server, "GET", "/x-nmos/events/v1\\.0/sources/([^/]+)/state/?",
           item([](const std::string& id, const EventSource& source) {
             nlohmann::json state = StateMessage(id, source);
             state["identity"].erase("flow_id");
             return state;
           }));
}

void NmosEventManager::EnsureSource(const std::string& source_id, const std::string& flow_id,
                                    const std::string& sender_id, const std::string& label, int type) {
  std::unique_lock hold(sources_mutex_);
  auto found = sources_.find(source_id);
  if (found == sources_.end()) {
    EventSource source;
    source.type = type;
    source.payload = {{"value", InitialValue(type)}};
    source.created = TaiTimestampNow();
    source.updated = source.created;
    found = sources_.emplace(source_id, std::move(source)).first;
  }
  found->second.flow_id = flow_id;
  found->second.sender_id = sender_id;
  found->second.label = label;
}

void NmosEventManager::RetainSources(const std::set<std::string>& keep) {
  // A subscriber was shown a boolean source's value and hears of nothing but
  // changes: one that goes while true (its stream removed) is pushed false as
  // it goes, so that no controller is left showing a stream active that has gone.
  std::unique_lock hold(sources_mutex_);
  {
    for (auto it = sources_.begin(); it != sources_.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      EventSource& source = it->second;
      const auto value = source.payload.find("value");
      if (source.type == kBoolean && value != source.payload.end() && value->is_boolean() && value->get<bool>()) {
        source.payload = {{"value", false}};
        source.updated = TaiTimestampNow();
        Broadcast(it->first, Dump(StateMessage(it->first, source)));
      }
      it = sources_.erase(it);
    }
  }
}

void NmosEventManager::SetBoolean(const std::string& source_id, bool value) { SetValue(source_id, kBoolean, value, true); }
void NmosEventManager::SetNumber(const std::string& source_id, double value) { SetValue(source_id, kNumber, value, false); }
void NmosEventManager::SetString(const std::string& source_id, const std::string& value) {
  SetValue(source_id, kString, value, false);
}

void NmosEventManager::SetValue(const std::string& source_id, int type, nlohmann::json value, bool skip_unchanged) {
  std::unique_lock hold(sources_mutex_);
  const auto found = sources_.find(source_id);
  if (found == sources_.end() || found->second.type != type) return;
  if (skip_unchanged && found->second.payload.value("value", nlohmann::json()) == value) return;
  found->second.payload = {{"value", std::move(value)}};
  found->second.updated = TaiTimestampNow();
  Broadcast(source_id, Dump(StateMessage(source_id, found->second)));
}

std::vector<NmosEventManager::EventSourceInfo> NmosEventManager::GetEventSourceInfos() const {
  std::shared_lock hold(sources_mutex_);
  std::vector<EventSourceInfo> infos;
  for (const auto& [id, source] : sources_)
    infos.push_back({id, source.flow_id, source.sender_id, source.label, TypeName(source.type)});
  return infos;
}

std::string NmosEventManager::WsConnectionUri() const {
  if (!running_.load()) return {};
  return std::string(tls_ ? "wss://" : "ws://") + host_ + ":" + std::to_string(port_);
}

void NmosEventManager::OnClient(const orvex::http::WebSocketPtr& socket) {
  const std::uint64_t id = next_client_id_.fetch_add(1);
  {
    std::lock_guard hold(clients_mutex_);
    clients_[id] = WsClient{socket, {}, std::chrono::steady_clock::now()};
  }
  // The route's worker reads this socket until it ends.
  socket->run([this, id](const std::string& text) { HandleWsMessage(id, text); });
  std::lock_guard hold(clients_mutex_);
  clients_.erase(id);
}

orvex::http::WebSocketPtr NmosEventManager::ClientSocket(std::uint64_t client_id) {
  std::lock_guard hold(clients_mutex_);
  const auto found = clients_.find(client_id);
  return found == clients_.end() ? nullptr : found->second.socket;
}

void NmosEventManager::HandleWsMessage(std::uint64_t client_id, const std::string& text) {
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  const auto command_member = message.find("command");
  if (command_member != message.end() && !command_member->is_string()) return;
  const std::string command = command_member == message.end() ? std::string() : command_member->get<std::string>();
  if (command == "health") {
    {
      std::lock_guard hold(clients_mutex_);
      const auto found = clients_.find(client_id);
      if (found != clients_.end()) found->second.last_health = std::chrono::steady_clock::now();
    }
    const auto socket = ClientSocket(client_id);
    if (!socket) return;
    const std::string now = TaiTimestampNow();
    const auto stamp = message.find("timestamp");
    const std::string origin = stamp != message.end() && stamp->is_string() ? stamp->get<std::string>() : now;
    socket->send(Dump({{"message_type", "health"}, {"timing", {{"creation_timestamp", now}, {"origin_timestamp", origin}}}}));
  } else if (command == "subscription") {
    std::set<std::string> wanted;
    const auto sources = message.find("sources");
    if (sources != message.end() && sources->is_array()) {
      // Every id naming a source is kept; of the others, which name a
      // source that may come back (a stream removed and made again keeps its
      // ids), only the first kMostAbsentSubscriptions of the form source ids
      // have: what one client holds is bounded by the node's sources, not by
      // the thousands of short texts one message can carry.
      std::size_t absent = 0;
      std::shared_lock hold(sources_mutex_);
      for (const auto& entry : *sources) {
        if (!entry.is_string()) continue;
        const auto& id = entry.get_ref<const std::string&>();
        if (sources_.contains(id)) {
          wanted.insert(id);
        } else if (absent < kMostAbsentSubscriptions && IsValidUuid(id) && wanted.insert(id).second) {
          ++absent;
        }
      }
    }
    {
      std::lock_guard hold(clients_mutex_);
      const auto found = clients_.find(client_id);
      if (found == clients_.end()) return;
      found->second.subscriptions = wanted;
    }
    SendCurrentStates(client_id, wanted);
  }
}

void NmosEventManager::SendCurrentStates(std::uint64_t client_id, const std::set<std::string>& source_ids) {
  const auto socket = ClientSocket(client_id);
  if (!socket) return;
  std::vector<std::string> texts;
  std::shared_lock hold(sources_mutex_);
  for (const std::string& source_id : source_ids) {
    const auto found = sources_.find(source_id);
    if (found != sources_.end()) texts.push_back(Dump(StateMessage(source_id, found->second)));
  }
  // One state message per source, leaving together: a client that counts
  // the answer's messages as they come has every source's once it has one.
  // Queued before the sources are let go, so that a change made meanwhile
  // is queued after the states it follows.
  socket->sendTogether(std::move(texts));
}

// Called with the sources held exclusively: the message of a change is
// queued to every subscriber before the next change or subscription answer
// reads the sources, so each client gets a source's states in the order of
// the changes. A send only queues the message (HttpServer's websocket writes
// on its own thread), so holding the sources across it blocks nobody for long.
void NmosEventManager::Broadcast(const std::string& source_id, const std::string& text) {
  std::vector<orvex::http::WebSocketPtr> targets;
  {
    std::lock_guard hold(clients_mutex_);
    for (const auto& [id, client] : clients_)
      if (client.subscriptions.contains(source_id)) targets.push_back(client.socket);
  }
  for (const auto& socket : targets) socket->send(text);
}

nlohmann::json NmosEventManager::StateMessage(const std::string& source_id, const EventSource& source) {
  return {{"event_type", TypeName(source.type)},
          {"identity", {{"flow_id", source.flow_id}, {"source_id", source_id}}},
          {"message_type", "state"},
          {"payload", source.payload},
          {"timing",
           {{"action_timestamp", TaiTimestampNow()},
            {"creation_timestamp", source.created},
            {"origin_timestamp", source.updated}}}};
}

nlohmann::json NmosEventManager::TypeDefinition(const EventSource& source) {
  return {{"type", TypeName(source.type)}};
}

}  // namespace nmos
