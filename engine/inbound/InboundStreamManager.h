#pragma once

// Owns the engine's inbound AES67/RTP streams, keyed by StreamKey (source
// address and local port). Validates a stream definition, claims the audio
// channels of a new session (or joins a redundant leg to the session's
// channel set), builds the InboundStream and subscribes it with the port
// registry (orvex::SocketManager), which shares one receiver per local port
// and opens the packets of sealed legs before they reach the stream. Created
// at engine start and kept for the engine's life; every operation takes the
// manager's lock; packet processing never does.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/EngineConfigs.h"
#include "config/InboundAudioStreamConfig.h"
#include "InboundTransport/StreamKey.h"
#include "common/ConnectionLiveStatus.h"
#include "net/ports/SocketManager.h"

class AudioChannel;
class AudioChannelManager;
class AutomationManager;
class InboundStream;

// EncryptionMethod values of the API.
enum InboundEncryptionMethod : std::int32_t {
  kEncryptionNone = 0,
  kEncryptionMlkem = 1,
  kEncryptionSrt = 2,
  kEncryptionMlkemGroup = 3,
};

// The address with the leg's security settings for its encryption method:
// an ML-KEM stream whose address carries none of its own becomes an ML-KEM leg
// trusting the same administration.
RemoteAddressConfig WithStreamEncryption(std::int32_t method, const std::string& key_exchange_endpoint,
                                         const RemoteAddressConfig& address);

class InboundStreamManager {
 public:
  static constexpr std::uint64_t kMaxStreamsPerPort = 256;

  InboundStreamManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                       std::shared_ptr<AudioChannelManager> channels);
  ~InboundStreamManager();
  InboundStreamManager(const InboundStreamManager&) = delete;
  InboundStreamManager& operator=(const InboundStreamManager&) = delete;

  bool enable(const std::string& interface_address, int multicast_ttl, unsigned int audio_drift_packets);
  // infrastructure: a stream the engine opens for itself (a panel's talk, a
  // mesh or scheduled receive), marked before it is registered so that no
  // listing or configuration snapshot sees it as a client's stream.
  bool StartInboundStream(const InboundAudioStreamConfig& config, bool infrastructure = false);
  bool StopInboundStream(const std::string& source_address, unsigned int port);
  std::map<StreamKey, std::shared_ptr<InboundStream>> GetInboundStreams();
  orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key);
  bool TeardownAllInboundStreams();
  // channel_count: 0-256, the whole pool (a stream's channel count as the
  // API accepts it).
  std::vector<AudioChannel*> ClaimAudioChannels(unsigned int session_id, unsigned int channel_count,
                                                unsigned int sample_rate, unsigned long audio_format,
                                                unsigned long packet_time_code, unsigned int custom_packet_time_us);

 private:
  std::shared_ptr<AutomationManager> automation_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<AudioChannelManager> channel_pool_;
  std::map<StreamKey, std::uint32_t> sessions_;
  std::map<StreamKey, std::shared_ptr<InboundStream>> streams_;
  std::map<StreamKey, orvex::SocketManager::Subscription> subscriptions_;
  std::mutex lock_;
  int multicast_ttl_ = 8;
  std::string interface_address_;
  unsigned int audio_drift_packets_ = 0;
  bool enabled_ = false;
};
