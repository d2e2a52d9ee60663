#pragma once

// Owns the engine's inbound AES67/RTP streams, keyed by StreamKey (source
// address and local port). Validates a stream definition, claims the audio
// channels of a new session (or joins a redundant leg to the session's
// channel set), builds the InboundStream and subscribes it with the receiver
// of its local port. Created at engine start and kept for the engine's life;
// every operation takes the manager's lock; packet processing never does.
//
// Receiving: until the port registry (orvex::SocketManager) exists, the
// manager's own Subscribe/Unsubscribe/SourceCount/GetLiveStatus share one UDP
// receiver per local port among its streams, with the registry's call shapes,
// so that the registry can take them over unchanged.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/EngineConfigs.h"
#include "config/InboundAudioStreamConfig.h"
#include "InboundTransport/StreamKey.h"
#include "net/ConnectionLiveStatus.h"

class AudioChannel;
class AudioChannelManager;
class AutomationManager;
class IInboundTransport;
class InboundStream;
class IReceiveStream;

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

  // What a stream's subscription holds: the receiver serving its port.
  struct Subscription {
    StreamKey key;
    int port = 0;
    std::string group;
    std::string interface;
    std::shared_ptr<IInboundTransport> transport;
    // The leg security object of a sealed leg; none until sealed legs exist.
    std::shared_ptr<void> leg_security;
  };

  InboundStreamManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                       std::shared_ptr<AudioChannelManager> channels);
  ~InboundStreamManager();
  InboundStreamManager(const InboundStreamManager&) = delete;
  InboundStreamManager& operator=(const InboundStreamManager&) = delete;

  bool enable(const std::string& interface_address, int multicast_ttl, unsigned int audio_drift_packets);
  bool StartInboundStream(const InboundAudioStreamConfig& config);
  bool StopInboundStream(const std::string& source_address, unsigned int port);
  std::map<StreamKey, std::shared_ptr<InboundStream>> GetInboundStreams();
  orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key);
  bool TeardownAllInboundStreams();
  std::vector<AudioChannel*> ClaimAudioChannels(unsigned int session_id, unsigned char channel_count,
                                                unsigned int sample_rate, unsigned long audio_format,
                                                unsigned long packet_time_code, unsigned int custom_packet_time_us);

 private:
  // The port registry's calls, served here by one UDP receiver per local port.
  std::optional<Subscription> Subscribe(const RemoteAddressConfig& address, StreamKey key,
                                        std::shared_ptr<IReceiveStream> stream, const std::string& group,
                                        const std::string& interface, int multicast_ttl, const char* owner);
  void Unsubscribe(const Subscription& subscription);
  std::uint64_t SourceCount(int port);

  std::shared_ptr<AutomationManager> automation_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<AudioChannelManager> channel_pool_;
  std::map<StreamKey, std::uint32_t> sessions_;
  std::map<StreamKey, std::shared_ptr<InboundStream>> streams_;
  std::map<StreamKey, Subscription> subscriptions_;
  std::mutex lock_;
  int multicast_ttl_ = 8;
  std::string interface_address_;
  unsigned int audio_drift_packets_ = 0;
  bool enabled_ = false;

  struct PortReceiver {
    std::shared_ptr<IInboundTransport> transport;
    std::map<std::string, int> groups;  // joined groups (group text) with their use counts
    std::uint64_t streams = 0;
  };
  std::map<int, PortReceiver> receivers_;
};
