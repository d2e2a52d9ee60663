/*
 * Reports the engine's state to the service manager from a thread that probes the API in rounds.
 * Start connects the socket before it creates that thread, and Ready and Stop only set flags under
 * mutex_ and wake it. The thread alone sends while it runs, and Stop sends the last message after
 * joining it, so fd_ needs no lock. A notifier is started once: stopping_ is never taken back.
 */
#include "ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "logging/Log.h"

namespace {

constexpr std::chrono::milliseconds kShortestPeriod{10};
constexpr std::chrono::milliseconds kPeriodWithoutWatchdog{1000};

}  // namespace

std::optional<ServiceNotifier::Settings> ServiceNotifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  Settings settings;
  settings.socket = socket;
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  // A WATCHDOG_PID that is no number parses as 0, which is never this process, so the watchdog is
  // then left off.
  const bool for_this_process = pid == nullptr || *pid == '\0' || std::strtoll(pid, nullptr, 10) == ::getpid();
  if (usec != nullptr && for_this_process) {
    char* end = nullptr;
    const long long value = std::strtoll(usec, &end, 10);
    // The whole text must be a positive number: "30s" stops at the "s" and is ignored. Only the
    // watchdog is lost by that, and the other notices still go out.
    if (end != usec && *end == '\0' && value > 0) settings.watchdog = std::chrono::microseconds(value);
  }
  return settings;
}

ServiceNotifier::ServiceNotifier(Settings settings, Probe probe, Caveat caveat)
    : settings_(std::move(settings)), probe_(std::move(probe)), caveat_(std::move(caveat)) {}

ServiceNotifier::~ServiceNotifier() {
  // The thread must be joined before the descriptor is closed, as it sends through it and so does
  // the final notice.
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::milliseconds ServiceNotifier::Period() const {
  if (!settings_.watchdog) return kPeriodWithoutWatchdog;
  // An interval of 30000000 µs gives 15000 ms. An interval of 1 µs halves to 0, and the floor of
  // 10 ms keeps Run from looping without a pause.
  return std::max(kShortestPeriod, std::chrono::duration_cast<std::chrono::milliseconds>(*settings_.watchdog / 2));
}

bool ServiceNotifier::Start() {
  // A path, or an abstract name written with a leading '@'.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = settings_.socket;
  // The name must be shorter than sun_path, so that a path keeps a zero byte after it from the
  // cleared address.
  if (name.empty() || name.size() >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) {
    LOG(ERROR) << "service notices: NOTIFY_SOCKET \"" << name << "\" is no socket path, so none are sent";
    return false;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Counts just the bytes of the name. In an abstract name every byte within the length is
  // significant, so passing the full structure size would address a different socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    LOG(ERROR) << "service notices: cannot reach NOTIFY_SOCKET " << name << ": " << std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    // With -1 Send does nothing and the destructor doesn't close the descriptor a second time.
    fd_ = -1;
    return false;
  }
  LOG(INFO) << "service notices to " << name << ": the API is probed every " << Period().count() << " ms"
            << (settings_.watchdog ? ", a watchdog notice follows each answer" : ", until it is ready");
  thread_ = std::thread([this] { Run(); });
  return true;
}

// May come before Start, as the flag stays set until Run reads it. It is set under the mutex so
// that Run can't miss it between testing its condition and falling asleep.
void ServiceNotifier::Ready() {
  std::lock_guard hold(mutex_);
  ready_ = true;
  wake_.notify_all();
}

void ServiceNotifier::Stop() {
  {
    std::lock_guard hold(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which Run needs to see stopping_. This can wait for a probe in
  // progress. A thread that already ended by itself is still joinable, so the notice goes out then
  // too; without a successful Start nothing is sent.
  if (thread_.joinable()) {
    thread_.join();
    Send("STOPPING=1");
  }
}

bool ServiceNotifier::Send(const std::string& message) {
  return fd_ >= 0 && ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

void ServiceNotifier::Run() {
  bool told_ready = false;
  std::string failing;  // the last failure told, empty while the API answers
  std::string told;     // the last STATUS= text sent
  for (;;) {
    // Taken before the probe, so periods run from start to start: a probe of 300 ms in a period of
    // 1000 ms leaves a wait of 700 ms.
    const auto round = std::chrono::steady_clock::now();
    // A probe longer than the period would let the watchdog lapse unnoticed.
    const std::string failure = probe_(Period());
    const std::string caveat = caveat_ ? caveat_() : std::string();
    bool ready = false;
    {
      std::lock_guard hold(mutex_);
      // A stop during the probe drops its result, which keeps STOPPING=1 the last message.
      if (stopping_) return;
      ready = ready_;
    }
    if (failure.empty()) {
      std::string message = settings_.watchdog ? "WATCHDOG=1" : "";
      // Puts a newline only between lines, so one datagram can hold "WATCHDOG=1", "READY=1" and a
      // status.
      const auto add = [&message](const std::string& line) { message += (message.empty() ? "" : "\n") + line; };
      const bool tell_ready = ready && !told_ready;
      if (tell_ready) add("READY=1");
      std::string status;
      if (!caveat.empty())
        status = "Only the local socket answers: " + caveat;
      else if (!failing.empty())
        status = "The API answers again";
      else if (tell_ready || told.starts_with("Only the local socket answers"))
        status = "The API answers";
      // A lasting caveat is sent once, not every round.
      if (!status.empty() && status != told) {
        add("STATUS=" + status);
        told = status;
      }
      if (!failing.empty()) LOG(INFO) << "service notices: the API answers again";
      if (!message.empty()) Send(message);
      told_ready = told_ready || ready;
      failing.clear();
      // Without a watchdog the thread ends here, but not during a caveat, since its end still has
      // to be reported.
      if (told_ready && !settings_.watchdog && caveat.empty()) return;
    } else if (failure != failing) {
      LOG(WARNING) << "service notices: the API does not answer its own probe (" << failure
                   << "), so no watchdog notice is sent";
      // Replacing the last status lets the next answer count as news, even if the same caveat
      // still holds.
      told = "The API does not answer: " + failure + (caveat.empty() ? "" : "; " + caveat);
      Send("STATUS=" + told);
      failing = failure;
    }
    std::unique_lock hold(mutex_);
    // Ready cuts the wait short only if the last probe succeeded. Without that condition, a ready
    // engine with a failing API would be probed over and over with no pause.
    wake_.wait_until(hold, round + Period(), [&] { return stopping_ || (ready_ && !told_ready && failing.empty()); });
    if (stopping_) return;
  }
}
