/*
 * Turns the audio of mapped incoming channels into paced RTP packets that carry the incoming media
 * clock. Control threads edit the channel mappings under lock_. The sending thread loops over
 * Tick, which works out how many packets are due, has FillPacket collect and interleave one
 * packet's samples under the same lock, and passes them to SendPacket after releasing it. The
 * pacing state, sequence number and packet buffers have no lock, so Tick and SendPacket belong on
 * a single thread. Buffers are sized at construction, and the thread starts once they and the
 * transport exist.
 */
#include "stream_routing/TimestampPreservingOutboundStream.h"

#include "common/ConfigurationGeneration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "OutputTransport/MultiDestinationTransport.h"
#include "audio/RtpPayload.h"
#include "config/Gain.h"
#include "stream_routing/TimestampPreservingInboundStream.h"
#include "logging/Log.h"

namespace {

// A format value outside the listed ones falls back to 3 bytes, the same default the header gives
// bytes_per_sample. The result sizes every sample buffer and sets the stride of the interleaving.
std::uint8_t BytesPerSampleOf(std::uint64_t format) {
  switch (format) {
    case 2: return 2;
    case 4: return 3;
    case 8:
    case 16: return 4;
    default: return 3;
  }
}

// Scales in place and saturates instead of wrapping: a 16-bit sample of 20000 at a linear gain of
// 2 becomes 40000 and is held at 32767. The step between samples is `bytes` but the value is
// `width` wide, so of a 4-byte sample the first three bytes are scaled and the fourth stays as it
// was.
void ScaleSamples(std::uint8_t* samples, std::uint32_t count, std::uint8_t bytes, float linear_gain) {
  const std::int32_t high = bytes == 2 ? 32767 : 8388607;
  const std::int32_t low = bytes == 2 ? -32768 : -8388608;
  const std::size_t width = bytes == 2 ? 2 : 3;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* at = samples + static_cast<std::size_t>(i) * bytes;
    const double scaled = std::round(static_cast<double>(orvex::rtp::ReadSample(at, width)) * linear_gain);
    const auto value = static_cast<std::int32_t>(std::clamp<double>(scaled, low, high));
    orvex::rtp::WriteSample(at, width, value);
  }
}

}  // namespace

// Tick divides by this interval, so it must never be zero. Code 1 gives 0.125 ms, which is 125000
// ns; an unknown code gives 1 ms.
std::chrono::nanoseconds TimestampPreservingOutboundStream::PacketInterval(std::uint64_t packet_time,
                                                                          std::uint32_t custom_microseconds) {
  float ms = 1.0f;
  switch (packet_time) {
    case 1: ms = 0.125f; break;
    case 2: ms = 0.25f; break;
    case 3: ms = 1.0f; break;
    case 4: ms = 4.0f; break;
    case 5: ms = 10.0f; break;
    case 6: ms = 20.0f; break;
    case 7: ms = static_cast<float>(custom_microseconds) / 1000.0f; break;
    default: break;
  }
  // A custom packet time of 0 microseconds arrives here as 0 ms and is sent at 1 ms instead.
  if (ms <= 0.0f) ms = 1.0f;
  // Rounding removes the float's error: 333 custom microseconds are held as roughly 0.333 ms and
  // come out as exactly 333000 ns.
  const auto ns = static_cast<std::int64_t>(std::llround(static_cast<double>(ms) * 1'000'000.0));
  return std::chrono::nanoseconds(std::max<std::int64_t>(ns, 1));
}

