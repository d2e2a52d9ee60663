#include "PanelProbe.h"

#include <glib.h>

#include <algorithm>
#include <atomic>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

namespace orvex::launcher {
namespace {

// The answer on its way to the main context.
struct Answer {
  std::weak_ptr<bool> alive;
  std::function<void(bool)> completion;
  bool up = false;
};

int DeliverAnswer(void* data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  if (answer->alive.lock()) answer->completion(answer->up);
  return G_SOURCE_REMOVE;
}

void Post(std::weak_ptr<bool> alive, std::function<void(bool)> completion, bool up) {
  g_idle_add(&DeliverAnswer, new Answer{std::move(alive), std::move(completion), up});
}

void SetTimeout(auto& client, void (httplib::SSLClient::*setter)(time_t, time_t), std::chrono::milliseconds value) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(value).count();
  (client.*setter)(static_cast<time_t>(micros / 1000000), static_cast<time_t>(micros % 1000000));
}

}  // namespace

struct PanelProbe::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

PanelProbe::PanelProbe() : PanelProbe(Timeouts{}) {}

PanelProbe::PanelProbe(Timeouts timeouts) : timeouts_(timeouts), alive_(std::make_shared<bool>(true)) {}

PanelProbe::~PanelProbe() {
  alive_.reset();
  std::lock_guard hold(mutex_);
  for (auto& worker : workers_) worker->thread.join();
}

bool PanelProbe::probe(int port, Timeouts timeouts) {
  httplib::SSLClient client("127.0.0.1", port);
  // Any certificate: the panel's own is self-signed, and the host is always
  // the loopback address.
  client.enable_server_certificate_verification(false);
  // cpp-httplib has no limit for the whole exchange: the connection gets the
  // shorter of the two, reads and writes the request time-out.
  SetTimeout(client, &httplib::SSLClient::set_connection_timeout, std::min(timeouts.request, timeouts.resource));
  SetTimeout(client, &httplib::SSLClient::set_read_timeout, timeouts.request);
  SetTimeout(client, &httplib::SSLClient::set_write_timeout, timeouts.request);
  client.set_keep_alive(false);
  const auto result = client.Get("/");
  return static_cast<bool>(result);
}

void PanelProbe::check(int port, std::function<void(bool)> completion) {
  std::weak_ptr<bool> alive = alive_;
  if (port < 1 || port > 65535) {
    Post(alive, std::move(completion), false);
    return;
  }
  reapFinished();
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  const Timeouts timeouts = timeouts_;
  {
    std::lock_guard hold(mutex_);
    workers_.push_back(std::move(worker));
  }
  raw->thread = std::thread([raw, port, timeouts, alive, completion = std::move(completion)]() mutable {
    const bool up = probe(port, timeouts);
    Post(alive, std::move(completion), up);
    raw->done.store(true, std::memory_order_release);
  });
}

void PanelProbe::reapFinished() {
  std::lock_guard hold(mutex_);
  for (auto at = workers_.begin(); at != workers_.end();) {
    if ((*at)->done.load(std::memory_order_acquire)) {
      (*at)->thread.join();
      at = workers_.erase(at);
    } else {
      ++at;
    }
  }
}

}  // namespace orvex::launcher
