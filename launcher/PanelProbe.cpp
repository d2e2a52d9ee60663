#include "PanelProbe.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "common/ExchangeDeadline.h"

namespace orvex::launcher {
namespace {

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

PanelProbe::PanelProbe(Timeouts timeouts) : timeouts_(timeouts), alive_(std::make_shared<bool>(true)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0) {
    watch_ = g_unix_fd_add(wake_[0], G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&PanelProbe::deliver), this);
  } else {
    wake_[0] = wake_[1] = -1;
  }
}

PanelProbe::~PanelProbe() {
  alive_.reset();
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard hold(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, which a finishing worker takes to queue its answer.
  for (auto& worker : workers) worker->thread.join();
  if (watch_ != 0) g_source_remove(watch_);
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void PanelProbe::post(std::function<void(bool)> completion, bool up) {
  {
    std::lock_guard hold(mutex_);
    answers_.push_back(Answer{std::move(completion), up});
  }
  const char byte = 1;
  // A full pipe already holds a wake-up; the handler takes every answer.
  [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
}

int PanelProbe::deliver(int fd, unsigned /*condition*/, void* self) {
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
  auto* probe = static_cast<PanelProbe*>(self);
  const std::weak_ptr<bool> alive = probe->alive_;
  std::deque<Answer> answers;
  {
    std::lock_guard hold(probe->mutex_);
    answers.swap(probe->answers_);
  }
  // A completion may end the probe: nothing of it is touched after one ran.
  for (Answer& answer : answers) {
    if (!alive.lock()) break;
    answer.completion(answer.up);
  }
  return G_SOURCE_CONTINUE;
}

bool PanelProbe::ownAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "0", &hints, &found) != 0 || found == nullptr) return false;
  bool own = false;
  if (const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
    // Only an address of this machine's interfaces can be bound.
    own = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return own;
}

bool PanelProbe::probe(const std::string& host, int port, Timeouts timeouts) {
  // A bound address the machine no longer has would reach another host, whose
  // answer would pass for an engine here.
  if (!ownAddress(host)) return false;
  httplib::SSLClient client(host, port);
  // Any certificate: the panel's own is self-signed, and the host is always
  // an address of this machine.
  client.enable_server_certificate_verification(false);
  // The connection gets the shorter of the two, reads and writes the request
  // time-out; the whole exchange the resource time-out, so that a server
  // trickling its answer cannot keep a probe, and its thread, past it.
  SetTimeout(client, &httplib::SSLClient::set_connection_timeout, std::min(timeouts.request, timeouts.resource));
  SetTimeout(client, &httplib::SSLClient::set_read_timeout, timeouts.request);
  SetTimeout(client, &httplib::SSLClient::set_write_timeout, timeouts.request);
  client.set_keep_alive(false);
  const ExchangeDeadline deadline(timeouts.resource, [&client] { client.stop(); });
  // The answer's body is read to its end, which the whole exchange must
  // reach, but not kept: a server flooding a body without end would
  // otherwise fill the launcher's memory before the deadline.
  const auto result = client.Get("/", [](const char*, std::size_t) { return true; });
  return static_cast<bool>(result) && !deadline.expired();
}

void PanelProbe::check(const std::string& host, int port, std::function<void(bool)> completion) {
  if (port < 1 || port > 65535) {
    post(std::move(completion), false);
    return;
  }
  const Timeouts timeouts = timeouts_;
  check([host, port, timeouts] { return probe(host, port, timeouts); }, std::move(completion));
}

void PanelProbe::check(std::function<bool()> probe, std::function<void(bool)> completion) {
  reapFinished();
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  {
    std::lock_guard hold(mutex_);
    workers_.push_back(std::move(worker));
  }
  raw->thread = std::thread([this, raw, probe = std::move(probe), completion = std::move(completion)]() mutable {
    const bool up = probe();
    post(std::move(completion), up);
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
