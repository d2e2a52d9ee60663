#pragma once

// The IEEE 1722 AAF listener of one network interface, serving every AVB
// stream id registered on it: each AAF frame is matched by stream id, its
// samples converted, put on the engine's RTP media clock (the presentation
// time minus the maximum transit time, moved from gPTP to PTP time) and
// re-packed into RTP packets of the size the receiving stream asks for.
// Declares the MSRP listener reservation of each stream id, and joins its
// group: the destination MAC given, or without one the talkers' default for
// the stream id (91:E0:F0:00 and its low 16 bits), as a NIC passes only the
// groups joined on it.
//
// The live status judges the interface as it is when asked: an interface
// that is down, has no link or is gone makes it an error that names the
// cause, and clears once frames can come again. After a failed receive the
// receive thread watches the interface; one removed and made again under its
// name gets a socket of its own, with the groups joined again.
//
// The receive thread delivers packets with the lock held, so ProcessPacket
// must not call back into the transport. Register, Unregister and the status
// queries take the same lock; MSRP calls are made after releasing it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avb/AvbFormats.h"
#include "common/AvbSettingsConfig.h"
#include "InboundTransport/IReceiveStream.h"
#include "InboundTransport/StreamKey.h"
#include "common/ConnectionLiveStatus.h"
#include "net/RawEthernetSocket.h"

namespace orvex::avb {
class MsrpParticipant;
}

namespace orvex {

class AvbInboundTransport {
 public:
  // The interface's listener, created and opened on first use; null with
  // error set when its socket cannot be opened.
  static std::shared_ptr<AvbInboundTransport> Acquire(const std::string& interface_name, std::string& error);

  explicit AvbInboundTransport(std::string interface_name);
  ~AvbInboundTransport();
  AvbInboundTransport(const AvbInboundTransport&) = delete;
  AvbInboundTransport& operator=(const AvbInboundTransport&) = delete;

  bool Open(std::string& error);
  bool Register(const StreamKey& key, const avb::AvbSettingsConfig& settings, std::shared_ptr<IReceiveStream> stream,
                std::string& error);
  void Unregister(const StreamKey& key, const std::shared_ptr<IReceiveStream>& stream);
  ConnectionLiveStatus GetLiveStatus(const StreamKey& key) const;
  std::size_t StreamCount() const;

  // One received frame, Ethernet header included (the receive thread's step).
  void HandleFrame(const std::uint8_t* data, std::size_t length);

 private:
  struct Entry {
    StreamKey key;
    avb::AvbSettingsConfig settings;
    std::vector<std::shared_ptr<IReceiveStream>> streams;
    std::vector<std::uint8_t> samples;  // converted to the output sample size
    std::uint32_t buffered = 0;         // samples per channel
    // The layout of the buffered samples: every sample in the buffer has it.
    std::uint32_t buffered_channels = 0;
    std::uint32_t buffered_bytes = 0;
    std::uint32_t first_timestamp = 0;
    std::uint8_t last_sequence = 0;
    bool sequence_seen = false;
    std::uint16_t rtp_sequence = 0;
    std::uint32_t last_emitted = 0;
    bool emitted = false;
    std::uint64_t frames_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t frames_late = 0;
    std::uint64_t sequence_errors = 0;
    std::int64_t last_received_ms = 0;
    // Frames of the stream id whose samples cannot be used, and why the
    // last one could not while no frame since could (the live status names
    // it): a shape the receiving stream does not take is otherwise silence
    // under a status of frames received.
    std::uint64_t frames_dropped = 0;
    enum class Refusal : std::uint8_t { None, Format, Length, Channels, Rate };
    Refusal refusal = Refusal::None;
    std::uint32_t refused_value = 0;   // the format, length, channel count or rate
    std::uint32_t expected_value = 0;  // the channels or rate the stream takes
  };
  static std::string RefusalText(const Entry& entry);
  static void Refuse(Entry& entry, Entry::Refusal refusal, std::uint32_t value, std::uint32_t expected = 0);

  const avb::ClockReading& Clocks();
  void Run();
  // After a failed receive: true once the interface can carry frames again,
  // opening the socket anew on an interface made again. Receive thread only.
  bool Recover();
  void Emit(Entry& entry, std::uint32_t samples, std::uint32_t channels, std::uint32_t bytes);

  const std::string interface_name_;
  RawEthernetSocket socket_;
  std::shared_ptr<avb::MsrpParticipant> participant_;
  std::thread receiver_;
  bool reopen_failed_ = false;  // told once, until a new socket opens (receive thread only)
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::map<StreamKey, std::uint64_t> keys_;
  std::map<avb::Mac, int> memberships_;
  std::uint64_t unmatched_ = 0;
  avb::ClockReading clocks_;
  avb::ClockReading current_clocks_;  // clocks_ moved on to the present
  std::chrono::steady_clock::time_point clocks_taken_{};
  bool clocks_valid_ = false;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> copy_;
};

}  // namespace orvex
