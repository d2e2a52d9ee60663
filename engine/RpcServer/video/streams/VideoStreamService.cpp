/*
 * Turns the calls of the video stream API into calls on the process-wide VideoStreams registry and
 * the codec registry. An add or remove call first has its item count judged, then handles its
 * items one by one in request order, and a failing item doesn't stop those after it. The outcome
 * of each item is written into the response before the call is finished. RestoreVideoStreams uses
 * the same registry from the stored configuration, without any gRPC call.
 */
#include "RpcServer/video/streams/VideoStreamService.h"
#include "config/UnrestoredRemovals.h"

#include <string>

#include "RpcServer/reactors/ItemsRefusal.h"
#include "RpcServer/video/streams/VideoStreamServiceFactory.h"
#include "config/ConfigurationManager.h"
#include "logging/Log.h"
#include "video/core/CodecRegistry.h"
#include "video/streams/VideoStreams.h"

namespace {

// Finishes the call with OK. The default reactor belongs to the context, so nobody here frees it.
// The response must be complete before this runs, as gRPC may send it from Finish on.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// Adds to both lists even when the error is empty, because a client pairs them by index. With ids
// 7 and 9 of which only 7 runs, a removal gives SUCCESS, FAIL and "", "no video inbound stream 9".
void Answer(audio_worker::VideoStreamActionResponse* response, int status, const std::string& error) {
  response->add_status(static_cast<audio_worker::AudioActionStatus>(status));
  response->add_errors(error);
}

// Starts each stream of a request in order; a refusal is logged and answered.
template <typename Streams, typename Start>
void StartEach(const Streams& streams, Start start, const char* method,
               audio_worker::VideoStreamActionResponse* response) {
  // The streams are a template parameter because inbound and outbound requests carry different
  // message types. The error text is new for each item, so that one refusal's sentence can't show
  // up in the next answer.
  for (const auto& stream : streams) {
    std::string error;
    const int status = (orvex::video::VideoStreams::Instance().*start)(stream, error);
    if (status != audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      LOG(ERROR) << method << ": " << stream.session_id() << " refused: " << error;
    Answer(response, status, error);
  }
}

// Stops each id of a request in order; an id that does not run fails with the sentence.
void StopEach(const google::protobuf::RepeatedField<std::uint32_t>& ids,
              bool (orvex::video::VideoStreams::*stop)(std::uint32_t), UnrestoredRemovals::Kind kind,
              const char* unknown, audio_worker::VideoStreamActionResponse* response) {
  // Ids are not checked for duplicates: one listed twice is stopped twice and gets two answers,
  // which keeps the answers aligned with the request.
  for (const std::uint32_t id : ids) {
    // The stop runs first, as an argument, and its result goes to Removed together with the kind
    // and the id. What Removed returns decides the answer, not the result of the stop itself.
    if (UnrestoredRemovals::Instance().Removed(kind, id, (orvex::video::VideoStreams::Instance().*stop)(id)))
      Answer(response, audio_worker::AUDIO_ACTION_STATUS_SUCCESS, {});
    else
      Answer(response, audio_worker::AUDIO_ACTION_STATUS_FAIL, unknown + std::to_string(id));
  }
}

}  // namespace

// Appends to the list without clearing it, so the caller passes an empty one if it wants just
// these rows.
void VideoStreamService::FillCodecCapabilities(
    google::protobuf::RepeatedPtrField<audio_worker::VideoCodecCapability>* codecs) {
  for (const orvex::video::CodecCapability& row : orvex::video::CodecRegistry::Instance().Capabilities()) {
    audio_worker::VideoCodecCapability* entry = codecs->Add();
    const auto codec = static_cast<int>(row.codec);
    // The cast relies on the registry's codec numbers 1 to 7 being the same as those of the API
    // enum. A number outside, such as 0 or 8, is sent as VIDEO_CODEC_UNKNOWN with the rest of its
    // row intact. A codec numbered 8 needs this bound raised as well, or clients can't tell which
    // one it is.
    entry->set_codec(codec >= 1 && codec <= 7 ? static_cast<audio_worker::VideoCodec>(codec)
                                              : audio_worker::VIDEO_CODEC_UNKNOWN);
    entry->set_can_decode(row.can_decode);
    entry->set_can_encode(row.can_encode);
    entry->set_backend(row.backend);
    entry->set_unavailable_reason(row.unavailable_reason);
  }
}

grpc::ServerUnaryReactor* VideoStreamService::GetVideoCodecCapabilities(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/,
    audio_worker::GetVideoCodecCapabilitiesResponse* response) {
  FillCodecCapabilities(response->mutable_codecs());
  return Done(context);
}

grpc::ServerUnaryReactor* VideoStreamService::GetVideoStreams(grpc::CallbackServerContext* context,
                                                              const google::protobuf::Empty* /*request*/,
                                                              audio_worker::GetVideoStreamsResponse* response) {
  // The two lists come from two separate calls and nothing here holds the registry between them,
  // so they needn't show the same moment.
  auto& streams = orvex::video::VideoStreams::Instance();
  for (auto& stream : streams.Inbound(true)) *response->add_inbound_streams() = std::move(stream);
  for (auto& stream : streams.Outbound(true)) *response->add_outbound_streams() = std::move(stream);
  return Done(context);
}

grpc::ServerUnaryReactor* VideoStreamService::AddVideoInboundStreams(
    grpc::CallbackServerContext* context, const audio_worker::AddVideoInboundStreamsRequest* request,
    audio_worker::VideoStreamActionResponse* response) {
  // The count is judged before the first start, so a refused request starts nothing. A reactor
  // returned here answers the whole call, and Done must not run after it.
  if (auto* refused = RefuseTooManyItems(context, "AddVideoInboundStreams", "video streams", request->streams_size())) return refused;
  StartEach(request->streams(), &orvex::video::VideoStreams::StartInbound, "AddVideoInboundStreams", response);
  return Done(context);
}

grpc::ServerUnaryReactor* VideoStreamService::AddVideoOutboundStreams(
    grpc::CallbackServerContext* context, const audio_worker::AddVideoOutboundStreamsRequest* request,
    audio_worker::VideoStreamActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "AddVideoOutboundStreams", "video streams", request->streams_size())) return refused;
  StartEach(request->streams(), &orvex::video::VideoStreams::StartOutbound, "AddVideoOutboundStreams", response);
  return Done(context);
}

