/*
 * Holds the last accepted lag and at most one outlying candidate: a lone outlier changes neither
 * the accepted lag nor the answer, and a lag near the accepted one discards it.
 */
#include "inbound/SenderTimeline.h"

bool SenderTimeline::Apart(orvex::RtpTimestamp lag, orvex::RtpTimestamp from) const {
  const std::int32_t moved = orvex::RtpTimestampDiff(lag, from);
  return moved > late_ || moved < -early_;
}

bool SenderTimeline::Jumped(orvex::RtpTimestamp lag) {
  if (!lag_ || !Apart(lag, *lag_)) {
    lag_ = lag;
    candidate_.reset();
    return false;
  }
  if (candidate_ && !Apart(lag, *candidate_)) {
    lag_ = lag;
    candidate_.reset();
    return true;
  }
  candidate_ = lag;
  return false;
}

void SenderTimeline::Reset() {
  lag_.reset();
  candidate_.reset();
}
