#include "audio/SourceConcealment.h"

#include <algorithm>
#include <iterator>

#include "audio/AudioChannel.h"
#include "common/EntityKey.h"
#include "events/SystemEventManager.h"

namespace {

// Room for every source of a large mix fading out and back within one drain.
constexpr std::size_t kConditionRing = 256;

}  // namespace

SourceConcealment::SourceConcealment(const orvex::ConcealmentOptions& options, std::uint32_t sample_rate,
                                     std::string alarm_prefix, std::string label)
    : options_(options),
      sample_rate_(sample_rate == 0 ? 48000u : sample_rate),
      conditions_(std::make_shared<ConditionHandOff>(label, kConditionRing)) {
  alarms_ = std::make_shared<orvex::ConcealmentAlarms>(
      std::move(alarm_prefix), std::move(label),
      [conditions = conditions_](const std::string& id, const std::string& title, const std::string& detail) {
        conditions->Raise(id, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kStreams, title,
                          detail, 0, 0);
      },
      [conditions = conditions_](const std::string& id) { conditions->Clear(id); });
}

SourceConcealment::~SourceConcealment() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  conditions_->Drain();  // room in the ring for a clear of every alarm still raised
  alarms_.reset();
  conditions_.reset();  // hands over the alarms' last clears
}

bool SourceConcealment::IsNetworkSource(const AudioChannel* channel) {
  if (channel == nullptr) return false;
  const std::uint32_t type = EntityKeyType(channel->key());
  return type == kEntityTypeAudioChannel || type == kEntityTypeInboundChannel || type == kEntityTypeWebRtcChannel;
}

void SourceConcealment::Apply(std::int32_t sink, AudioChannel* source, std::uint32_t index, float* block,
                              std::size_t count) {
  if (source == nullptr || block == nullptr || count == 0) return;
  if (!IsNetworkSource(source)) return;
  std::lock_guard lock(mutex_);
  orvex::ChannelConcealer& concealer = EntryFor(sink, source);
  const bool written = source->check_written(sample_rate_, index, static_cast<unsigned>(count));
  if (!written && source->lost()) {
    // Its link is dead: nothing more is made up for it (its timecode is not
    // run on for ever), the block stays as read until it is back.
    concealer.SourceStopped();
    return;
  }
  concealer.Process(block, count, written);
}

orvex::ChannelConcealer& SourceConcealment::EntryFor(std::int32_t sink, AudioChannel* source) {
  Entry& entry = entries_[EntryKey{sink, source}];
  const EntityKey key = source->key();
  const int index = source->channel_index();
  const std::uint64_t claim = source->claim_count();
  if (entry.concealer) {
    if (entry.source_key == key && entry.source_index == index && entry.source_claim == claim) {
      return *entry.concealer;
    }
    // The pool slot was claimed again: by another stream, or by the same
    // channel made anew, whose audio, packet time and late count are its own.
    Drop(entry);
  }
  entry.source_key = key;
  entry.source_index = index;
  entry.source_claim = claim;
  entry.late_baseline = source->late_arrivals();
  entry.alarm_key = std::to_string(EntityKeyType(key)) + ":" + std::to_string(EntityKeySession(key));
  std::string name = source->label();
  if (name.empty()) name = "session " + std::to_string(EntityKeySession(key));
  const unsigned long channel_rate = source->sample_rate();
  double samples_per_packet = source->frames_per_block();
  if (channel_rate != 0) samples_per_packet *= static_cast<double>(sample_rate_) / static_cast<double>(channel_rate);
  const bool ltc = options_.ltc_enabled == 1 && sink >= 0 && static_cast<std::uint32_t>(sink) == options_.ltc_channel;
  Entry* at = &entry;  // map nodes stay put while the entry exists
  auto alarms = alarms_;
  entry.concealer = std::make_unique<orvex::ChannelConcealer>(
      options_, sample_rate_, samples_per_packet, ltc,
      [at, alarms, name] {
        at->alarm_raised = true;
        alarms->FadedOut(at->alarm_key, name);
      },
      [at, alarms] {
        at->alarm_raised = false;
        alarms->Restored(at->alarm_key);
      });
  return *entry.concealer;
}

void SourceConcealment::Drop(Entry& entry) {
  if (!entry.concealer) return;
  retired_packets_concealed_ += entry.concealer->ConcealedPackets();
  retired_fades_ += entry.concealer->fades();
  if (entry.alarm_raised) {
    alarms_->Restored(entry.alarm_key);
    entry.alarm_raised = false;
  }
  entry.concealer.reset();
}

void SourceConcealment::Retain(std::int32_t sink, const Sources& sources) {
  std::lock_guard lock(mutex_);
  auto it = entries_.lower_bound(EntryKey{sink, nullptr});
  while (it != entries_.end() && it->first.first == sink) {
    const AudioChannel* source = it->first.second;
    const bool listed = std::any_of(sources.begin(), sources.end(),
                                    [source](const auto& pair) { return pair.second == source; });
    if (listed && source != nullptr && source->is_enabled()) {
      ++it;
      continue;
    }
    Drop(it->second);
    it = entries_.erase(it);
  }
}

SourceConcealment::Totals SourceConcealment::GetTotals() const {
  std::lock_guard lock(mutex_);
  Totals totals;
  totals.packets_concealed = retired_packets_concealed_;
  totals.fades = retired_fades_;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& entry = it->second;
    if (!entry.concealer) continue;
    totals.packets_concealed += entry.concealer->ConcealedPackets();
    totals.fades += entry.concealer->fades();
    totals.muted = totals.muted || entry.concealer->muted();
    totals.ltc_locked = totals.ltc_locked || entry.concealer->ltc_locked();
    // Late arrivals belong to the source, not the sink: counted once per
    // source, from the first sink that heard its current claim (an entry of
    // an older claim of the slot has the old stream's baseline). Looked up in
    // place so that the audio thread's lock is never held across an
    // allocation.
    const AudioChannel* source = it->first.second;
    if (!source->is_enabled()) continue;
    const std::uint64_t claim = source->claim_count();
    const auto current = [source, claim](const auto& other) {
      return other.second.concealer && other.first.second == source && other.second.source_claim == claim;
    };
    if (!current(*it) || std::any_of(entries_.begin(), it, current)) continue;
    std::uint64_t baseline = entry.late_baseline;
    for (auto other = std::next(it); other != entries_.end(); ++other) {
      if (current(*other)) baseline = std::min(baseline, other->second.late_baseline);
    }
    const std::uint64_t late = source->late_arrivals();
    totals.concealed_then_arrived += late > baseline ? late - baseline : 0;
  }
  return totals;
}

std::size_t SourceConcealment::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
