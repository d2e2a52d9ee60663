#include "nmos/NmosHttpClient.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nmos {

namespace {

// How often a request past its time is stopped again (a stop that comes
// before the library has its socket changes nothing).
constexpr std::chrono::milliseconds kStopAgain{50};

}  // namespace

HttpAnswer HttpCall(const std::string& method, const std::string& base, const std::string& path,
                    const std::string& body, const std::string& content_type, const HttpLimits& limits) {
  HttpAnswer answer;
  try {
    httplib::Client client(base);
    if (!client.is_valid()) return answer;
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    httplib::Request request;
    request.method = method == "PATCH" || method == "POST" ? method : "GET";
    request.path = path;
    if (request.method != "GET") {
      request.body = body;
      if (!content_type.empty()) request.set_header("Content-Type", content_type);
    }
    std::string received;
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      if (size > limits.body_bytes - received.size()) return false;
      received.append(data, size);
      return true;
    };
    // The library bounds each read only: past the whole request's time, its
    // socket is shut down from here, which ends the request as failed.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watch([&] {
      std::unique_lock hold(mutex);
      const auto deadline = std::chrono::steady_clock::now() + limits.whole;
      if (finished.wait_until(hold, deadline, [&] { return done; })) return;
      do {
        client.stop();
      } while (!finished.wait_for(hold, kStopAgain, [&] { return done; }));
    });
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool sent = false;
    try {
      sent = client.send(request, response, error);
    } catch (const std::exception&) {
      sent = false;
    }
    {
      std::lock_guard hold(mutex);
      done = true;
    }
    finished.notify_one();
    watch.join();
    if (!sent) return answer;
    answer.responded = true;
    answer.status = response.status;
    answer.body = std::move(received);
    answer.link = response.get_header_value("Link");
  } catch (const std::exception&) {
    answer = HttpAnswer{};
  }
  return answer;
}

}  // namespace nmos
