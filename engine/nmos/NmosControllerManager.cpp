#include "nmos/NmosControllerManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "common/NetworkPolicy.h"
#include "events/SystemEventManager.h"
#include "http/HttpServer.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "nmos/NmosConnectionController.h"
#include "nmos/NmosHttpClient.h"
#include "nmos/NmosQueryClient.h"
#include "nmos/NmosRoutes.h"

namespace nmos {

namespace {

using orvex::http::Request;
using orvex::http::Response;

constexpr const char* kQueryPath = "/x-nmos/query/v1.";
constexpr const char* kFacadePortCondition = "nmos/controller_port";

// The "answer_id" of a choice (empty when it has none).
std::string AnswerId(const nlohmann::json& choice) { return choice.value("answer_id", std::string()); }

nlohmann::json ChoicesOf(const nlohmann::json& question) {
  return question.contains("answers") ? question["answers"] : nlohmann::json::array();
}

// The id of a choice's resource; empty when it names none.
std::string ResourceId(const nlohmann::json& choice) {
  if (!choice.is_object()) return {};
  const auto resource = choice.find("resource");
  if (resource == choice.end() || !resource->is_object()) return {};
  const auto id = resource->find("id");
  return id != resource->end() && id->is_string() ? id->get<std::string>() : std::string();
}

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether the question asks the controller to take a connection down.
bool AsksToDisconnect(const std::string& text) {
  const std::string lowered = Lowered(text);
  if (lowered.find("will be disconnected") != std::string::npos) return false;
  for (const char* word : {"remove the connection", "disconnect", "deactivat"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

// Whether the question asks the controller to wait for a change made by
// someone else (a connection that "will be disconnected", a sender that
// "will come back online").
bool AsksToWatch(const std::string& text) {
  const std::string lowered = Lowered(text);
  return lowered.find("will be disconnected") != std::string::npos ||
         lowered.find("will come back online") != std::string::npos;
}

std::set<std::string> IdsOf(const nlohmann::json& resources) {
  std::set<std::string> ids;
  for (const nlohmann::json& resource : resources)
    if (resource.is_object() && resource.contains("id") && resource["id"].is_string())
      ids.insert(resource["id"].get<std::string>());
  return ids;
}

// Whether a resource's subscription is active.
bool Subscribed(const nlohmann::json& resource) {
  if (!resource.is_object()) return false;
  const auto subscription = resource.find("subscription");
  return subscription != resource.end() && subscription->is_object() && subscription->value("active", false) == true;
}

}  // namespace

std::string MetaId(const nlohmann::json& question, const std::string& kind) {
  if (!question.is_object()) return {};
  const auto metadata = question.find("metadata");
  if (metadata == question.end() || !metadata->is_object()) return {};
  const auto member = metadata->find(kind);
  if (member == metadata->end() || !member->is_object() || !member->contains("id")) return {};
  return (*member)["id"].get<std::string>();
}

std::string QueryApiNamedIn(const std::string& text) {
  for (std::size_t at = text.find(kQueryPath); at != std::string::npos; at = text.find(kQueryPath, at + 1)) {
    const std::size_t digit = at + std::string(kQueryPath).size();
    if (digit >= text.size() || !std::isdigit(static_cast<unsigned char>(text[digit]))) continue;
    std::size_t host = at;
    while (host > 0 && text[host - 1] != '/' && !std::isspace(static_cast<unsigned char>(text[host - 1]))) --host;
    if (host == at) continue;
    for (const std::string scheme : {"https://", "http://"}) {
      if (host >= scheme.size() && text.compare(host - scheme.size(), scheme.size(), scheme) == 0)
        return text.substr(host - scheme.size(), at - (host - scheme.size()));
    }
  }
  return {};
}

NmosControllerManager::NmosControllerManager() = default;

NmosControllerManager::~NmosControllerManager() { Stop(); }

std::uint16_t NmosControllerManager::port() const { return server_ ? server_->port() : 0; }

void NmosControllerManager::Start(const std::string& interface_address, std::uint16_t port) {
  if (running_.exchange(true)) return;
  interface_address_ = interface_address;
  port_ = port;
  query_ = std::make_shared<NmosQueryClient>();
  query_->Start(interface_address_);
  connections_ = std::make_shared<NmosConnectionController>(query_);
  server_ = std::make_unique<orvex::http::Server>();
  InstallRoutes(*server_);
  worker_thread_ = std::thread([this] { WorkerLoop(); });
  // Said to listen once it is bound, so that questions are taken once the
  // start is logged; a port another program holds leaves the facade
  // answering nothing, which a condition says until a start binds it.
  const std::string any = orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0";
  if (server_->bind(any, port_)) {
    SystemEventManager::Instance().Clear(kFacadePortCondition);
    LOG(INFO) << "NMOS Controller Facade listening on http://0.0.0.0:" << port_;
    server_thread_ = std::thread([server = server_.get()] { server->run(); });
  } else {
    LOG(ERROR) << "NMOS Controller Facade failed to bind port " << port_;
    SystemEventManager::Instance().Raise(
        kFacadePortCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kSystem,
        "NMOS controller facade port " + std::to_string(port_) + " is in use",
        "The NMOS controller facade answers no question until a start binds nmos_controller_facade_port");
  }
}

void NmosControllerManager::InstallRoutes(orvex::http::Server& server) {
  server.setErrorBody(UnreadRequestBody);
  server.setPostRouting([](const Request&, Response& response) {
    // The server's own 404 is plain text; every error of the facade is JSON.
    CompleteErrorBody(response);
    SetCorsHeaders(response);
  });
  AddRoute(server, "OPTIONS", "/x-nmos.*", [](const Request&, Response& response, const std::smatch&) {
    response.status = 204;
  });
  AddRoute(server, "POST", "/x-nmos/testquestion(/v1\\.0)?/?",
           [this](const Request& request, Response& response, const std::smatch&) {
             // Checked without building it: the worker parses it when it takes it.
             const std::size_t first = request.body.find_first_not_of(" \t\r\n");
             if (first == std::string::npos || request.body[first] != '{' || !nlohmann::json::accept(request.body)) {
               SetJson(response, 400, ErrorBody(400, "Invalid JSON", "a question is one JSON object"));
               return;
             }
             {
               std::lock_guard hold(mutex_);
               if (questions_.size() >= kQueueLimit || queued_bytes_ + request.body.size() > kQueueBytesLimit) {
                 SetJson(response, 503, ErrorBody(503, "Too many questions waiting", ""));
                 return;
               }
               questions_.push_back(request.body);
               queued_bytes_ += request.body.size();
             }
             wake_.notify_one();
             SetJson(response, 202, {{"status", 202}});
           });
  AddRoute(server, "GET", "/x-nmos/?", [](const Request&, Response& response, const std::smatch&) {
    SetJson(response, 200, nlohmann::json::array({"testquestion/"}));
  });
}

void NmosControllerManager::Stop() {
  {
    std::lock_guard hold(mutex_);
    if (!running_.exchange(false)) return;
  }
  wake_.notify_all();
  if (server_) server_->stop();
  // A stopped facade holds no port, so none is in use for it.
  SystemEventManager::Instance().Clear(kFacadePortCondition);
  // A question waiting for the browse to find a Query API ends its wait now
  // rather than holding the engine's stop for the rest of it; the base URL
  // the client knows stays, so the question is still answered as it can be.
  if (query_) query_->Stop();
  if (worker_thread_.joinable()) worker_thread_.join();
  if (server_thread_.joinable()) server_thread_.join();
  server_.reset();
  if (query_) query_->Stop();
  connections_.reset();
  query_.reset();
  std::lock_guard hold(mutex_);
  questions_.clear();
  queued_bytes_ = 0;
}

void NmosControllerManager::WorkerLoop() {
  while (running_.load()) {
    std::string text;
    {
      std::unique_lock hold(mutex_);
      wake_.wait(hold, [this] { return !running_.load() || !questions_.empty(); });
      if (questions_.empty()) continue;
      text = std::move(questions_.front());
      questions_.pop_front();
      queued_bytes_ -= text.size();
    }
    const nlohmann::json question = nlohmann::json::parse(text, nullptr, false);
    text = std::string();
    const SourceBudget::Verdict verdict = question_logs_.Take("");
    question_logged_ = verdict.allowed;
    if (verdict.left_out > 0) LOG(INFO) << "NMOS Controller left out the lines of " << verdict.left_out << " question(s)";
    try {
      ProcessQuestion(question);
    } catch (const std::exception& error) {
      LOG_IF(ERROR, question_logged_) << "NMOS Controller question processing threw: " << error.what();
    }
  }
}

void NmosControllerManager::ProcessQuestion(const nlohmann::json& question) {
  const std::string id = question.value("question_id", std::string());
  const std::string answer_uri = question.value("answer_uri", std::string());
  const std::string type = question.value("test_type", std::string());
  LOG_IF(INFO, question_logged_) << "NMOS Controller question: id=" << EscapeForLog(id)
                                 << " type=" << EscapeForLog(type);
  // Every answer looks at the network: without a Query API yet, the browse
  // asks at once rather than at its next turn.
  if (query_ && !query_->HasQueryApi() && QueryApiNamedIn(question.value("question", std::string())).empty() &&
      !query_->FindQueryApi(kFindQueryApi))
    LOG_IF(WARNING, question_logged_) << "NMOS Controller knows no Query API for question " << EscapeForLog(id);
  const nlohmann::json answer = BuildAnswer(question);
  if (answer_uri.empty()) {
    LOG_IF(WARNING, question_logged_) << "NMOS Controller question " << EscapeForLog(id)
                                      << " has no answer_uri; nothing to post";
    return;
  }
  PostAnswer(answer_uri, id, answer);
}

nlohmann::json NmosControllerManager::BuildAnswer(const nlohmann::json& question) {
  const std::string type = question.value("test_type", std::string());
  if (type == "single_choice") return AnswerSingleChoice(question);
  if (type == "multi_choice") return AnswerMultiChoice(question);
  if (type == "action") HandleActionQuestion(question);
  return nullptr;
}

void NmosControllerManager::PostAnswer(const std::string& answer_uri, const std::string& question_id,
                                       const nlohmann::json& answer) {
  std::string base;
  std::string path;
  if (!NmosQueryClient::SplitUrl(answer_uri, base, path)) {
    LOG_IF(ERROR, question_logged_) << "NMOS Controller cannot parse answer_uri: " << EscapeForLog(answer_uri);
    return;
  }
  const nlohmann::json body = {{"question_id", question_id}, {"answer_response", answer}};
  const HttpAnswer posted = HttpCall("POST", base, path, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                     "application/json");
  if (!posted.responded) {
    LOG_IF(ERROR, question_logged_) << "NMOS Controller answer POST to " << EscapeForLog(answer_uri) << " no response";
  } else if (posted.status < 200 || posted.status > 299) {
    LOG_IF(WARNING, question_logged_) << "NMOS Controller answer POST to " << EscapeForLog(answer_uri) << " status "
                                      << posted.status << " body " << EscapeForLog(posted.body.substr(0, 512));
  } else {
    LOG_IF(INFO, question_logged_) << "NMOS Controller answered question " << EscapeForLog(question_id) << " ("
                                   << answer.dump() << ")";
  }
}

nlohmann::json NmosControllerManager::AnswerSingleChoice(const nlohmann::json& question) {
  const nlohmann::json choices = ChoicesOf(question);
  const std::string receiver = MetaId(question, "receiver");
  const std::string active = receiver.empty() || !connections_ ? std::string() : connections_->ActiveSenderId(receiver);
  if (!choices.is_array()) return nullptr;
  // Without a receiver named, the question asks for the one resource that
  // stands out on the network: the only one gone from the Query API, else
  // the only one whose subscription is active. Judged only on whole reads: a
  // Query API that did not answer (or answered part) has not shown a
  // resource gone, and the answer is the plain one below.
  bool senders_whole = false;
  bool receivers_whole = false;
  const nlohmann::json senders = receiver.empty() && query_ ? query_->GetSenders(&senders_whole) : nlohmann::json();
  const nlohmann::json receivers =
      senders_whole ? query_->GetReceivers(&receivers_whole) : nlohmann::json::array();
  if (senders_whole && receivers_whole) {
    std::set<std::string> present = IdsOf(senders);
    present.merge(IdsOf(receivers));
    std::set<std::string> subscribed;
    for (const nlohmann::json* list : {&senders, &receivers})
      for (const nlohmann::json& resource : *list)
        if (Subscribed(resource)) subscribed.insert(resource.value("id", std::string()));
    std::vector<const nlohmann::json*> gone;
    std::vector<const nlohmann::json*> connected;
    for (const nlohmann::json& choice : choices) {
      const std::string id = ResourceId(choice);
      if (id.empty()) continue;
      if (!present.contains(id)) gone.push_back(&choice);
      else if (subscribed.contains(id)) connected.push_back(&choice);
    }
    if (gone.size() == 1) return AnswerId(*gone.front());
    if (gone.empty() && connected.size() == 1) return AnswerId(*connected.front());
  }
  for (const nlohmann::json& choice : choices) {
    if (!choice.is_object()) continue;
    const auto resource = choice.find("resource");
    if (!active.empty()) {
      if (resource != choice.end() && resource->is_object() && resource->contains("id") &&
          (*resource)["id"] == active)
        return AnswerId(choice);
      continue;
    }
    const std::string display = choice.value("display_answer", std::string());
    if (resource == choice.end() || resource->is_null() || display.find("None") != std::string::npos ||
        display.find("none") != std::string::npos)
      return AnswerId(choice);
  }
  if (!choices.empty() && choices.front().is_object()) return AnswerId(choices.front());
  return nullptr;
}

nlohmann::json NmosControllerManager::AnswerMultiChoice(const nlohmann::json& question) {
  const nlohmann::json choices = ChoicesOf(question);
  nlohmann::json answer = nlohmann::json::array();
  if (!choices.is_array() || !query_) return answer;
  // The choices that are on the network: a sender the Query API lists, a
  // receiver it lists whose device offers IS-05. Nothing is listed on a guess.
  const auto hrefs = query_->BuildConnectionHrefMap();
  const std::set<std::string> senders = IdsOf(query_->GetSenders());
  std::map<std::string, std::string> devices;
  for (const nlohmann::json& receiver : query_->GetReceivers())
    if (receiver.is_object() && receiver.contains("id") && receiver["id"].is_string())
      devices[receiver["id"].get<std::string>()] = receiver.contains("device_id") && receiver["device_id"].is_string()
                                                       ? receiver["device_id"].get<std::string>()
                                                       : "";
  for (const nlohmann::json& choice : choices) {
    const std::string id = ResourceId(choice);
    if (id.empty()) continue;
    const auto device = devices.find(id);
    if (senders.contains(id) || (device != devices.end() && hrefs.contains(device->second)))
      answer.push_back(AnswerId(choice));
  }
  return answer;
}

bool NmosControllerManager::WatchUntil(const std::function<bool()>& changed, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_.load()) {
    if (changed()) return true;
    std::unique_lock hold(mutex_);
    if (wake_.wait_until(hold, std::min(deadline, std::chrono::steady_clock::now() + kWatchInterval),
                         [this] { return !running_.load(); }))
      return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

void NmosControllerManager::HandleActionQuestion(const nlohmann::json& question) {
  const std::string text = question.value("question", std::string());
  const std::string named = QueryApiNamedIn(text);
  if (!named.empty() && query_) {
    query_->SetQueryBaseUrl(named);
    LOG_IF(INFO, question_logged_) << "NMOS Controller using Query API " << EscapeForLog(named) << " named by the test";
  }
  const std::string sender = MetaId(question, "sender");
  const std::string receiver = MetaId(question, "receiver");
  // Clamped as the number it came as: a huge one (1e300) is no integer, and
  // taken as one it would come out as anything.
  const std::chrono::seconds limit{static_cast<long long>(std::clamp(question.value("timeout", 120.0), 1.0, 600.0))};
  if (AsksToWatch(text) && query_) {
    // A change someone else makes: answered once it shows in the Query API.
    bool seen = false;
    // Only what the Query API answered counts: a read that failed shows no
    // receiver's subscription gone and no sender new.
    if (!receiver.empty()) {
      seen = WatchUntil([&] {
        const nlohmann::json read = query_->GetResource("receivers", receiver);
        return read.contains("id") && !Subscribed(read);
      }, limit);
    } else {
      bool whole = false;
      std::set<std::string> before = IdsOf(query_->GetSenders(&whole));
      bool known = whole;
      seen = WatchUntil([&] {
        const std::set<std::string> now = IdsOf(query_->GetSenders(&whole));
        if (!whole) return false;
        if (!known) {
          before = now;
          known = true;
          return false;
        }
        return std::any_of(now.begin(), now.end(), [&](const std::string& id) { return !before.contains(id); });
      }, limit);
    }
    LOG_IF(INFO, question_logged_) << "NMOS Controller " << (seen ? "saw" : "did not see") << " the change question "
                                   << EscapeForLog(question.value("question_id", std::string())) << " waits for";
    return;
  }
  if (!sender.empty() && !receiver.empty() && !AsksToDisconnect(text)) {
    connections_->Connect(receiver, sender);
  } else if (!receiver.empty()) {
    connections_->Disconnect(receiver);
  } else {
    // Asked to look at the network: the Query API's senders, receivers and
    // devices are read.
    LOG_IF(INFO, question_logged_) << "NMOS Controller action question with no sender/receiver metadata";
    if (query_) {
      const std::size_t senders = query_->GetSenders().size();
      const std::size_t receivers = query_->GetReceivers().size();
      const std::size_t devices = query_->GetDevices().size();
      LOG_IF(INFO, question_logged_) << "NMOS Controller browsed the Query API: " << senders << " senders, "
                                     << receivers << " receivers, " << devices << " devices";
    }
  }
}

}  // namespace nmos
