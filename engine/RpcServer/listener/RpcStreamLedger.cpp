#include "RpcServer/listener/RpcStreamLedger.h"

using Bound = RpcHeaderBlockBound;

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
        // The library refuses it: work for nothing, like a reset.
        ++resets_;
        break;
      }
      streams_[frame.stream].client_ended = ends;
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
    case Bound::kSettings:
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
  if (frame.stream == 0) return;
  auto known = streams_.find(frame.stream);
  if (known == streams_.end()) return;
  Stream& stream = known->second;
  stream.answered = true;
  if (frame.type == Bound::kRstStream) {
    streams_.erase(known);
    return;
  }
  if ((frame.type == Bound::kHeaders || frame.type == Bound::kData) && (frame.flags & Bound::kEndStream) != 0) {
    stream.server_ended = true;
    if (stream.client_ended) streams_.erase(known);
  }
}
