/*
 * Merges what the redundant legs of a session receive into one set of statistics and one record of
 * filled slots. A leg gets an id on attaching, passes it with the packets it notes and gives it
 * back on detaching. Between packets, the legs' supervision passes advance the playout point
 * through resolve_combined.
 */
#include "inbound/InboundChannelSet.h"

#include <algorithm>

#include "audio/AudioChannel.h"

InboundChannelSet::InboundChannelSet(std::vector<AudioChannel*> channels) : channels_(std::move(channels)) {}

InboundChannelSet::~InboundChannelSet() {
  for (AudioChannel* channel : channels_) {
    if (channel) channel->disable();
  }
}

std::uint32_t InboundChannelSet::leg_attached(std::uint32_t frames_per_packet) {
  std::lock_guard hold(set_lock_);
  combined_.setConfiguredFramesPerPacket(frames_per_packet);
  attached_legs.fetch_add(1);
  return coverage_.addLeg();
}

void InboundChannelSet::leg_detached(std::uint32_t leg_id) {
  std::lock_guard hold(set_lock_);
  coverage_.removeLeg(leg_id);
  attached_legs.fetch_sub(1);
}

// Copies of a packet from several legs all enter here, so the combined rx includes them until
// get_combined_receive_statistics subtracts the duplicates.
void InboundChannelSet::note_combined(std::uint32_t leg_id, const std::uint8_t* data, std::size_t length,
                                      std::int64_t arrival_ns, std::uint16_t sequence, orvex::RtpTimestamp timestamp,
                                      std::uint32_t frames_per_packet, orvex::RtpStreamStats::Deadline deadline) {
  std::lock_guard hold(set_lock_);
  combined_.notePacket(data, length, arrival_ns);
  combined_.notePlacement(sequence, timestamp, frames_per_packet, deadline);
  coverage_.note(leg_id, sequence, timestamp, frames_per_packet, deadline.playout);
}

void InboundChannelSet::resolve_combined(orvex::RtpTimestamp playout) {
  combined_.resolve(playout);
  std::lock_guard hold(set_lock_);
  coverage_.resolve(playout);
}

// Runs when a revival takes live_legs from 0 to 1.
void InboundChannelSet::combined_discontinuity() {
  combined_.markDiscontinuity();
  std::lock_guard hold(set_lock_);
  coverage_.stopTracking();
}

void InboundChannelSet::all_legs_dead() {
  for (AudioChannel* channel : channels_) {
    channel->clear_buffer();
    channel->set_lost(true);
  }
}

orvex::RtpStreamStats::Counters InboundChannelSet::leg_counters(std::uint32_t leg_id,
                                                                orvex::RtpStreamStats::Counters counters) {
  std::lock_guard hold(set_lock_);
  const auto missed = static_cast<std::int64_t>(coverage_.missed(leg_id));
  // Coverage can raise the leg's loss but not lower it: with 5 missed, 2 lost and 48 frames per
  // packet, lost becomes 5 and lost_frames at least 240.
  if (missed > counters.lost) {
    counters.lost = missed;
    counters.lost_frames =
        std::max<std::int64_t>(counters.lost_frames, missed * static_cast<std::int64_t>(coverage_.framesPerPacket()));
  }
  return counters;
}

std::size_t InboundChannelSet::MarkerOf(orvex::RtpTimestamp t, std::uint32_t frames_per_packet) {
  // At 48 frames, timestamps 48000 and 244608 share marker 1000, so the stored value must tell
  // them apart. The max avoids dividing by zero.
  return (t / std::max<std::uint32_t>(frames_per_packet, 1)) % kMarkers;
}

bool InboundChannelSet::written(orvex::RtpTimestamp t, std::uint32_t frames_per_packet) const {
  return written_[MarkerOf(t, frames_per_packet)].load(std::memory_order_relaxed) == t + 1;
}

void InboundChannelSet::mark_written(orvex::RtpTimestamp t, std::uint32_t frames_per_packet) {
  // The + 1 keeps an untouched marker, still 0, from matching timestamp 0.
  written_[MarkerOf(t, frames_per_packet)].store(t + 1, std::memory_order_relaxed);
}
