#pragma once

// RpcStreamLedger: the frame gate's account of one HTTP/2 connection, kept
// from the frame headers of both ways (RpcHeaderBlockBound): the streams the
// client opened that are still open, and what the client spends of the
// library's work without a call to show for it, each within a window:
// - resets of calls before their answer began (RST_STREAM of a stream the
//   library had sent nothing on yet): a flood of calls cancelled at once
//   ("rapid reset") leaves the library each call's setting up, and none of
//   it answered. A
//   connection past the budget, when such resets are also most of the
//   streams it opened in the window, is a flood; a client that cancels some
//   of many calls is not;
// - PING and SETTINGS frames, each of which the library answers: a
//   connection past their budget is a flood.
// A stream opened past the cap of streams open at once (which the library
// is told too) is not heeding it: the connection is done.
// The window is fixed, from the first frame counted; its counts start anew
// when it has passed.
// It also follows the client's flow-control windows (the connection's and
// each stream's, from its SETTINGS and WINDOW_UPDATE frames and the library's
// DATA): an answer the library has not ended on a stream or connection whose
// window is spent waits for the client to read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "RpcServer/listener/RpcHeaderBlockBound.h"

class RpcStreamLedger {
 public:
  using Clock = std::chrono::steady_clock;
  struct Budgets {
    // Streams open at once (the library is told the same cap): above the
    // thousand streams an administration client may hold on one connection
    // (one per channel it watches); what unread answers may hold is bounded
    // apart from it.
    std::size_t streams = 1024;
    // Resets before an answer in a window.
    std::size_t resets = 200;
    // PING and SETTINGS frames in a window.
    std::size_t pings = 500;
    std::chrono::milliseconds window = std::chrono::seconds(10);
  };
  enum class Verdict { kGood, kResets, kPings, kStreams };

  explicit RpcStreamLedger(Budgets budgets) : budgets_(budgets) {}

  // A frame from the client; false once it spent a budget (the verdict says
  // which), and for every frame after.
  bool Client(const RpcHeaderBlockBound::Frame& frame, Clock::time_point now);
  // A frame from the library.
  void Server(const RpcHeaderBlockBound::Frame& frame);

  Verdict verdict() const { return verdict_; }
  // Streams whose answer the library has not ended, and whether one of them
  // waits for a window the client has not opened again.
  std::size_t unfinished() const;
  bool window_spent() const;
  // Whether the stream is open and the library has not ended its answer.
  bool unended(std::uint32_t stream) const;
  // Whether the library has sent a frame on the open stream.
  bool answered(std::uint32_t stream) const;
  // Whether a client's HEADERS frame on the stream would open it.
  bool opens(std::uint32_t stream) const { return stream % 2 == 1 && stream > last_stream_; }
  // What the library may still send on the stream as the client has told
  // (stream 0: on the connection); the largest value for a stream not open.
  std::int64_t window(std::uint32_t stream) const;
  // The window a stream opens with.
  std::int64_t initial_window() const { return initial_window_; }
  // The streams open, and the last the client opened.
  std::size_t open() const { return streams_.size(); }
  std::uint32_t last_stream() const { return last_stream_; }
  const Budgets& budgets() const { return budgets_; }

 private:
  struct Stream {
    bool client_ended = false;
    bool server_ended = false;
    // The library has sent a frame on it: its answer began.
    bool answered = false;
    // What the library may still send on it.
    std::int64_t window = 0;
  };
  // The client's windows before it says otherwise.
  static constexpr std::int64_t kDefaultWindow = 65535;

  void Spend(Clock::time_point now);

  const Budgets budgets_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::uint32_t last_stream_ = 0;
  std::int64_t connection_window_ = kDefaultWindow;
  std::int64_t initial_window_ = kDefaultWindow;
  Verdict verdict_ = Verdict::kGood;
  bool window_open_ = false;
  Clock::time_point window_start_{};
  std::size_t opened_ = 0;
  std::size_t resets_ = 0;
  std::size_t pings_ = 0;
};
