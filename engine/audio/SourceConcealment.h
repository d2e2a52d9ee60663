#pragma once

// Packet-loss concealment at a consumer that mixes engine channels (an
// outbound stream, an output device, a recording): one ChannelConcealer per
// pair of sink channel and network source channel. The consumer's mixer
// passes every source block through Apply after reading it; a block the
// source never wrote (its packets were lost or late) is concealed. Only
// network sources (entity types 5, 9 and 14) are touched. Every source that
// fades out raises one alarm in the system event store, cleared when it is
// restored or leaves the mix.
//
// Apply and Retain run on the consumer's audio thread, Totals on status
// threads; all under one mutex. Lock order: this mutex, then the alarms'.
// The alarms reach the event store through a ConditionHandOff, so the audio
// thread never waits for the store's mutex; they show there within its drain
// interval.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/ChannelConcealer.h"
#include "audio/ConcealmentAlarms.h"
#include "audio/ConcealmentSettings.h"
#include "events/ConditionHandOff.h"

class AudioChannel;

class SourceConcealment {
 public:
  struct Totals {
    std::uint64_t packets_concealed = 0;
    std::uint64_t concealed_then_arrived = 0;
    std::uint64_t fades = 0;
    bool muted = false;
    bool ltc_locked = false;
  };

  // The mixer's source list: (gain dB, source).
  using Sources = std::vector<std::pair<float, AudioChannel*>>;

  // alarm_prefix is e.g. "concealment/outbound/7"; label names the consumer
  // in alarm titles. A sample rate of 0 means 48000.
  SourceConcealment(const orvex::ConcealmentOptions& options, std::uint32_t sample_rate, std::string alarm_prefix,
                    std::string label);
  ~SourceConcealment();
  SourceConcealment(const SourceConcealment&) = delete;
  SourceConcealment& operator=(const SourceConcealment&) = delete;

  static bool IsNetworkSource(const AudioChannel* channel);

  // Conceals the block read from `source` at `index` in place when needed.
  void Apply(std::int32_t sink, AudioChannel* source, std::uint32_t index, float* block, std::size_t count);
  // Forgets every entry of the sink whose source is not in the list or not enabled.
  void Retain(std::int32_t sink, const Sources& sources);
  Totals GetTotals() const;
  // Hands the alarm changes still waiting to the event store now, rather than
  // at the next drain. Not for the audio thread.
  void HandOverConditions() { conditions_->Drain(); }

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::size_t entry_count() const;

 private:
  struct Entry {
    std::unique_ptr<orvex::ChannelConcealer> concealer;
    std::uint64_t source_key = 0;
    std::int32_t source_index = 0;
    std::uint64_t source_claim = 0;  // the slot's claim the concealer was made for
    std::uint64_t late_baseline = 0;
    std::string alarm_key;
    bool alarm_raised = false;
  };
  using EntryKey = std::pair<std::int32_t, const AudioChannel*>;

  orvex::ChannelConcealer& EntryFor(std::int32_t sink, AudioChannel* source);
  void Drop(Entry& entry);

  orvex::ConcealmentOptions options_;
  std::uint32_t sample_rate_;
  // Before the alarms: their last clears pass through it when they go.
  std::shared_ptr<ConditionHandOff> conditions_;
  std::shared_ptr<orvex::ConcealmentAlarms> alarms_;
  mutable std::mutex mutex_;
  std::map<EntryKey, Entry> entries_;
  std::uint64_t retired_packets_concealed_ = 0;
  std::uint64_t retired_fades_ = 0;
};
