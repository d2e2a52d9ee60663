#pragma once

// audio_worker.VideoStreamService: video RTP streams added, removed and
// listed through the process's video stream registry, and the codecs this
// engine can decode and encode. It keeps no state. Every call ends OK; each
// request item gets a status and an error text (empty on success), in order.

#include <google/protobuf/repeated_ptr_field.h>

#include "video_stream.grpc.pb.h"

class VideoStreamService final : public audio_worker::VideoStreamService::CallbackService {
 public:
  // One row per codec of the codec registry, in its order; also used by the
  // server information.
  static void FillCodecCapabilities(
      google::protobuf::RepeatedPtrField<audio_worker::VideoCodecCapability>* codecs);

  grpc::ServerUnaryReactor* GetVideoCodecCapabilities(grpc::CallbackServerContext* context,
                                                      const google::protobuf::Empty* request,
                                                      audio_worker::GetVideoCodecCapabilitiesResponse* response) override;
  grpc::ServerUnaryReactor* GetVideoStreams(grpc::CallbackServerContext* context,
                                            const google::protobuf::Empty* request,
                                            audio_worker::GetVideoStreamsResponse* response) override;
  grpc::ServerUnaryReactor* RemoveVideoOutboundStreams(grpc::CallbackServerContext* context,
                                                       const audio_worker::RemoveVideoStreamsRequest* request,
                                                       audio_worker::VideoStreamActionResponse* response) override;
  grpc::ServerUnaryReactor* AddVideoOutboundStreams(grpc::CallbackServerContext* context,
                                                    const audio_worker::AddVideoOutboundStreamsRequest* request,
                                                    audio_worker::VideoStreamActionResponse* response) override;
  grpc::ServerUnaryReactor* RemoveVideoInboundStreams(grpc::CallbackServerContext* context,
                                                      const audio_worker::RemoveVideoStreamsRequest* request,
                                                      audio_worker::VideoStreamActionResponse* response) override;
  grpc::ServerUnaryReactor* AddVideoInboundStreams(grpc::CallbackServerContext* context,
                                                   const audio_worker::AddVideoInboundStreamsRequest* request,
                                                   audio_worker::VideoStreamActionResponse* response) override;
};
