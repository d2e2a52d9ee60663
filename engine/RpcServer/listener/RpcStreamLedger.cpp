#include "RpcServer/listener/RpcStreamLedger.h"

using Bound = RpcHeaderBlockBound;

namespace {

constexpr std::uint16_t kInitialWindowSize = 0x4;

std::uint32_t Word(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

}  // namespace

void RpcStreamLedger::Spend(Clock::time_point now) {
  if (!window_open_ || now - window_start_ >= budgets_.window) {
    window_open_ = true;
    window_start_ = now;
    opened_ = resets_ = pings_ = 0;
  }
}

bool RpcStreamLedger::Client(const RpcHeaderBlockBound::Frame& frame, Clock::time_point now) {
  if (verdict_ != Verdict::kGood) return false;
  const bool ends = (frame.flags & Bound::kEndStream) != 0;
  switch (frame.type) {
    case Bound::kHeaders: {
      auto known = streams_.find(frame.stream);
      if (known != streams_.end()) {
        // Trailers of a call the client sends.
        if (ends) known->second.client_ended = true;
        break;
      }
      // A client opens streams of odd, rising numbers; the library refuses any other.
      if (frame.stream % 2 == 0 || frame.stream <= last_stream_) break;
      last_stream_ = frame.stream;
      Spend(now);
      ++opened_;
      if (streams_.size() >= budgets_.streams) {
        // The library is told the cap: a client past it does not heed it.
        verdict_ = Verdict::kStreams;
        return false;
      }
      Stream& opened = streams_[frame.stream];
      opened.client_ended = ends;
      opened.window = initial_window_;
      break;
    }
    case Bound::kData: {
      auto known = streams_.find(frame.stream);
      if (known == streams_.end() || !ends) break;
      known->second.client_ended = true;
      if (known->second.server_ended) streams_.erase(known);
      break;
    }
    case Bound::kRstStream: {
      auto known = streams_.find(frame.stream);
      if (known == streams_.end()) break;
      const bool before_answer = !known->second.answered;
      streams_.erase(known);
      if (!before_answer) break;
      Spend(now);
      ++resets_;
      break;
    }
    case Bound::kWindowUpdate: {
      if (frame.payload.size() < 4) break;
      const std::int64_t increment = Word(frame.payload, 0) & 0x7fffffff;
      if (frame.stream == 0) {
        connection_window_ += increment;
        break;
      }
      auto known = streams_.find(frame.stream);
      if (known != streams_.end()) known->second.window += increment;
      break;
    }
    case Bound::kSettings:
      if ((frame.flags & Bound::kAck) != 0) break;
      for (std::size_t at = 0; at + 6 <= frame.payload.size(); at += 6) {
        const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(frame.payload[at]) << 8) |
                                                   static_cast<unsigned char>(frame.payload[at + 1]));
        if (id != kInitialWindowSize) continue;
        const std::int64_t initial = Word(frame.payload, at + 2);
        for (auto& [number, stream] : streams_) stream.window += initial - initial_window_;
        initial_window_ = initial;
      }
      Spend(now);
      ++pings_;
      break;
    case Bound::kPing:
      if ((frame.flags & Bound::kAck) != 0) break;
      Spend(now);
      ++pings_;
      break;
    default:
      break;
  }
  if (resets_ > budgets_.resets && resets_ * 2 > opened_) {
    verdict_ = Verdict::kResets;
  } else if (pings_ > budgets_.pings) {
    verdict_ = Verdict::kPings;
  }
  return verdict_ == Verdict::kGood;
}

void RpcStreamLedger::Server(const RpcHeaderBlockBound::Frame& frame) {
  if (frame.type == Bound::kData) connection_window_ -= frame.length;
  if (frame.stream == 0) return;
  auto known = streams_.find(frame.stream);
  if (known == streams_.end()) return;
  Stream& stream = known->second;
  stream.answered = true;
  if (frame.type == Bound::kData) stream.window -= frame.length;
  if (frame.type == Bound::kRstStream) {
    streams_.erase(known);
    return;
  }
  if ((frame.type == Bound::kHeaders || frame.type == Bound::kData) && (frame.flags & Bound::kEndStream) != 0) {
    stream.server_ended = true;
    if (stream.client_ended) streams_.erase(known);
  }
}

std::size_t RpcStreamLedger::unfinished() const {
  std::size_t unfinished = 0;
  for (const auto& [number, stream] : streams_) unfinished += stream.server_ended ? 0 : 1;
  return unfinished;
}

bool RpcStreamLedger::window_spent() const {
  for (const auto& [number, stream] : streams_) {
    if (!stream.server_ended && (connection_window_ <= 0 || stream.window <= 0)) return true;
  }
  return false;
}

bool RpcStreamLedger::unended(std::uint32_t stream) const {
  const auto known = streams_.find(stream);
  return known != streams_.end() && !known->second.server_ended;
}

std::int64_t RpcStreamLedger::window(std::uint32_t stream) const {
  if (stream == 0) return connection_window_;
  const auto known = streams_.find(stream);
  return known != streams_.end() ? known->second.window : std::numeric_limits<std::int64_t>::max();
}

bool RpcStreamLedger::answered(std::uint32_t stream) const {
  const auto known = streams_.find(stream);
  return known != streams_.end() && known->second.answered;
}
