#pragma once

// One outgoing RTP stream of the timestamp-preserving matrix. Each channel may
// be fed by a channel of an incoming stream (the first mapping of the channel
// sounds); a sending thread of its own sends, once per packet interval, the
// samples of each mapped channel at the media clock where its incoming stream
// has data, with that media clock as the RTP timestamp. Without audio for
// 250 ms it sends what its channels still hold (the last of an input that
// stopped, short of a read's start), then silence, its timestamps going on
// by one packet each.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OutputTransport/IOutputTransport.h"
#include "statistics/StatisticsResets.h"
#include "stream_routing/StreamChannelMapping.h"
#include "config/OutgoingStreamConfig.h"
#include "config/SystemConfig.h"
#include "config/ArcRwLock.h"

class TimestampPreservingOutboundStream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSilenceAfter{250};
  static constexpr std::int64_t kMaxBacklog = 1000;
  static constexpr std::uint8_t kPayloadType = 96;

  // Without a transport the stream makes its own towards its destinations.
  // `start_thread` false leaves the sending to Tick (tests drive it with
  // their own clock).
  TimestampPreservingOutboundStream(const OutgoingStreamConfig& config, orvex::ArcRwLock<orvex::SystemConfig> settings,
                                    std::shared_ptr<IOutputTransport> transport, bool start_thread = true);
  ~TimestampPreservingOutboundStream();
  TimestampPreservingOutboundStream(const TimestampPreservingOutboundStream&) = delete;
  TimestampPreservingOutboundStream& operator=(const TimestampPreservingOutboundStream&) = delete;

  bool AddChannelMapping(std::uint32_t outgoing_channel, std::shared_ptr<TimestampPreservingChannelBuffer> buffer,
                         std::uint32_t incoming_stream_id, std::uint32_t incoming_channel_index, float gain);
  bool RemoveChannelMapping(std::uint32_t outgoing_channel, const TimestampPreservingChannelBuffer* buffer,
                            std::uint32_t incoming_channel_index);
  std::size_t RemoveMappingsFromIncomingStream(std::uint32_t incoming_stream_id);
  std::vector<StreamChannelMapping> GetChannelMappings(std::uint32_t outgoing_channel);
  std::vector<std::vector<StreamChannelMapping>> GetAllChannelMappings();

  bool SendPacket(const std::uint8_t* interleaved, std::uint32_t frames, std::uint32_t media_clock);
  // Sends what is due at `now` since `start`; the time until the next check.
  std::chrono::nanoseconds Tick(Clock::time_point now);
  static std::chrono::nanoseconds PacketInterval(std::uint64_t packet_time, std::uint32_t custom_microseconds);

  std::uint32_t stream_id = 0;
  std::vector<RemoteAddressConfig> destination_addresses;
  std::uint8_t number_of_channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t audio_format = 0;
  std::uint64_t packet_time = 0;
  std::uint32_t packet_time_custom_microseconds = 0;
  std::string stream_name;
  std::vector<std::string> channel_labels;
  std::uint8_t bytes_per_sample = 3;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t session_version = 0;
  std::shared_ptr<IOutputTransport> transport;
  // Counter baselines of the destinations' live statuses, kept for the
  // routing service's listing.
  orvex::StatisticsBaselines statistics_baselines;

 private:
  void SendingThread();
  // Under lock_: the channels' samples for one packet into the packet buffer;
  // with `short_of_priming` also from readers that hold fewer pieces than a
  // read starts on.
  void FillPacket(bool& has_data, std::uint32_t& media_clock, bool short_of_priming = false);

  std::mutex lock_;
  std::vector<std::vector<StreamChannelMapping>> channel_mappings_;
  std::vector<std::vector<std::uint8_t>> channel_bytes_;
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> packet_;
  // Per incoming stream, the clock it is read at (reused between packets).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stream_clocks_;

  const std::chrono::nanoseconds interval_;
  bool started_ = false;
  Clock::time_point start_{};
  Clock::time_point last_send_{};
  std::int64_t done_ = 0;
  std::uint16_t sequence_number_ = 0;
  bool have_clock_ = false;
  // The last packet sent carried audio (silence has not begun since).
  bool audio_last_ = false;
  // The channel that stamped the last packet was left holding more than it
  // is read by (FillPacket, under lock_).
  bool behind_ = false;
  std::uint32_t next_media_clock_ = 0;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> sending_stopped_{false};
  std::thread sending_thread_;
};
