#pragma once

// The search for the highest rate a direction carries: the offered rate
// doubles while steps are good; after the first bad step it bisects between
// the highest good and the lowest bad rate for a number of refinements.

#include <vector>

namespace orvex::linktest {

class CapacitySearch {
 public:
  struct Config {
    double start_mbps = 1.0;
    double max_mbps = 1000.0;
    double loss_limit = 0.02;
    double min_goodput_ratio = 0.9;
    double max_retransmitted = 0.05;
    int refinements = 4;
  };
  // One measured step.
  struct Outcome {
    double offered_mbps = 0.0;
    double goodput_mbps = 0.0;
    double loss = 0.0;
    double retransmitted = 0.0;
    bool no_feedback = false;
  };

  explicit CapacitySearch(const Config& config);

  bool IsGood(const Outcome& outcome) const;
  // Judges the step and moves the search on; whether the step was good.
  bool Report(const Outcome& outcome);

  double current_mbps() const { return current_; }
  double best_goodput_mbps() const { return best_goodput_; }
  bool done() const { return done_; }
  bool at_ceiling() const { return ceiling_; }
  // The highest rate the search offers.
  double ceiling_mbps() const { return config_.max_mbps; }

 private:
  Config config_;
  double current_ = 0.0;
  double highest_good_ = 0.0;
  double lowest_bad_ = 0.0;
  bool bracketed_ = false;
  int refinements_done_ = 0;
  bool done_ = false;
  double best_goodput_ = 0.0;
  bool ceiling_ = false;
};

// The capacity of a TCP phase from its steps' goodputs: the median, leaving
// out the first step (slow start) unless it is the only one; 0 for none.
double TcpCapacity(const std::vector<double>& goodputs);

}  // namespace orvex::linktest
