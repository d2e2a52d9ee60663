#pragma once

// The gRPC service audio_worker.OutboundAudioService: outbound AES67/RTP
// streams (add, remove, list with each destination's live status), the routes
// of source, inbound and tone channels into their channels (every change made
// here carries the system tag), the views of those routes and their holders,
// and two server streams: destination liveness (sampled every 250 ms) and
// every route change (through ActivatorNotifier). Items answer one
// AudioActionStatus each; every call ends OK. Callback API throughout.
// Included only by .cpp files; the RPC thread builds it through
// MakeOutboundStreamService (OutboundStreamServiceFactory.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/AudioChannelKey.h"
#include "audio/StreamActivator.h"
#include "outbound_stream.grpc.pb.h"

class AES67Worker;
class AudioChannelManager;
class OutboundStream;
class OutboundStreamManager;
class OutboundAudioStreamConfig;
class OutboundActivityTicker;

class OutboundStreamService final : public audio_worker::OutboundAudioService::CallbackService {
 public:
  using PanelKeys = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (panel id, key position)
  using PartyLines = std::vector<std::uint32_t>;
  // Releases what browser panels hold on a crosspoint; the number released.
  using PanelUnlatch = std::function<std::uint64_t(const AudioChannelKey& source, const AudioChannelKey& destination,
                                                   const PanelKeys& keys, const PartyLines& lines)>;
  struct Holders {
    PanelKeys panel_keys;
    PartyLines party_lines;
  };

  OutboundStreamService(std::shared_ptr<AudioChannelManager> channels, std::shared_ptr<OutboundStreamManager> outbound,
                        std::shared_ptr<AES67Worker> worker);
  ~OutboundStreamService() override;

