#pragma once

// The engine's registry of packet forwarding streams. For each stream it
// checks and resolves the source, builds the PacketForwardingStream and
// subscribes it at the socket layer to the local port of its source; the
// subscription is kept beside the stream so that removing the one ends the
// other. A stream whose record asks for video transcoding goes to the video
// streams registry instead, and removal and teardown reach that registry too.
//
// The audio engine facade enables it when the audio system starts, disables
// it (tearing every stream down) when it stops, and tears the streams down at
// a reinitialisation. Operations come from gRPC threads, the RPC thread's
// restore, the configuration apply and the diagnostics level source; `lock_`
// serialises them and is taken before the socket manager's lock, never the
// other way round. Operations return bool and log why they refused.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InboundTransport/StreamKey.h"
#include "outbound/OutboundStreamManager.h"
#include "common/ConnectionLiveStatus.h"
#include "config/EngineConfigs.h"
#include "config/PacketForwardingStreamConfig.h"
#include "net/ports/SocketManager.h"

class AutomationManager;
class PacketForwardingStream;

class PacketForwardingStreamManager {
 public:
  PacketForwardingStreamManager(orvex::EngineConfigs configs, std::shared_ptr<AutomationManager> automation);
  ~PacketForwardingStreamManager();
  PacketForwardingStreamManager(const PacketForwardingStreamManager&) = delete;
  PacketForwardingStreamManager& operator=(const PacketForwardingStreamManager&) = delete;

  // False when already enabled (the first settings stay).
  bool Enable(const std::string& interface, std::int32_t multicast_ttl, std::uint32_t audio_drift_packets,
              std::uint32_t inbound_jitter_ms);
  // Disabled, with every stream torn down.
  void Disable();
  bool enabled() const { return enabled_.load(); }

  bool AddPacketForwardingStream(const PacketForwardingStreamConfig& config);
  // What refuses a record's sample rate, packet time or sender filter, or an
  // empty text: judged at every add, and by a configuration change before
  // it stops the stream the record would replace.
  static std::string RecordProblem(const PacketForwardingStreamConfig& config);
  bool RemovePacketForwardingStream(std::uint32_t session_id);
  std::shared_ptr<PacketForwardingStream> GetPacketForwardingStream(std::uint32_t session_id) const;
  // A copy of the running streams (video transcodes are not among them).
  std::map<std::uint32_t, std::shared_ptr<PacketForwardingStream>> GetPacketForwardingStreams() const;
  orvex::ConnectionLiveStatus GetSourceLiveStatus(std::uint32_t session_id) const;
  // The level readings of the streams that meter, in session-id order.
  std::vector<Orvex::StreamLevels> GetLevels() const;
  bool TeardownAllStreams();

  // The key a source registers under at its port: its resolved address text.
  static StreamKey KeyOf(const std::string& resolved_address, std::int32_t port);

 private:
  std::shared_ptr<AutomationManager> automation_;
  orvex::EngineConfigs configs_;
  mutable std::mutex lock_;
  std::map<std::uint32_t, std::shared_ptr<PacketForwardingStream>> streams_;
  std::map<std::uint32_t, orvex::SocketManager::Subscription> subscriptions_;
  std::string interface_;
  std::int32_t multicast_ttl_ = 8;
  std::uint32_t audio_drift_packets_ = 0;
  std::uint32_t inbound_jitter_ms_ = 0;
  std::atomic<bool> enabled_{false};
};
