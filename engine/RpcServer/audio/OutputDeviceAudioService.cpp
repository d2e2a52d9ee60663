/*
 * Runs the RPCs that start, stop and list output device streams and that route audio channels into
 * them. The unary handlers work directly on the shared AES67Worker, fill the response and then
 * finish the call; additions, removals and level changes answer one status per item, so a failed
 * item leaves the call OK and the later items are still tried. The exception is a route request
 * holding another core's channel, which is refused as a whole before any route is touched.
 * Hardware listing opens a backend of its own instead of asking the running streams. The activator
 * stream is pushed by a writer that stays registered with ActivatorNotifier until its call closes.
 * The free functions at the end give restore and extraction code the same logic without the
 * service class.
 */
#include "RpcServer/audio/OutputDeviceAudioService.h"
#include "config/UnrestoredRemovals.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "AES67Worker.h"
#include "outbound/ActivatorNotifier.h"
#include "audio/AudioChannel.h"
#include "common/EntityKey.h"
#include "mesh/MeshChannels.h"
#include "devices/OutputDeviceAudioStream.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/audio/ChannelActivatorsProto.h"
#include "RpcServer/audio/ConcealmentProto.h"
#include "RpcServer/audio/OutputDeviceAudioServiceFactory.h"
#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "RpcServer/audio/RemoteChannelRefusal.h"
#include "RpcServer/audio/RouteNotesOf.h"
#include "RpcServer/audio/RunningRouteSources.h"
#include "config/delta/RequestCheck.h"
#include "audio_devices/RtAudioBackend.h"
#include "config/Gain.h"
#include "config/OutputAudioDeviceConfig.h"
#include "config/RemoteChannelToOutputDeviceConfig.h"
#include "error_handling/RtAudioErrorLog.h"
#include "logging/Log.h"
#include "RpcServer/audio/AudioDeviceProto.h"

namespace {

constexpr auto kOutputDeviceSuccess = audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS;
constexpr auto kOutputDeviceFail = audio_worker::OUTPUT_DEVICE_ACTION_STATUS_FAIL;
// The protocol sets no bound on the activator stream; a client that stops
// reading is ended as the outbound activator stream's is.
constexpr std::size_t kDeviceActivatorQueueLimit = 1000;

// Covers only the engine's yes or no. INVALID is set separately by the handlers that check an item
// before the engine sees it.
audio_worker::OutputDeviceActionStatus StatusOf(bool ok) { return ok ? kOutputDeviceSuccess : kOutputDeviceFail; }

// Ends a unary call through the context's own reactor, which gRPC owns, so nothing is freed here.
// The response must be complete before this runs, because gRPC may serialize it as soon as Finish
// is called.
grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* context, grpc::Status status = grpc::Status::OK) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// Builds the engine's key from the session and the API entity type, converted to the engine's
// numbering first. The key does not hold the channel index, so callers pass that beside it.
EntityKey SourceKeyOf(const audio_worker::AudioChannel& channel) {
  return MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type()));
}

// Steady time has no fixed relation to the calendar: it is fit for ages and intervals against
// other steady stamps, not for a wall-clock time to show a client.
std::int64_t DeviceSteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adapts the RtAudio log callback to the backend's callback type. The log is moved into the
// returned function, which therefore stays usable after the caller's own copy is gone.
orvex::audio_devices::BackendErrorCallback ToDeviceErrorLog(orvex::RtAudioErrorCallback log) {
  return [log = std::move(log)](orvex::audio_devices::BackendResult result, const std::string& text) {
    // The backend may report through this callback without a failure; such reports are dropped, so
    // the log holds only errors.
    if (result == orvex::audio_devices::BackendResult::kNoError) return;
    // The failures' kinds are numbered as the log's types.
    log(static_cast<orvex::RtAudioErrorType>(static_cast<int>(result)), text);
  };
}