  // --- Streams ---
  grpc::ServerUnaryReactor* AddOutboundAudioStreams(grpc::CallbackServerContext* context,
                                                    const audio_worker::AddOutboundAudioStreamsRequest* request,
                                                    audio_worker::AddOutboundAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveOutboundAudioStreams(
      grpc::CallbackServerContext* context, const audio_worker::RemoveOutboundAudioStreamsRequest* request,
      audio_worker::RemoveOutboundAudioStreamsResponse* response) override;
  grpc::ServerUnaryReactor* GetOutboundAudioStreams(grpc::CallbackServerContext* context,
                                                    const google::protobuf::Empty* request,
                                                    audio_worker::GetOutboundAudioStreamsResponse* response) override;

  // --- Routes ---
  grpc::ServerUnaryReactor* AddSourceChannelsToOutboundAudioStream(
      grpc::CallbackServerContext* context, const audio_worker::AddSourceChannelsToOutboundAudioStreamRequest* request,
      audio_worker::AddSourceChannelsToOutboundAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* RemoveSourceChannelsFromOutboundAudioStream(
      grpc::CallbackServerContext* context,
      const audio_worker::RemoveSourceChannelsFromOutboundAudioStreamRequest* request,
      audio_worker::RemoveSourceChannelsFromOutboundAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* AdjustLevelOfSourceChannelsToOutboundAudioStream(
      grpc::CallbackServerContext* context,
      const audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamRequest* request,
      audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* AddInboundChannelsToOutboundAudioStream(
      grpc::CallbackServerContext* context,
      const audio_worker::AddInboundChannelsToOutboundAudioStreamRequest* request,
      audio_worker::AddInboundChannelsToOutboundAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* RemoveInboundChannelsFromOutboundAudioStream(
      grpc::CallbackServerContext* context,
      const audio_worker::RemoveInboundChannelsFromOutboundAudioStreamRequest* request,
      audio_worker::RemoveInboundChannelsFromOutboundAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* AdjustLevelOfInboundChannelsToOutboundAudioStream(
      grpc::CallbackServerContext* context,
      const audio_worker::AddInboundChannelsToOutboundAudioStreamRequest* request,
      audio_worker::AddInboundChannelsToOutboundAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* AddGeneratedToneChannelsToOutboundAudioStream(
      grpc::CallbackServerContext* context,
      const audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamRequest* request,
      audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* RemoveGeneratedToneChannelsFromOutboundAudioStream(
      grpc::CallbackServerContext* context,
      const audio_worker::RemoveGeneratedToneChannelsFromOutboundAudioStreamRequest* request,
      audio_worker::RemoveGeneratedToneChannelsFromOutboundAudioStreamResponse* response) override;
  grpc::ServerUnaryReactor* GetOutboundStreamChannelAssociations(
      grpc::CallbackServerContext* context, const audio_worker::GetOutboundStreamChannelAssociationsRequest* request,
      audio_worker::GetOutboundStreamChannelAssociationsResponse* response) override;
  grpc::ServerUnaryReactor* GetOutboundStreamAudioActivators(
      grpc::CallbackServerContext* context, const audio_worker::GetOutboundStreamAudioActivatorsRequest* request,
      audio_worker::GetOutboundStreamAudioActivatorsResponse* response) override;

  // --- Server streams ---
  grpc::ServerWriteReactor<audio_worker::GetOutboundAudioStreamsActivityResponse>* GetOutboundAudioStreamsActivity(
      grpc::CallbackServerContext* context, const audio_worker::GetOutboundAudioStreamActivityRequest* request) override;
  grpc::ServerWriteReactor<audio_worker::StreamOutboundStreamAudioActivatorsResponse>*
  StreamOutboundStreamAudioActivators(grpc::CallbackServerContext* context,
                                      const audio_worker::GetOutboundStreamAudioActivatorsRequest* request) override;

  // Checks and starts one stream: INVALID for a failed check, PORT_IN_USE for
  // a destination's taken listening port, FAIL for an engine refusal.
  static audio_worker::AudioActionStatus SendOutboundAudioStreamsToAes67Worker(
      const audio_worker::OutboundAudioStream& stream, const std::shared_ptr<AES67Worker>& worker);
  // Why that start refuses the stream whatever runs (its format, its
  // destinations and their security settings), or empty.
  static std::string DefinitionProblem(const audio_worker::OutboundAudioStream& stream);
  // The start-up restore; FAIL when any record failed.
  static audio_worker::AudioActionStatus ApplyConfig(const std::vector<OutboundAudioStreamConfig>& records,
                                                     const std::shared_ptr<AES67Worker>& worker);
  // A running stream as its message (no live status). Always true.
  static bool ExtractAes67WorkerOutboundStream(const std::shared_ptr<OutboundStream>& stream,
                                               audio_worker::OutboundAudioStream* out);
  // The listing: streams that are neither infrastructure nor the send half of
  // a duplex stream (unless with_duplex_halves: the health monitor's view),
  // each destination with its live status.
  void BuildOutboundStreams(audio_worker::GetOutboundAudioStreamsResponse* response,
                            bool with_duplex_halves = false) const;

  // INVALID when the destination is another core's channel, or a stream
  // whose routes are the engine's own (a mesh send); none otherwise.
  std::optional<audio_worker::AudioActionStatus> DestinationRefusal(
      const char* caller, const audio_worker::AudioStreamChannelAssociation& association) const;
  audio_worker::AudioActionStatus AddSourceChannel(const audio_worker::AudioStreamChannelAssociation& association);
  audio_worker::AudioActionStatus RemoveSourceChannel(const audio_worker::AudioStreamChannelAssociation& association);
  audio_worker::AudioActionStatus AdjustSourceChannelLevel(
      const audio_worker::AudioStreamChannelAssociation& association);
  void SetPanelUnlatch(PanelUnlatch unlatch);
  // The panel keys and party lines among a route's tags, each once, in first-seen order.
  static Holders PanelActivatorsOf(const std::vector<Orvex::StreamActivator>& tags);
  // The panel and party-line holders of a route; *present tells whether the route exists.
  Holders CrosspointActivators(const AudioChannelKey& source, const AudioChannelKey& destination,
                               bool* present) const;
  // Every route of a stream, in channel and mixing order; with only_saved,
  // routes held only by panel keys, party lines and the NMOS channel map are left out
  // and the others carry the level of their saved holders (Orvex::SavedRouteLevel).
  static bool ExtractAes67WorkerOutboundChannelAssociations(
      const std::shared_ptr<OutboundStream>& stream,
      google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation>* out, bool only_saved);
  // The routes of a stream with their holders.
  static void ExtractOutboundStreamActivator(OutboundStream& stream, audio_worker::OutboundStreamActivator* out);
  // Listed by the route and activator views: not infrastructure, or a browser listen stream.
  static bool VisibleToRouteViews(const OutboundStream& stream);

 private:
  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<AES67Worker> worker_;
  mutable std::mutex unlatch_mutex_;
  PanelUnlatch unlatch_;
  // Samples the destinations' liveness for every open activity stream.
  std::shared_ptr<OutboundActivityTicker> activity_;
};