TimestampPreservingOutboundStream::TimestampPreservingOutboundStream(const OutgoingStreamConfig& config,
                                                                     orvex::ArcRwLock<orvex::SystemConfig> settings,
                                                                     std::shared_ptr<IOutputTransport> given,
                                                                     bool start_thread)
    : stream_id(config.stream_id),
      destination_addresses(config.destination_addresses),
      number_of_channels(static_cast<std::uint8_t>(config.number_of_channels)),
      sample_rate(config.sample_rate),
      audio_format(config.audio_format),
      packet_time(config.packet_time),
      packet_time_custom_microseconds(config.packet_time_custom_microseconds),
      stream_name(config.stream_name),
      channel_labels(config.channel_labels),
      bytes_per_sample(BytesPerSampleOf(config.audio_format)),
      frames_per_packet(TimestampPreservingInboundStream::FramesPerPacket(
          config.packet_time, config.packet_time_custom_microseconds, config.sample_rate)),
      session_version(config.session_version),
      transport(std::move(given)),
      interval_(PacketInterval(config.packet_time, config.packet_time_custom_microseconds)) {
  // One list per outgoing channel, never resized afterwards, so an index below number_of_channels
  // stays valid in the mapping methods.
  channel_mappings_.resize(number_of_channels);
  channel_bytes_.assign(number_of_channels,
                        std::vector<std::uint8_t>(static_cast<std::size_t>(frames_per_packet) * bytes_per_sample));
  payload_.resize(static_cast<std::size_t>(frames_per_packet) * bytes_per_sample * number_of_channels);
  packet_.resize(orvex::rtp::kRtpHeaderBytes + payload_.size());
  // FillPacket adds at most one entry per outgoing channel, so this reserve keeps the sending
  // thread from allocating there.
  stream_clocks_.reserve(number_of_channels);
  if (!transport) {
    OutputMediaFormat format;
    format.sample_rate = sample_rate;
    format.channel_count = number_of_channels;
    format.bytes_per_sample = bytes_per_sample;
    format.frames_per_packet = frames_per_packet;
    transport = std::make_shared<MultiDestinationTransport>(destination_addresses, settings, format,
                                                            orvex::TrafficClass::Audio);
  }
  // A transport that is not ready does not stop the construction: SendPacket asks again for each
  // packet, so sending begins once the transport reports ready.
  if (!transport->IsReady()) {
    const std::string error = transport->GetLastError();
    LOG(ERROR) << "TimestampPreservingOutboundStream: Transport not ready - " << (error.empty() ? "Unknown error" : error);
  }
  // Started last, because the thread uses the buffers, the mappings and the transport at once.
  if (start_thread) sending_thread_ = std::thread(&TimestampPreservingOutboundStream::SendingThread, this);
  LOG(INFO) << "Created TimestampPreservingOutboundStream: " << stream_name << " (ID: " << stream_id << ", "
            << static_cast<unsigned>(number_of_channels) << " channels, " << sample_rate << " Hz)";
}

// The thread looks at the flag before each packet and each round, and sleeps at most 1 ms between
// rounds, so the join does not wait out a long packet interval. It must end before the members it
// uses are destroyed. Without a thread of its own the stream has nothing to join.
TimestampPreservingOutboundStream::~TimestampPreservingOutboundStream() {
  stop_requested_.store(true, std::memory_order_release);
  if (sending_thread_.joinable()) sending_thread_.join();
}

bool TimestampPreservingOutboundStream::AddChannelMapping(std::uint32_t outgoing_channel,
                                                          std::shared_ptr<TimestampPreservingChannelBuffer> buffer,
                                                          std::uint32_t incoming_stream_id,
                                                          std::uint32_t incoming_channel_index, float gain) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (outgoing_channel >= number_of_channels || !std::isfinite(gain) || !buffer) return false;
  // The level is held as the stored route keeps it, whichever path added the
  // route, so that a restart routes the same.
  StreamChannelMapping mapping(std::move(buffer), incoming_stream_id, incoming_channel_index,
                               orvex::gain::clampDb(gain, "gain"));
  // Copied out because the mapping is moved into the list before the last log line needs its
  // level.
  const float limited = mapping.gain;
  {
    std::lock_guard hold(lock_);
    // Judged under the lock the removal of the incoming stream's routes takes
    // after it retired the buffer: a route is either in place for that
    // removal to take away, or refused here.
    if (mapping.buffer->retired()) {
      LOG(ERROR) << "Channel mapping not added: incoming stream " << incoming_stream_id << " was removed";
      return false;
    }
    // An outgoing channel carries one incoming channel, whose timestamps it
    // keeps: the same route sent again takes its new level in place (listed
    // and stored once), and another source is refused while it is fed.
    auto& list = channel_mappings_[outgoing_channel];
    if (!list.empty()) {
      StreamChannelMapping& current = list.front();
      // The same route means the same buffer object and channel index; the stream id is not
      // compared. A new buffer under an old id therefore counts as another source.
      if (current.buffer != mapping.buffer || current.incoming_channel_index != incoming_channel_index) {
        LOG(ERROR) << "Channel mapping not added: outgoing channel " << outgoing_channel << " already carries incoming stream "
                   << current.incoming_stream_id << " channel " << current.incoming_channel_index
                   << "; remove that mapping first";
        return false;
      }
      // Both forms of the level change under the lock FillPacket holds, so a packet is scaled
      // wholly by the old or wholly by the new one. The entry itself stays, and its read position
      // with it.
      current.gain = mapping.gain;
      current.linear_gain = mapping.linear_gain;
      LOG(INFO) << "Changed channel mapping: incoming stream " << incoming_stream_id << " channel "
                << incoming_channel_index << " -> outgoing channel " << outgoing_channel << " (gain: " << limited
                << " dB)";
      return true;
    }
    list.push_back(std::move(mapping));
  }
  LOG(INFO) << "Added channel mapping: incoming stream " << incoming_stream_id << " channel " << incoming_channel_index
            << " -> outgoing channel " << outgoing_channel << " (gain: " << limited << " dB)";
  return true;
}

