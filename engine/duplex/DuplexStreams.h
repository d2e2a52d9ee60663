#pragma once

// The running duplex streams of the process: each a receive half (an inbound
// stream) and a send half (an outbound stream to one destination) under one
// session id, started and stopped together and listed as one entity. The
// stream services and the full configuration leave the halves out of their
// own lists (IsMember).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "duplex_stream.pb.h"

class AES67Worker;
class AudioChannelManager;

class DuplexStreams {
 public:
  static constexpr std::uint32_t kMaxChannels = 2;

  static DuplexStreams& Instance();

  bool IsMember(std::uint32_t session_id) const;
  // Whether a duplex stream runs or is being started under this id: a
  // stream another path adds under it would be taken for one of its halves.
  bool Holds(std::uint32_t session_id) const;
  std::vector<audio_worker::DuplexStream> All() const;
  bool Find(std::uint32_t session_id, audio_worker::DuplexStream* out) const;
  // How each half starts: through the stream services' own checks and start,
  // which the caller hands in (they sit above this registry). Each answers an
  // AudioActionStatus.
  struct Halves {
    std::function<int(const audio_worker::InboundAudioStream&, const std::shared_ptr<AudioChannelManager>&,
                      const std::shared_ptr<AES67Worker>&)>
        receive;
    std::function<int(const audio_worker::OutboundAudioStream&, const std::shared_ptr<AES67Worker>&)> send;
  };

  // Why Start refuses the stream whatever runs (its session id, channel
  // count, sides and destination), or empty.
  static std::string DefinitionProblem(const audio_worker::DuplexStream& stream);
  // The halves as Start hands them to the stream services: the duplex
  // stream's session id, channel count and provisioning time, and its name
  // where the half has none.
  static audio_worker::InboundAudioStream ReceiveHalf(const audio_worker::DuplexStream& stream);
  // The duplex stream as it runs, is listed, stored and compared: its
  // receive side is no inbound stream of its own and is never shared with
  // the mesh, so an intramesh_global a client set there is dropped, not
  // shown as if it held (and a configuration that still carries it runs on).
  // Nor is a live status a client wrote into its endpoints kept, nor the
  // listing-only fields of its sides (the receive side's channels, the send
  // side's concealment figures, either side's activators): the list would
  // show it connected, concealing or owned by an event while nothing of it
  // held, and a configuration saved without them would restart the stream
  // on its apply.
  static audio_worker::DuplexStream AsRun(const audio_worker::DuplexStream& stream);
  static audio_worker::OutboundAudioStream SendHalf(const audio_worker::DuplexStream& stream);
  // An AudioActionStatus.
  int Start(const audio_worker::DuplexStream& stream, const std::shared_ptr<AudioChannelManager>& channels,
            const std::shared_ptr<AES67Worker>& worker, const Halves& halves);
  bool Stop(std::uint32_t session_id, const std::shared_ptr<AES67Worker>& worker);
  // Drops every entry; the halves keep running.
  void Forget();
  // A half moved by another path while its duplex stream runs (an IS-05
  // activation receives on a new endpoint or sends to a new destination):
  // the duplex stream as listed and stored follows it, so that a restart
  // brings it back where it was moved. False for an id of no duplex stream.
  bool FollowReceiveEndpoint(std::uint32_t session_id, const std::string& ip_address, int port,
                             const std::string& multicast_sender_ip);
  bool FollowSendDestination(std::uint32_t session_id, const std::string& ip_address, int port);
  bool Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::DuplexStream>& wanted,
                 const std::shared_ptr<AudioChannelManager>& channels, const std::shared_ptr<AES67Worker>& worker,
                 const Halves& halves);

 private:
  DuplexStreams() = default;

  mutable std::mutex lock_;
  std::map<std::uint32_t, audio_worker::DuplexStream> streams_;
  // Ids being started: a second start of the same new id is refused meanwhile.
  std::set<std::uint32_t> starting_;
};
