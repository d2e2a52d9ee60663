#pragma once

// The pace of the SRT library's own messages in the engine log. The library
// logs from the place in its code where a thing happened, and some places
// speak once per packet: a caller retrying a wrong pass phrase has the
// listener log the same refusal about a hundred times a second. The first
// message of a place passes at once; after it, one a place each interval,
// saying how many of that place were left out since its last.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace orvex::srt_transport {

class SrtLogPace {
 public:
  explicit SrtLogPace(std::int64_t interval_ns);

  // Whether the message from file:line at now_ns (steady nanoseconds) goes to
  // the log; when it does, left_out is how many of its place were left out
  // since the place's last logged message.
  bool Admit(const char* file, int line, std::int64_t now_ns, std::uint64_t& left_out);

 private:
  struct Place {
    bool logged = false;
    std::int64_t last_ns = 0;
    std::uint64_t left_out = 0;
  };
  // The library's places are a fixed set; past this many, the rest share one
  // pace, so the table never grows without bound.
  static constexpr std::size_t kMaxPlaces = 256;

  bool AdmitAt(Place& place, std::int64_t now_ns, std::uint64_t& left_out) const;

  const std::int64_t interval_ns_;
  std::mutex lock_;
  std::map<std::pair<std::string, int>, Place> places_;
  Place others_;
};

}  // namespace orvex::srt_transport