bool TimestampPreservingOutboundStream::RemoveChannelMapping(std::uint32_t outgoing_channel,
                                                             const TimestampPreservingChannelBuffer* buffer,
                                                             std::uint32_t incoming_channel_index) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (outgoing_channel >= number_of_channels) return false;
  // Declared outside the locked block so that the removed entries, and any buffer they held last,
  // are released after lock_ is free and do not delay the sending thread.
  std::vector<StreamChannelMapping> removed;
  {
    std::lock_guard hold(lock_);
    auto& list = channel_mappings_[outgoing_channel];
    for (auto it = list.begin(); it != list.end();) {
      if (it->buffer.get() == buffer && it->incoming_channel_index == incoming_channel_index) {
        removed.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return false;
  LOG(INFO) << "Removed channel mapping: incoming channel " << incoming_channel_index << " -> outgoing channel "
            << outgoing_channel;
  return true;
}

// Goes through every outgoing channel, since one incoming stream may feed several: a stream routed
// to channels 0 and 3 gives 2. An id without routes gives 0 and changes no mapping.
std::size_t TimestampPreservingOutboundStream::RemoveMappingsFromIncomingStream(std::uint32_t incoming_stream_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::vector<StreamChannelMapping> removed;
  {
    std::lock_guard hold(lock_);
    for (auto& list : channel_mappings_) {
      for (auto it = list.begin(); it != list.end();) {
        if (it->incoming_stream_id == incoming_stream_id) {
          removed.push_back(std::move(*it));
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  if (!removed.empty())
    LOG(INFO) << "TimestampPreservingOutboundStream[" << stream_id << "]: removed " << removed.size()
              << " channel mapping(s) from incoming stream " << incoming_stream_id;
  return removed.size();
}

// Returns a copy taken under the lock, so later changes do not show in it. A channel out of range
// gives an empty list, as an unmapped one does.
std::vector<StreamChannelMapping> TimestampPreservingOutboundStream::GetChannelMappings(std::uint32_t outgoing_channel) {
  std::lock_guard hold(lock_);
  if (outgoing_channel >= channel_mappings_.size()) return {};
  return channel_mappings_[outgoing_channel];
}

std::vector<std::vector<StreamChannelMapping>> TimestampPreservingOutboundStream::GetAllChannelMappings() {
  std::lock_guard hold(lock_);
  return channel_mappings_;
}

// Works in two passes: the first settles one read clock per incoming stream, the second copies
// each channel at its stream's clock. Channels of one stream thus stay aligned: with oldest clocks
// 1000 and 1048, both are read at 1048.
void TimestampPreservingOutboundStream::FillPacket(bool& has_data, std::uint32_t& media_clock,
                                                   bool short_of_priming) {
  has_data = false;
  media_clock = 0;
  behind_ = false;
  // The buffers still hold the previous packet; zeroing them makes unmapped channels and missing
  // samples silent instead of repeating old audio.
  for (auto& bytes : channel_bytes_) std::fill(bytes.begin(), bytes.end(), 0);
  // Each incoming stream is read at the latest of its channels' oldest clocks.
  stream_clocks_.clear();
  for (auto& list : channel_mappings_) {
    if (list.empty() || !list.front().buffer) continue;
    const StreamChannelMapping& mapping = list.front();
    std::uint32_t oldest = 0;
    // A channel with no clock to offer is passed over, so it does not hold back the other channels
    // of its stream.
    if (!mapping.buffer->OldestMediaClock(oldest, mapping.read_position(), short_of_priming, frames_per_packet))
      continue;
    auto found = std::find_if(stream_clocks_.begin(), stream_clocks_.end(),
                              [&](const auto& entry) { return entry.first == mapping.incoming_stream_id; });
    if (found == stream_clocks_.end()) stream_clocks_.emplace_back(mapping.incoming_stream_id, oldest);
    else if (TimestampPreservingChannelBuffer::ClockDiff(oldest, found->second) > 0) found->second = oldest;
  }
  for (std::size_t c = 0; c < channel_mappings_.size(); ++c) {
    auto& list = channel_mappings_[c];
    if (list.empty() || !list.front().buffer) continue;
    const StreamChannelMapping& mapping = list.front();
    const auto found = std::find_if(stream_clocks_.begin(), stream_clocks_.end(),
                                    [&](const auto& entry) { return entry.first == mapping.incoming_stream_id; });
    // No channel of this incoming stream offered a clock, so this one stays silent. If a sibling
    // did, the channel is still read at the sibling's clock.
    if (found == stream_clocks_.end()) continue;
    const std::uint32_t copied =
        mapping.buffer->GetAudioDataAt(channel_bytes_[c].data(), frames_per_packet, found->second, mapping.read_position());
    if (mapping.linear_gain != 1.0f)
      ScaleSamples(channel_bytes_[c].data(), frames_per_packet, bytes_per_sample, mapping.linear_gain);
    // A packet has one timestamp, taken from the first channel that yielded samples. If channel 0
    // reads stream 7 at 5000 and channel 1 reads stream 9 at 91000, the packet is stamped 5000.
    // Whether the input runs ahead is judged by that same channel, after its read.
    if (copied != 0 && !has_data) {
      media_clock = found->second;
      has_data = true;
      behind_ = mapping.buffer->Behind(mapping.read_position(), frames_per_packet);
    }
  }
  // Interleaves frame by frame: with 2 channels of 3 bytes, frame 1 of channel 1 lands at byte (1
  // * 2 + 1) * 3 = 9.
  for (std::uint32_t i = 0; i < frames_per_packet; ++i)
    for (std::size_t c = 0; c < channel_bytes_.size(); ++c)
      std::memcpy(payload_.data() + (static_cast<std::size_t>(i) * number_of_channels + c) * bytes_per_sample,
                  channel_bytes_[c].data() + static_cast<std::size_t>(i) * bytes_per_sample, bytes_per_sample);
}

bool TimestampPreservingOutboundStream::SendPacket(const std::uint8_t* interleaved, std::uint32_t frames,
                                                   std::uint32_t media_clock) {
  if (interleaved == nullptr || frames == 0) return false;
  const std::size_t payload = static_cast<std::size_t>(frames) * number_of_channels * bytes_per_sample;
  // The packet buffer is sized for frames_per_packet; fewer frames are accepted, more are refused
  // before anything is written.
  if (orvex::rtp::kRtpHeaderBytes + payload > packet_.size()) return false;
  orvex::rtp::WriteHeader(packet_.data(), kPayloadType, sequence_number_, media_clock, session_version);
  // Samples already lying in place behind the header are not copied onto themselves, which memcpy
  // does not allow.
  if (interleaved != packet_.data() + orvex::rtp::kRtpHeaderBytes)
    std::memcpy(packet_.data() + orvex::rtp::kRtpHeaderBytes, interleaved, payload);
  // Counted before the transport is tried, so a packet that could not be sent leaves a gap
  // receivers can see. After 65535 the number goes on at 0, as RTP expects.
  const std::uint16_t sequence = sequence_number_++;
  if (!transport || !transport->IsReady()) return false;
  if (transport->SendAudio(packet_.data(), orvex::rtp::kRtpHeaderBytes + payload, media_clock, sequence)) return true;
  const std::string error = transport->GetLastError();
  if (!error.empty()) LOG_EVERY_N_SEC(WARNING, 10) << "TimestampPreservingOutboundStream: Send failed - " << error;
  return false;
}

std::chrono::nanoseconds TimestampPreservingOutboundStream::Tick(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    start_ = now;
    // Dated back by the full silence delay, so a stream that has no input yet starts with silence
    // at its first due packet instead of waiting 250 ms.
    last_send_ = now - kSilenceAfter;
  }
  // Whole intervals since start_: at 1 ms, 3.4 ms after the start, 3 are due, and with 1 done two
  // packets go out in this call.
  std::int64_t due = (now - start_) / interval_;
  // After a long stall the oldest intervals are dropped: with 5000 due and 100 done, done_ jumps
  // to 4000 and at most 1000 packets follow.
  if (due - done_ > kMaxBacklog) done_ = due - kMaxBacklog;
  bool waiting_for_data = false;
  bool catch_up = false;
  while (done_ < due && !stop_requested_.load(std::memory_order_acquire)) {
    bool has_data = false;
    std::uint32_t media_clock = 0;
    {
      // The lock covers the reading of the mappings but not the send, so route changes do not wait
      // for the network.
      std::lock_guard hold(lock_);
      FillPacket(has_data, media_clock);
    }
    // The interval is not counted as done, so it stays due and is sent when data arrives, or as
    // silence once 250 ms have passed since the last regular audio.
    if (!has_data && now - last_send_ < kSilenceAfter) {
      waiting_for_data = true;
      break;
    }
    // The input stopped: the last of its audio, fewer pieces than a read
    // starts on, goes out before the silence. It waited for more, and the
    // silence went out stamped with its timestamps, the audio itself
    // following with the same ones once the input sent again.
    bool tail = false;
    // Tried only straight after audio. Once silence has gone out, a resuming input must again hold
    // enough for a normal read to start.
    if (!has_data && audio_last_) {
      std::lock_guard hold(lock_);
      FillPacket(has_data, media_clock, true);
      tail = has_data;
    }
    // Silence goes on from where the audio left off, one packet further each time.
    if (!has_data) media_clock = have_clock_ ? next_media_clock_ : 0;
    // The result is not used: a failed packet is not repeated, and its interval and timestamps
    // count as spent, so the pacing goes on.
    SendPacket(payload_.data(), frames_per_packet, media_clock);
    have_clock_ = true;
    // Unsigned arithmetic carries the clock over its 32-bit end: 4294967290 plus 48 frames gives
    // 42.
    next_media_clock_ = media_clock + frames_per_packet;
    ++done_;
    // The tail does not renew the time, otherwise another 250 ms would pass before the silence
    // that follows it.
    if (has_data && !tail) last_send_ = now;
    audio_last_ = has_data;
    catch_up = catch_up || (has_data && behind_);
  }
  // The input sends faster than this host's clock paces its packets: one
  // more interval is due at once, so that the packets follow the input's
  // clock. Paced by this host's clock alone, they fell further behind their
  // timestamps every second (at 100 ppm, 6 ms a minute) until the buffer's
  // 125 ms, too late for receivers that play by the timestamps.
  if (catch_up && done_ >= due) start_ -= interval_;
  // With a 1 ms interval, start_ at 0 and 10 packets done at 10.2 ms, the next is due at 11 ms,
  // 0.8 ms away. Had catching up moved start_ to -1 ms, it would be due at 10 ms: already past, so
  // the wait is 0.
  const auto next = start_ + (done_ + 1) * interval_;
  const auto until_next = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
  // Late data is looked for again within a millisecond, never in a spin.
  const std::chrono::nanoseconds most = std::chrono::milliseconds(1);
  // An interval of 0.125 ms is polled every 0.125 ms, one of 20 ms every 1 ms.
  if (waiting_for_data) return std::min<std::chrono::nanoseconds>(std::min(interval_, most), most);
  // Long intervals are waited out in steps of at most 1 ms, so a stop request or a changed
  // schedule is noticed soon.
  return std::clamp<std::chrono::nanoseconds>(until_next, std::chrono::nanoseconds(0), most);
}

void TimestampPreservingOutboundStream::SendingThread() {
  LOG(INFO) << "TimestampPreservingOutboundStream sending thread started for stream " << stream_id;
  while (!stop_requested_.load(std::memory_order_acquire)) {
    // A wait of 0 calls Tick again at once with a fresh time, which is how an overdue packet
    // leaves without a sleep.
    const auto wait = Tick(Clock::now());
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
  sending_stopped_.store(true, std::memory_order_release);
  LOG(INFO) << "TimestampPreservingOutboundStream sending thread stopped for stream " << stream_id;
}