// Shared by the all-devices and the single-device route queries, so both describe a device in the
// same form: its identity and format first, then its routes.
void FillRoutes(const std::shared_ptr<OutputDeviceAudioStream>& stream, audio_worker::OutputDeviceAudioStreams* out) {
  out->set_device_id(static_cast<std::int32_t>(stream->device_id()));
  out->set_out_channels(static_cast<std::int32_t>(stream->channel_count()));
  out->set_sample_rate(static_cast<std::int32_t>(stream->sample_rate()));
  out->set_stream_name(stream->stream_name());
  OutputDeviceAudioService::ExtractAes67WorkerRemoteChannelsToOutputDevice(stream, out->mutable_channel_associations());
}

// One open StreamOutputDeviceAudioActivators call: the activator report of
// every device stream at the start (CREATE), then of a stream again after each
// change of its routes (UPDATE), as the ActivatorNotifier reports them; a
// device stream started later is reported as created, one removed as
// destroyed (only its device_id), so that no client goes on showing the
// routes of a device that is gone.
class DeviceActivatorWriter final
    : public QueuedWriteReactor<audio_worker::StreamOutputDeviceAudioActivatorsResponse> {
 public:
  explicit DeviceActivatorWriter(const std::shared_ptr<AES67Worker>& worker)
      : QueuedWriteReactor(kDeviceActivatorQueueLimit) {
    // A route changed while the reports of the present are read waits behind
    // them: an update sent ahead of its device's creation entry would leave
    // the client holding that older entry as the device's routes.
    BeginOpening();
    // Listening starts before the present streams are read. In the other order, a change falling
    // between the read and the registration would reach nobody, and the client would keep outdated
    // routes until the next change.
    ActivatorNotifier::Instance().add_output_device_listener(
        Id(), [this](OutputDeviceAudioStream& stream, ActivatorNotifier::DeviceChange change) {
          Send(Message(ChangeOf(change), stream));
        });
    // Without a worker there are no opening reports, but the listener stays registered and the
    // opening phase below is still ended.
    if (worker) {
      for (const auto& [id, stream] : worker->GetOutputDeviceAudioStreams())
        SendOpening(Message(audio_worker::TYPEOFCHANGE_CREATE, *stream));
    }
    // Must be reached on every path, with or without a worker, since it closes the phase that
    // BeginOpening started and in which updates are held back.
    EndOpening();
  }

  // The listener captures a bare `this`, so it has to be taken off the notifier before the writer
  // goes away. The flag makes a repeated call harmless: the second one finds closed_ set and
  // returns without removing anything.
  void OnClosing() override {
    std::lock_guard hold(closing_mutex_);
    if (closed_) return;
    closed_ = true;
    ActivatorNotifier::Instance().remove_output_device_listener(Id());
  }

 private:
  // Derived from the writer's address, so registration and removal compute the same value and no
  // id has to be stored or handed out.
  long Id() const { return static_cast<long>(reinterpret_cast<std::intptr_t>(this)); }

  // Turns the notifier's kinds into the protocol's. Route changes leave the switch and get UPDATE,
  // as would a kind without a case of its own.
  static audio_worker::TypeOfChange ChangeOf(ActivatorNotifier::DeviceChange change) {
    switch (change) {
      case ActivatorNotifier::DeviceChange::kStarted: return audio_worker::TYPEOFCHANGE_CREATE;
      case ActivatorNotifier::DeviceChange::kRemoved: return audio_worker::TYPEOFCHANGE_DESTROY;
      case ActivatorNotifier::DeviceChange::kRoutes: break;
    }
    return audio_worker::TYPEOFCHANGE_UPDATE;
  }

  // Reads the stream at the time of the call, so an UPDATE carries the device's current report and
  // not a difference the client would have to merge.
  static audio_worker::StreamOutputDeviceAudioActivatorsResponse Message(audio_worker::TypeOfChange change,
                                                                        OutputDeviceAudioStream& stream) {
    audio_worker::StreamOutputDeviceAudioActivatorsResponse message;
    message.set_change_type(change);
    // A removed stream is asked for its device id alone; its routes and their holders are not read
    // any more.
    if (change == audio_worker::TYPEOFCHANGE_DESTROY) {
      message.mutable_activator()->set_device_id(static_cast<std::int32_t>(stream.device_id()));
    } else {
      OutputDeviceAudioService::ExtractOutputDeviceAudioActivator(stream, message.mutable_activator());
    }
    return message;
  }

  // Guards closed_, so that two closings at once cannot both go on to remove the listener.
  std::mutex closing_mutex_;
  bool closed_ = false;
};

}  // namespace