grpc::ServerUnaryReactor* VideoStreamService::RemoveVideoInboundStreams(
    grpc::CallbackServerContext* context, const audio_worker::RemoveVideoStreamsRequest* request,
    audio_worker::VideoStreamActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "RemoveVideoInboundStreams", "video streams", request->session_ids_size())) return refused;
  // The stop method, the kind and the sentence must all name the same direction. The sentence ends
  // in a space because the id is appended to it.
  StopEach(request->session_ids(), &orvex::video::VideoStreams::StopInbound, UnrestoredRemovals::Kind::kVideoInboundStream,
           "no video inbound stream ", response);
  return Done(context);
}

grpc::ServerUnaryReactor* VideoStreamService::RemoveVideoOutboundStreams(
    grpc::CallbackServerContext* context, const audio_worker::RemoveVideoStreamsRequest* request,
    audio_worker::VideoStreamActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "RemoveVideoOutboundStreams", "video streams", request->session_ids_size())) return refused;
  // Both directions share one request message, so only the method called tells which streams the
  // ids mean.
  StopEach(request->session_ids(), &orvex::video::VideoStreams::StopOutbound, UnrestoredRemovals::Kind::kVideoOutboundStream,
           "no video outbound stream ", response);
  return Done(context);
}

std::unique_ptr<grpc::Service> MakeVideoStreamService() { return std::make_unique<VideoStreamService>(); }

bool RestoreVideoStreams(const ConfigurationManager& configuration) {
  google::protobuf::RepeatedPtrField<audio_worker::VideoInboundStream> inbound;
  google::protobuf::RepeatedPtrField<audio_worker::VideoOutboundStream> outbound;
  for (auto& stream : configuration.GetVideoInboundStreams()) *inbound.Add() = std::move(stream);
  for (auto& stream : configuration.GetVideoOutboundStreams()) *outbound.Add() = std::move(stream);
  auto& streams = orvex::video::VideoStreams::Instance();
  // Everything is stopped before Reconcile, so a running stream is restarted even when its stored
  // settings are the same. With two empty stored lists this leaves no stream running.
  streams.StopAll();
  return streams.Reconcile(inbound, outbound);
}
