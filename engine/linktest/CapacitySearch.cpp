/*
 * Judges one measured step at a time and leaves the next rate to offer in current_, so an outcome
 * must belong to the rate current_ held while it was measured. Once done_ is set, further outcomes
 * are judged but change nothing, and current_ rests on the highest good rate if there was one.
 */
#include "linktest/CapacitySearch.h"

#include <algorithm>

namespace orvex::linktest {
namespace {
constexpr double kLowestRate = 0.01;
}

CapacitySearch::CapacitySearch(const Config& config) : config_(config) {
  config_.max_mbps = std::max(config_.max_mbps, kLowestRate);
  config_.start_mbps =
      config_.start_mbps < kLowestRate ? kLowestRate : std::min(config_.start_mbps, config_.max_mbps);
  current_ = config_.start_mbps;
}

bool CapacitySearch::IsGood(const Outcome& o) const {
  return !o.no_feedback && o.loss <= config_.loss_limit && o.retransmitted <= config_.max_retransmitted &&
         o.goodput_mbps >= config_.min_goodput_ratio * o.offered_mbps;
}

bool CapacitySearch::Report(const Outcome& o) {
  const bool good = IsGood(o);
  if (done_) return good;
  if (good) {
    highest_good_ = current_;
    best_goodput_ = std::max(best_goodput_, std::min(o.offered_mbps, o.goodput_mbps));
    if (!bracketed_) {
      if (current_ >= config_.max_mbps) {
        ceiling_ = true;
        done_ = true;
      } else {
        current_ = std::min(current_ * 2.0, config_.max_mbps);
      }
      return good;
    }
    ++refinements_done_;
  } else {
    lowest_bad_ = current_;
    if (bracketed_) {
      ++refinements_done_;
    } else {
      bracketed_ = true;
    }
  }
  if (refinements_done_ < config_.refinements) {
    // With 8 good and 16 bad the next rate is 12. The fallback serves the floor: when 0.01 was bad
    // and then good, both bounds are 0.01 and the rate stays there.
    const double bad = lowest_bad_ > highest_good_ ? lowest_bad_ : current_;
    current_ = std::max((highest_good_ + bad) / 2.0, kLowestRate);
  } else {
    done_ = true;
    if (highest_good_ > 0.0) current_ = highest_good_;
  }
  return good;
}

double TcpCapacity(const std::vector<double>& goodputs) {
  // The first step is dropped only when another remains.
  std::vector<double> values(goodputs.size() > 1 ? goodputs.begin() + 1 : goodputs.begin(), goodputs.end());
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace orvex::linktest