// An empty `backends` is allowed: get_rtaudio then creates the RtAudio backend itself.
// `audio_provider` is only the fallback for device queries, used when the worker names no
// provider.
OutputDeviceAudioService::OutputDeviceAudioService(std::shared_ptr<AES67Worker> worker,
                                                   const std::string& audio_provider,
                                                   orvex::audio_devices::AudioBackendFactory backends)
    : worker_(std::move(worker)), audio_provider_(audio_provider), backends_(std::move(backends)) {}

// ------------------------------------------------------------------ streams

grpc::ServerUnaryReactor* OutputDeviceAudioService::AddOutputDeviceAudioStreams(
    grpc::CallbackServerContext* context, const audio_worker::AddOutputDeviceAudioStreamsRequest* request,
    audio_worker::AddOutputDeviceAudioStreamsResponse* response) {
  LOG(INFO) << "OutputDeviceAudioService::AddOutputDeviceAudioStreams";
  response->set_user_data(request->user_data());
  // Each device adds exactly one status on whichever path it takes, so statuses line up with the
  // request by position. For three devices of which the second fails a check, the answer is
  // SUCCESS, INVALID, SUCCESS if the engine starts the other two.
  for (const audio_worker::OutputDeviceAudio& device : request->output_devices()) {
    const std::string item = "device stream " + std::to_string(device.device_id());
    // The raw message is checked before a record is built from it, so the record's constructor
    // only sees messages that passed.
    if (!RequestCheck::Passes(device, "AddOutputDeviceAudioStreams", item)) {
      response->add_status(audio_worker::OUTPUT_DEVICE_ACTION_STATUS_INVALID);
      continue;
    }
    const OutputAudioDeviceConfig record(device);
    // A definition the record refuses is the caller's to mend, whichever way it
    // comes: INVALID with its reason, as a configuration applied answers it.
    if (const std::string problem = record.validation_error(); !problem.empty()) {
      LOG(ERROR) << "AddOutputDeviceAudioStreams: refusing " << item << ", " << problem;
      response->add_status(audio_worker::OUTPUT_DEVICE_ACTION_STATUS_INVALID);
      continue;
    }
    // From here the definition counts as valid, and a refusal is the engine's: it answers FAIL,
    // which tells the client that the request itself was not rejected as malformed.
    const bool started = worker_->StartOutputDeviceAudioStream(record);
    if (!started) LOG(ERROR) << "AddOutputDeviceAudioStreams: could not start " << item;
    response->add_status(StatusOf(started));
  }
  return Finish(context);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::RemoveOutputDeviceAudioStreams(
    grpc::CallbackServerContext* context, const audio_worker::RemoveOutputDeviceAudioStreamsRequest* request,
    audio_worker::RemoveOutputDeviceAudioStreamsResponse* response) {
  LOG(INFO) << "OutputDeviceAudioService::RemoveOutputDeviceAudioStreams";
  response->set_user_data(request->user_data());
  // The stop runs first, as its result is an argument of Removed. What Removed returns, not the
  // bare result of the stop, decides the status, and it is told of failed stops as well as
  // successful ones.
  for (const audio_worker::RemoveOutputDeviceAudio& device : request->devices())
    response->add_status(StatusOf(UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kOutputDevice, device.device_id(),
                                                                    worker_->StopOutputDeviceAudioStream(device.device_id()))));
  return Finish(context);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::GetOutputDeviceAudioStreams(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/,
    audio_worker::GetOutputDeviceAudioStreamsResponse* response) {
  LOG(INFO) << "OutputDeviceAudioService::GetOutputDeviceAudioStreams";
  for (const auto& [id, stream] : worker_->GetOutputDeviceAudioStreams())
    ExtractAes67WorkerOutputDeviceAudio(stream, response->add_output_device_audio());
  return Finish(context);
}

// Mixes two kinds of data: the stream's definition (id, format, names, provisioning time) and its
// live device status with the concealment figures. The result is always true, so callers may
// ignore it.
bool OutputDeviceAudioService::ExtractAes67WorkerOutputDeviceAudio(std::shared_ptr<OutputDeviceAudioStream> stream,
                                                                   audio_worker::OutputDeviceAudio* out) {
  out->set_device_id(static_cast<std::int32_t>(stream->device_id()));
  out->set_out_channels(static_cast<std::int32_t>(stream->channel_count()));
  out->set_sample_rate(static_cast<std::int32_t>(stream->sample_rate()));
  out->set_stream_name(stream->stream_name());
  out->set_provisioned_at(stream->provisioned_at());
  out->set_device_uid(stream->device_uid());
  out->set_device_name(stream->device_name());
  // Taken once, so that the state, the resolved name and id, and the reason all come from the same
  // snapshot rather than from separate reads between which the device could change.
  const orvex::audio_devices::DeviceStatusSnapshot status = stream->get_device_status();
  const int state = static_cast<int>(status.state);
  // Only 1 to 3 are carried over by number, so the engine's and the protocol's values must stay
  // aligned in that range. A state of 2 is sent as 2, while 0 or 4 becomes UNKNOWN instead of an
  // undefined enum value. A new engine state needs this range widened.
  out->set_device_status(state >= 1 && state <= 3 ? static_cast<audio_worker::DeviceStatus>(state)
                                                  : audio_worker::DEVICE_STATUS_UNKNOWN);
  out->set_resolved_device_name(status.resolvedName);
  out->set_resolved_device_uid(status.resolvedUniqueId);
  out->set_status_detail(status.reason);
  orvex::ExtractConcealment(*stream, out);
  return true;
}

// Creates a new backend for one query and hands its ownership to the caller. The factory given at
// construction goes before RtAudio. A failed creation is logged and gives null, which callers must
// test; on success the error log is attached before the backend is returned, so errors reported
// during the query are logged too.
orvex::audio_devices::AudioBackendPtr OutputDeviceAudioService::get_rtaudio(const std::string& provider) const {
  auto created = backends_ ? backends_(provider) : orvex::audio_devices::CreateRtAudio(provider);
  const orvex::RtAudioErrorCallback log = orvex::make_rtaudio_error_log("output device query");
  if (!created) {
    log(orvex::RtAudioErrorType::kUnknownError, created.error());
    return nullptr;
  }
  (*created)->setErrorCallback(ToDeviceErrorLog(log));
  return std::move(*created);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::GetOutputAudioDevices(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/,
    audio_worker::GetOutputAudioDevicesResponse* response) {
  LOG(INFO) << "OutputDeviceAudioService::GetOutputAudioDevices";
  // The worker's provider comes first, so the listing uses the same audio system as the engine;
  // the configured name steps in when there is no worker or its answer is empty.
  std::string provider = worker_ ? worker_->GetAudioProvider() : std::string();
  if (provider.empty()) provider = audio_provider_;
  const orvex::audio_devices::AudioBackendPtr backend = get_rtaudio(provider);
  // A backend that could not be created gives an empty device list with an OK call. The reason is
  // in the log only.
  if (!backend) return Finish(context);
  for (const std::uint32_t id : backend->getDeviceIds()) {
    const orvex::audio_devices::AudioDeviceInfo info = backend->getDeviceInfo(id);
    // An info whose id differs from the one asked for does not describe that device, so it is left
    // out. So is a device without outputs: a microphone with 0 output channels fails the `< 1`
    // test.
    if (info.id != id || info.outputChannels < 1) continue;
    orvex::FillAudioDeviceMessage(info, response->add_devices());
  }
  return Finish(context);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::AdjustOutputMasterVolume(
    grpc::CallbackServerContext* context, const audio_worker::AdjustOutputMasterVolumeRequest* /*request*/,
    audio_worker::AdjustOutputMasterVolumeResponse* /*response*/) {
  LOG(INFO) << "OutputDeviceAudioService::AdjustOutputMasterVolume";
  return Finish(context);
}

// Start-up counterpart of the add request. The results of the starts are not collected, so one
// device that fails to start does not keep the later ones from being tried.
void OutputDeviceAudioService::ApplyConfig(std::shared_ptr<AES67Worker> worker,
                                           const std::vector<OutputAudioDeviceConfig>& configs) {
  if (!worker) return;
  for (const OutputAudioDeviceConfig& config : configs) worker->StartOutputDeviceAudioStream(config);
}

// ------------------------------------------------------------------- routes

grpc::ServerUnaryReactor* OutputDeviceAudioService::AddRemoteChannelsToOutputDeviceAudioStreams(
    grpc::CallbackServerContext* context,
    const audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsRequest* request,
    audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsResponse* response) {
  // Tested before the loop, so a refused request changes nothing. The client then gets the call's
  // status in place of per-route statuses, and must not expect one entry per route.
  if (MeshChannels::Instance().ContainsRemote(*request)) return Finish(context, RemoteChannelRefusal("AddRemoteChannelsToOutputDeviceAudioStreams", *request));
  LOG(INFO) << "OutputDeviceAudioService::AddRemoteChannelsToOutputDeviceAudioStreams";
  response->set_user_data(request->user_data());
  // Never read; it is its lifetime that matters. Held by name, it lasts until the handler returns
  // and so spans every route of the request, whereas an unnamed temporary would be gone before the
  // loop.
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  for (const audio_worker::RemoteChannelToOutputDeviceAudio& route : request->channel_associations()) {
    const std::string item = "the route to device " + std::to_string(route.device_id()) + " channel " +
                             std::to_string(route.output_device_channels_index());
    if (!RequestCheck::Passes(route, "AddRemoteChannelsToOutputDeviceAudioStreams", item)) {
      response->add_status(audio_worker::OUTPUT_DEVICE_ACTION_STATUS_INVALID);
      continue;
    }
    // The source is checked again for each route, against what runs at that moment and not at the
    // start of the request. A source with a problem answers INVALID, and the worker is not asked.
    if (const std::string problem = RunningRouteSources(worker_).Problem(route.audio_channel()); !problem.empty()) {
      LOG(ERROR) << "AddRemoteChannelsToOutputDeviceAudioStreams: refusing " << item << ", " << problem;
      response->add_status(audio_worker::OUTPUT_DEVICE_ACTION_STATUS_INVALID);
      continue;
    }
    // The route is identified by four values: source key, source channel index, device id and
    // output channel index. The gain is limited as whole decibels before it becomes a float, so an
    // out-of-range request is added at the limit and not refused.
    const bool added = worker_->AddRemoteChannelToOutputDeviceAudioStream(
        SourceKeyOf(route.audio_channel()), static_cast<unsigned>(route.audio_channel().channel_index()),
        route.device_id(), route.output_device_channels_index(),
        static_cast<float>(orvex::gain::clampDb<int>(route.gain(), "gain")));
    if (!added) LOG(ERROR) << "AddRemoteChannelsToOutputDeviceAudioStreams: could not add " << item;
    response->add_status(StatusOf(added));
  }
  return Finish(context);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::RemoveRemoteChannelFromOutputDeviceAudioStreams(
    grpc::CallbackServerContext* context,
    const audio_worker::RemoveRemoteChannelFromOutputDeviceAudioStreamsRequest* request,
    audio_worker::RemoveRemoteChannelFromOutputDeviceAudioStreamsResponse* response) {
  // As with additions, the whole request is refused before the first removal, so it is never left
  // half done for this reason.
  if (MeshChannels::Instance().ContainsRemote(*request)) return Finish(context, RemoteChannelRefusal("RemoveRemoteChannelFromOutputDeviceAudioStreams", *request));
  LOG(INFO) << "OutputDeviceAudioService::RemoveRemoteChannelFromOutputDeviceAudioStreams";
  response->set_user_data(request->user_data());
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  for (const audio_worker::RemoveRemoteChannelFromOutputDeviceAudio& route : request->channel_associations()) {
    // The source channel index is taken from the message's own remote_channels_index field, while
    // the add and level requests take it from inside audio_channel. A client has to fill that
    // field to name the right route.
    response->add_status(StatusOf(worker_->RemoveRemoteChannelFromOutputDeviceAudioStream(
        SourceKeyOf(route.audio_channel()), static_cast<unsigned>(route.remote_channels_index()), route.device_id(),
        route.output_device_channels_index())));
  }
  return Finish(context);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::AdjustLevelOfRemoteChannelToOutputDeviceAudioStreams(
    grpc::CallbackServerContext* context,
    const audio_worker::AdjustLevelOfRemoteChannelToOutputDeviceAudioStreamsRequest* request,
    audio_worker::AdjustLevelOfRemoteChannelToOutputDeviceAudioStreamsResponse* response) {
  if (MeshChannels::Instance().ContainsRemote(*request)) return Finish(context, RemoteChannelRefusal("AdjustLevelOfRemoteChannelToOutputDeviceAudioStreams", *request));
  LOG(INFO) << "OutputDeviceAudioService::AdjustLevelOfRemoteChannelToOutputDeviceAudioStreams";
  response->set_user_data(request->user_data());
  const DeferredRouteNotes notes = RouteNotesOf(worker_);
  // Routes are named by the same four values as when added, and the gain passes the same limit, so
  // an adjusted route cannot get a level that an added one could not. The answers are SUCCESS or
  // FAIL only.
  for (const audio_worker::RemoteChannelToOutputDeviceAudio& route : request->level_adjust()) {
    response->add_status(StatusOf(worker_->AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(
        SourceKeyOf(route.audio_channel()), static_cast<unsigned>(route.audio_channel().channel_index()),
        route.device_id(), route.output_device_channels_index(),
        static_cast<float>(orvex::gain::clampDb<int>(route.gain(), "gain")))));
  }
  return Finish(context);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::GetRemoteChannelsToOutputDeviceAudioStreams(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/,
    audio_worker::GetRemoteChannelsToOutputDeviceAudioStreamsResponse* response) {
  LOG(INFO) << "OutputDeviceAudioService::GetRemoteChannelsToOutputDeviceAudioStreams";
  for (const auto& [id, stream] : worker_->GetOutputDeviceAudioStreams()) FillRoutes(stream, response->add_device_streams());
  return Finish(context);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::GetRemoteChannelsToOutputDeviceAudioStream(
    grpc::CallbackServerContext* context, const google::protobuf::Int32Value* request,
    audio_worker::GetRemoteChannelsToOutputDeviceAudioStreamResponse* response) {
  LOG(INFO) << "OutputDeviceAudioService::GetRemoteChannelsToOutputDeviceAudioStream";
  // Kept in a local variable so that find and end refer to the same map and the iterator stays
  // valid while the routes are filled in.
  const auto streams = worker_->GetOutputDeviceAudioStreams();
  const auto it = streams.find(request->value());
  // An id with no running stream leaves device_stream unset and the call still ends OK; clients
  // tell the two cases apart by the field's presence.
  if (it != streams.end()) FillRoutes(it->second, response->mutable_device_stream());
  return Finish(context);
}

// Writes one message per source mixed into each output channel, in channel and then mixing order.
// With only_saved it gives the routes worth storing: those held only by their parties are left
// out, and the others may get a different level from the one now applied. Entries are appended, so
// a list that is not empty keeps what it had. Always returns true.
bool OutputDeviceAudioService::ExtractAes67WorkerRemoteChannelsToOutputDevice(
    std::shared_ptr<OutputDeviceAudioStream> stream,
    google::protobuf::RepeatedPtrField<audio_worker::RemoteChannelToOutputDeviceAudio>* out, bool only_saved) {
  // Indexed by output channel. Mixes and tags come from two separate calls, so they need not match
  // in length; hence the bounds test before tags[c] is used.
  const std::vector<Orvex::AudioData::MixList> mixes = stream->get_audio_channels();
  const std::vector<Orvex::AudioData::Tags> tags = only_saved ? stream->get_audio_activators()
                                                              : std::vector<Orvex::AudioData::Tags>{};
  for (std::size_t c = 0; c < mixes.size(); ++c) {
    // An entry of level -6 from a source's channel 2, found in mixes[3], becomes a route with
    // channel_index 2, output_device_channels_index 3 and gain -6.
    for (const auto& [applied, source] : mixes[c]) {
      if (source == nullptr) continue;
      float level = applied;
      if (only_saved && c < tags.size()) {
        // Tags are looked up by source key and channel index together, because two channels of one
        // session are separate routes with separate holders. A route without an entry is kept at
        // its applied level.
        const auto it = tags[c].find(AudioChannelKey{source->key(), source->channel_index()});
        if (it != tags[c].end() && Orvex::HeldOnlyByItsParties(it->second)) continue;
        // Saved at the level its saved holders asked for (as the outbound
        // streams' routes are), not at a louder party line's.
        if (it != tags[c].end() && !it->second.empty()) level = Orvex::SavedRouteLevel(it->second);
      }
      auto* route = out->Add();
      auto* channel = route->mutable_audio_channel();
      // The reverse of SourceKeyOf: the engine key is split into session and type, and the type is
      // turned back into the API's numbering, so the result can be sent again in an add request.
      channel->set_entity_type(static_cast<audio_worker::EntityType>(ApiEntityTypeOf(EntityKeyType(source->key()))));
      channel->set_session_id(EntityKeySession(source->key()));
      channel->set_channel_index(source->channel_index());
      route->set_device_id(static_cast<std::int32_t>(stream->device_id()));
      route->set_output_device_channels_index(static_cast<std::int32_t>(c));
      // The protocol carries whole decibels, and the cast cuts toward zero: an applied -6.5 is
      // reported as -6.
      route->set_gain(static_cast<std::int32_t>(level));
    }
  }
  return true;
}

// Used for the query and for the stream's messages alike, so both give the same form of report.
// The time is read once per call, so all the channels of one device are measured against the same
// instant.
void OutputDeviceAudioService::ExtractOutputDeviceAudioActivator(OutputDeviceAudioStream& stream,
                                                                 audio_worker::OutputDeviceAudioActivator* out) {
  out->set_device_id(static_cast<std::int32_t>(stream.device_id()));
  orvex::ExtractChannelActivators(stream, DeviceSteadyNowNs(), out);
}

grpc::ServerUnaryReactor* OutputDeviceAudioService::GetOutputDeviceAudioActivators(
    grpc::CallbackServerContext* context, const audio_worker::GetOutputDeviceAudioActivatorsRequest* request,
    audio_worker::GetOutputDeviceAudioActivatorsResponse* response) {
  LOG(INFO) << "OutputDeviceAudioService::GetOutputDeviceAudioActivators";
  response->set_user_data(request->user_data());
  // Each device is read in turn, not under one common lock taken here, so a route changed during
  // the loop may show in one device's report and not in another's.
  for (const auto& [id, stream] : worker_->GetOutputDeviceAudioStreams())
    ExtractOutputDeviceAudioActivator(*stream, response->add_activators());
  return Finish(context);
}

grpc::ServerWriteReactor<audio_worker::StreamOutputDeviceAudioActivatorsResponse>*
OutputDeviceAudioService::StreamOutputDeviceAudioActivators(
    grpc::CallbackServerContext* /*context*/, const audio_worker::GetOutputDeviceAudioActivatorsRequest* /*request*/) {
  // The constructor already registers the listener and queues the opening reports, before gRPC has
  // received the reactor; the callback API accepts writes begun that early. The object is not
  // deleted here because it has to outlive this call.
  auto* writer = new DeviceActivatorWriter(worker_);
  LOG(INFO) << "OutputDeviceAudioService::StreamOutputDeviceAudioActivators";
  return writer;
}

// Start-up counterpart of the route request. The stored entity type goes into the key unconverted,
// so a record must hold the engine's numbering and not the API's. Results are not collected, and a
// route that fails does not stop the rest.
void OutputDeviceAudioService::ApplyRemoteChannelToOutputDeviceConfig(
    std::shared_ptr<AES67Worker> worker, const std::vector<RemoteChannelToOutputDeviceConfig>& routes) {
  if (!worker) return;
  // Declared after the null test, as it is built from the worker, and kept until all stored routes
  // have been tried.
  const DeferredRouteNotes notes = RouteNotesOf(worker);
  for (const RemoteChannelToOutputDeviceConfig& r : routes) {
    worker->AddRemoteChannelToOutputDeviceAudioStream(MakeEntityKey(r.session_id, r.entity_type),
                                                      static_cast<unsigned>(r.channels_index), r.device_id,
                                                      r.output_device_channels_index, static_cast<float>(r.gain));
  }
}

// Returns the plain gRPC base type, so the caller needs no generated header. No backend factory is
// passed on, which leaves the constructor's default in force.
std::unique_ptr<grpc::Service> MakeOutputDeviceAudioService(std::shared_ptr<AES67Worker> worker,
                                                            const std::string& audio_provider) {
  return std::make_unique<OutputDeviceAudioService>(std::move(worker), audio_provider);
}

void ApplyOutputDeviceAudioConfig(const std::shared_ptr<AES67Worker>& worker,
                                  const std::vector<OutputAudioDeviceConfig>& records) {
  OutputDeviceAudioService::ApplyConfig(worker, records);
}

void ApplyRemoteChannelToOutputDeviceConfig(const std::shared_ptr<AES67Worker>& worker,
                                            const std::vector<RemoteChannelToOutputDeviceConfig>& routes) {
  OutputDeviceAudioService::ApplyRemoteChannelToOutputDeviceConfig(worker, routes);
}

// The extraction's result is dropped, since it is always true.
void ExtractOutputDeviceAudio(const std::shared_ptr<OutputDeviceAudioStream>& stream, audio_worker::OutputDeviceAudio* out) {
  OutputDeviceAudioService::ExtractAes67WorkerOutputDeviceAudio(stream, out);
}

// Passes true for only_saved, so callers of this function get the routes fit for storing, at their
// saved levels, and not everything that is being mixed at the moment.
void ExtractRemoteChannelsToOutputDevice(
    const std::shared_ptr<OutputDeviceAudioStream>& stream,
    google::protobuf::RepeatedPtrField<audio_worker::RemoteChannelToOutputDeviceAudio>* out) {
  OutputDeviceAudioService::ExtractAes67WorkerRemoteChannelsToOutputDevice(stream, out, true);
}
