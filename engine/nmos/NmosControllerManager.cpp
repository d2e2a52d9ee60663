#include "nmos/NmosControllerManager.h"

#include <cctype>

#include "common/NetworkPolicy.h"
#include "http/HttpServer.h"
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

// The "answer_id" of a choice (empty when it has none).
std::string AnswerId(const nlohmann::json& choice) { return choice.value("answer_id", std::string()); }

nlohmann::json ChoicesOf(const nlohmann::json& question) {
  return question.contains("answers") ? question["answers"] : nlohmann::json::array();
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
  // Bound here, so that questions are taken once the start is logged.
  LOG(INFO) << "NMOS Controller Facade listening on http://0.0.0.0:" << port_;
  const std::string any = orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0";
  if (server_->bind(any, port_)) {
    server_thread_ = std::thread([server = server_.get()] { server->run(); });
  } else {
    LOG(ERROR) << "NMOS Controller Facade failed to bind port " << port_;
  }
}

void NmosControllerManager::InstallRoutes(orvex::http::Server& server) {
  server.setPostRouting([](const Request&, Response& response) {
    // The server's own 404 is plain text; every error of the facade is JSON.
    if (response.status >= 400 && (response.body.empty() || response.contentType != "application/json"))
      SetJson(response, response.status, {{"code", response.status}, {"debug", nullptr}, {"error", "Error"}});
    SetCorsHeaders(response);
  });
  AddRoute(server, "OPTIONS", "/x-nmos.*", [](const Request&, Response& response, const std::smatch&) {
    response.status = 204;
  });
  AddRoute(server, "POST", "/x-nmos/testquestion(/v1\\.0)?/?",
           [this](const Request& request, Response& response, const std::smatch&) {
             nlohmann::json question = nlohmann::json::parse(request.body, nullptr, false);
             if (!question.is_object()) {
               SetJson(response, 400, {{"code", 400}, {"error", "Invalid JSON"}});
               return;
             }
             {
               std::lock_guard hold(mutex_);
               if (questions_.size() >= kQueueLimit) {
                 SetJson(response, 503, {{"code", 503}, {"debug", nullptr}, {"error", "Too many questions waiting"}});
                 return;
               }
               questions_.push_back(std::move(question));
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
  if (worker_thread_.joinable()) worker_thread_.join();
  if (server_thread_.joinable()) server_thread_.join();
  server_.reset();
  if (query_) query_->Stop();
  connections_.reset();
  query_.reset();
  std::lock_guard hold(mutex_);
  questions_.clear();
}

void NmosControllerManager::WorkerLoop() {
  while (running_.load()) {
    nlohmann::json question;
    {
      std::unique_lock hold(mutex_);
      wake_.wait(hold, [this] { return !running_.load() || !questions_.empty(); });
      if (questions_.empty()) continue;
      question = std::move(questions_.front());
      questions_.pop_front();
    }
    try {
      ProcessQuestion(question);
    } catch (const std::exception& error) {
      LOG(ERROR) << "NMOS Controller question processing threw: " << error.what();
    }
  }
}

void NmosControllerManager::ProcessQuestion(const nlohmann::json& question) {
  const std::string id = question.value("question_id", std::string());
  const std::string answer_uri = question.value("answer_uri", std::string());
  const std::string type = question.value("test_type", std::string());
  LOG(INFO) << "NMOS Controller question: id=" << id << " type=" << type;
  const nlohmann::json answer = BuildAnswer(question);
  if (answer_uri.empty()) {
    LOG(WARNING) << "NMOS Controller question " << id << " has no answer_uri; nothing to post";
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
    LOG(ERROR) << "NMOS Controller cannot parse answer_uri: " << answer_uri;
    return;
  }
  const nlohmann::json body = {{"question_id", question_id}, {"answer_response", answer}};
  const HttpAnswer posted = HttpCall("POST", base, path, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                     "application/json");
  if (!posted.responded) {
    LOG(ERROR) << "NMOS Controller answer POST to " << answer_uri << " no response";
  } else if (posted.status < 200 || posted.status > 299) {
    LOG(WARNING) << "NMOS Controller answer POST to " << answer_uri << " status " << posted.status << " body "
                 << posted.body;
  } else {
    LOG(INFO) << "NMOS Controller answered question " << question_id << " (" << answer.dump() << ")";
  }
}

nlohmann::json NmosControllerManager::AnswerSingleChoice(const nlohmann::json& question) {
  const nlohmann::json choices = ChoicesOf(question);
  const std::string receiver = MetaId(question, "receiver");
  const std::string active = receiver.empty() || !connections_ ? std::string() : connections_->ActiveSenderId(receiver);
  if (choices.is_array()) {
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
  }
  return nullptr;
}

nlohmann::json NmosControllerManager::AnswerMultiChoice(const nlohmann::json& question) {
  const nlohmann::json choices = ChoicesOf(question);
  nlohmann::json answer = nlohmann::json::array();
  if (!choices.is_array()) return answer;
  const auto hrefs = query_ ? query_->BuildConnectionHrefMap() : std::map<std::string, std::string>();
  std::map<std::string, std::string> devices;
  if (query_) {
    for (const nlohmann::json& receiver : query_->GetReceivers())
      if (receiver.is_object() && receiver.contains("id") && receiver["id"].is_string())
        devices[receiver["id"].get<std::string>()] =
            receiver.contains("device_id") && receiver["device_id"].is_string() ? receiver["device_id"].get<std::string>() : "";
  }
  for (const nlohmann::json& choice : choices) {
    if (!choice.is_object() || !choice.contains("resource") || !choice["resource"].is_object()) continue;
    const nlohmann::json& resource = choice["resource"];
    if (!resource.contains("id") || !resource["id"].is_string()) continue;
    const auto device = devices.find(resource["id"].get<std::string>());
    if (device != devices.end() && hrefs.contains(device->second)) answer.push_back(AnswerId(choice));
  }
  if (answer.empty())
    for (const nlohmann::json& choice : choices)
      if (choice.is_object()) answer.push_back(AnswerId(choice));
  return answer;
}

void NmosControllerManager::HandleActionQuestion(const nlohmann::json& question) {
  const std::string named = QueryApiNamedIn(question.value("question", std::string()));
  if (!named.empty() && query_) {
    query_->SetQueryBaseUrl(named);
    LOG(INFO) << "NMOS Controller using Query API " << named << " named by the test";
  }
  const std::string sender = MetaId(question, "sender");
  const std::string receiver = MetaId(question, "receiver");
  if (!sender.empty() && !receiver.empty()) {
    connections_->Connect(receiver, sender);
  } else if (!receiver.empty()) {
    connections_->Disconnect(receiver);
  } else {
    LOG(INFO) << "NMOS Controller action question with no sender/receiver metadata";
  }
}

}  // namespace nmos
