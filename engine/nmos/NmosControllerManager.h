#pragma once

// The engine as an NMOS controller of remote devices, driven by the AMWA
// controller-testing suite through its facade: the test POSTs questions to
// "/x-nmos/testquestion" on the facade port; a worker thread answers them one
// at a time by looking at the network through the IS-04 Query API, by
// connecting or disconnecting remote receivers over IS-05, and by posting the
// answer to the question's "answer_uri". The facade has no authentication and
// sends CORS headers on every response; at most kQueueLimit questions, of
// kQueueBytesLimit bytes in all, wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"

namespace orvex::http {
class Server;
}

namespace nmos {

class NmosQueryClient;
class NmosConnectionController;

// question["metadata"][kind]["id"]; empty unless each level is an object and
// "id" is there (raises the JSON library's type error for a non-text id).
std::string MetaId(const nlohmann::json& question, const std::string& kind);

// The Query API base (scheme, host, port) of the first "http(s)://host
// /x-nmos/query/v1.<digit>" in the text; empty when there is none.
std::string QueryApiNamedIn(const std::string& text);

class NmosControllerManager {
 public:
  static constexpr std::size_t kQueueLimit = 64;
  // Questions wait as the text they came as (parsed, a text can take twenty
  // times its size), and of that text at most this much waits in all.
  static constexpr std::size_t kQueueBytesLimit = 4 << 20;
  // How long a question waits for the browse to find a Query API, and how
  // often a question that waits for a change looks at the Query API.
  static constexpr std::chrono::milliseconds kFindQueryApi{5000};
  static constexpr std::chrono::milliseconds kWatchInterval{250};

  NmosControllerManager();
  ~NmosControllerManager();
  NmosControllerManager(const NmosControllerManager&) = delete;
  NmosControllerManager& operator=(const NmosControllerManager&) = delete;

  void Start(const std::string& interface_address, std::uint16_t port);
  void Stop();
  // The port the facade listens on; 0 while it does not.
  std::uint16_t port() const;

  // The answer of a question as the worker posts it; an action question is
  // carried out. Public for the tests.
  nlohmann::json BuildAnswer(const nlohmann::json& question);

 private:
  void WorkerLoop();
  void ProcessQuestion(const nlohmann::json& question);
  void PostAnswer(const std::string& answer_uri, const std::string& question_id, const nlohmann::json& answer);
  void HandleActionQuestion(const nlohmann::json& question);
  nlohmann::json AnswerSingleChoice(const nlohmann::json& question);
  nlohmann::json AnswerMultiChoice(const nlohmann::json& question);
  // Calls changed every kWatchInterval until it is true (true), the limit
  // passes or the controller stops (false).
  bool WatchUntil(const std::function<bool()>& changed, std::chrono::seconds limit);
  void InstallRoutes(orvex::http::Server& server);

  std::unique_ptr<orvex::http::Server> server_;
  std::thread server_thread_;
  std::thread worker_thread_;
  std::atomic<bool> running_{false};
  std::uint16_t port_ = 0;
  std::string interface_address_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> questions_;
  std::size_t queued_bytes_ = 0;
  // Any client may post questions: the lines of each are written within a
  // budget, decided when the worker takes it (question_logged_, worker only).
  SourceBudget question_logs_{budgets::kNmosControllerLines};
  bool question_logged_ = true;
  std::shared_ptr<NmosQueryClient> query_;
  std::shared_ptr<NmosConnectionController> connections_;
};

}  // namespace nmos
