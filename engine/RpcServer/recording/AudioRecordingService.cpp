/*
 * Translates the recording calls of the gRPC API into calls on the audio worker, and reads the
 * state of recordings back from the recording manager. Unary handlers fill the response and finish
 * the call before they return; they answer OK even when single entries failed, because outcomes
 * travel as statuses inside the response. The status stream registers a writer with the manager,
 * sends the present recordings and then passes on the changes the client asked for. ApplyConfig()
 * puts configuration records through the same worker calls that the API uses.
 */
#include "RpcServer/recording/AudioRecordingService.h"
#include "config/UnrestoredRemovals.h"

#include <exception>
#include <string>

#include "AES67Worker.h"
#include "audio/AudioChannel.h"
#include "common/EntityKey.h"
#include "mesh/MeshChannels.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/audio/RemoteChannelRefusal.h"
#include "RpcServer/reactors/ItemsRefusal.h"
#include "RpcServer/recording/AudioRecordingServiceFactory.h"
#include "config/delta/RequestCheck.h"
#include "audio/SourceConcealment.h"
#include "logging/Log.h"

namespace {

using Change = AudioRecordingManager::RecordingChange;

// The numbers must match those RecorderConfigOf() assigns. The two are not exact inverses: a
// message with format UNKNOWN is stored as 1 there and comes back from here as WAV.
audio_worker::AudioRecordingFormat FormatToProto(std::int32_t format) {
  switch (format) {
    case 1:
      return audio_worker::AUDIO_RECORDING_FORMAT_WAV;
    case 2:
      return audio_worker::AUDIO_RECORDING_FORMAT_WAVPACK;
    default:
      return audio_worker::AUDIO_RECORDING_FORMAT_UNKNOWN;
  }
}

// Builds the engine's key of a source channel: session id and entity type name the entity, the
// index picks the channel within it. Adding and removing both use it, so equal channel messages
// lead to equal keys.
AudioChannelKey KeyOf(const audio_worker::AudioChannel& channel) {
  return {MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())), channel.channel_index()};
}

// The default reactor belongs to the call's context, so nothing here deletes it. The response has
// to be complete before this is called, since Finish() lets gRPC send it.
grpc::ServerUnaryReactor* FinishOk(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// One status per id: SUCCESS or FAIL from the facade call; after an exception
// one FAIL per request entry follows the statuses already given.
template <typename Request, typename Response, typename Call>
void ForEachId(const char* method, const Request& request, Response* response, Call call) {
  // Set before the try block, so the caller gets its user data back even when a call throws.
  response->set_user_data(request.user_data());
  try {
    // Ids are handled in request order, repeated ones each time they occur, and a FAIL does not
    // keep the later ids from being tried.
    for (const std::int64_t id : request.recording_id())
      response->add_status(call(id) ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  } catch (const std::exception& e) {
    LOG(ERROR) << method << " failed: " << e.what();
    // With ids 7, 8 and 9 and an exception at 8, the status of 7 is followed by three FAILs, so
    // the list holds four entries.
    for (int i = 0; i < request.recording_id_size(); ++i) response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
}

// orvex::ExtractConcealment for a recording.
void ExtractConcealment(const AudioRecording& recording, audio_worker::AudioRecording* message) {
  const PacketLossConcealmentConfig& settings = recording.packet_loss_concealment();
  // Settings equal to the defaults are left out of the message. That matches RecorderConfigOf(),
  // which keeps the defaults when the field is absent, so both directions read a missing field
  // alike.
  if (!(settings == PacketLossConcealmentConfig{})) {
    auto* plc = message->mutable_packet_loss_concealment();
    plc->set_enabled(settings.enabled);
    plc->set_fade_after_lost_packets(settings.fade_after_lost_packets);
    plc->set_restore_after_packets(settings.restore_after_packets);
    plc->set_fade_milliseconds(settings.fade_milliseconds);
    plc->set_ltc_enabled(settings.ltc_enabled);
    plc->set_ltc_channel(settings.ltc_channel);
  }
  // A recording without a concealment object gets no status field at all, which a client can tell
  // apart from counters that are all zero. The values come from one GetTotals() call rather than
  // from one query each.
  if (const SourceConcealment* concealment = recording.concealment()) {
    const SourceConcealment::Totals totals = concealment->GetTotals();
    auto* status = message->mutable_concealment_status();
    status->set_packets_concealed(totals.packets_concealed);
    status->set_concealed_then_arrived(totals.concealed_then_arrived);
    status->set_fades(totals.fades);
    status->set_muted(totals.muted);
    status->set_ltc_locked(totals.ltc_locked);
  }
}

}  // namespace

// Both pointers are shared, so the worker and the manager live at least as long as the service.
AudioRecordingService::AudioRecordingService(std::shared_ptr<AES67Worker> audio,
                                             std::shared_ptr<AudioRecordingManager> recordings)
    : audio_(std::move(audio)), recordings_(std::move(recordings)) {}

// Never refuses a message: a format without a case of its own comes out as 0, and it is up to the
// caller to reject that, as AddAudioRecording() does.
AudioRecorderConfig AudioRecordingService::RecorderConfigOf(const audio_worker::AudioRecording& message) {
  AudioRecorderConfig c;
  c.recording_id = message.recording_id();
  c.file_path = message.file_path();
  c.recording_name = message.recording_name();
  c.number_of_channels = message.number_of_channels();
  c.sample_rate = message.sample_rate();
  switch (message.format()) {
    // UNKNOWN is taken as WAV here, yet AddAudioRecording() still refuses it, because
    // FormatProblem() looks at the message and not at this result. The default therefore counts
    // only for callers that skip that check.
    case audio_worker::AUDIO_RECORDING_FORMAT_UNKNOWN:
    case audio_worker::AUDIO_RECORDING_FORMAT_WAV:
      c.format = 1;
      break;
    case audio_worker::AUDIO_RECORDING_FORMAT_WAVPACK:
      c.format = 2;
      break;
    default:
      c.format = 0;
  }
  c.auto_start = message.auto_start();
  c.split_files = message.split_files();
  c.split_duration_seconds = message.split_duration_seconds();
  c.max_duration_seconds = message.max_duration_seconds();
  c.max_file_size_bytes = message.max_file_size_bytes();
  c.start_immediately = message.start_immediately();
  c.write_time_reference = message.write_time_reference();
  // Without the field the config keeps its default-constructed settings.
  if (message.has_packet_loss_concealment())
    c.packet_loss_concealment = PacketLossConcealmentConfig::FromProto(message.packet_loss_concealment());
  return c;
}

// An empty result means that a format is named. Otherwise the text is worded to follow the
// recording's name in the log line of AddAudioRecording().
std::string AudioRecordingService::FormatProblem(const audio_worker::AudioRecording& message) {
  if (message.format() != audio_worker::AUDIO_RECORDING_FORMAT_UNKNOWN) return {};
  return "it names no format (AUDIO_RECORDING_FORMAT_WAV or AUDIO_RECORDING_FORMAT_WAVPACK)";
}

// Adds the recordings one by one, with one status each in request order. INVALID marks an entry
// refused by a check before the worker saw it, FAIL one that the worker declined. A refused entry
// does not stop the rest: of three recordings with a bad second one, the answer can be SUCCESS,
// INVALID, SUCCESS.
grpc::ServerUnaryReactor* AudioRecordingService::AddAudioRecording(
    grpc::CallbackServerContext* context, const audio_worker::AddAudioRecordingRequest* request,
    audio_worker::AddAudioRecordingResponse* response) {
  LOG(INFO) << "AudioRecordingService::AddAudioRecording";
  response->set_user_data(request->user_data());
  try {
    for (const auto& message : request->recording()) {
      const std::string item = "recording " + std::to_string(message.recording_id());
      if (!RequestCheck::Passes(message, "AddAudioRecording", item)) {
        response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
        continue;
      }
      const AudioRecorderConfig config = RecorderConfigOf(message);
      // Has to ask the message: in the config a missing format has already become 1 and can no
      // longer be told from a real request for WAV.
      if (const std::string problem = FormatProblem(message); !problem.empty()) {
        LOG(ERROR) << "AddAudioRecording: refusing " << item << ", " << problem;
        response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
        continue;
      }
      // Catches enum values other than the three RecorderConfigOf() knows. Such a value passes
      // FormatProblem(), since it is not UNKNOWN, but has become 0 in the config.
      if (config.format != 1 && config.format != 2) {
        LOG(ERROR) << "AddAudioRecording: recording " << message.recording_id() << " asks for format "
                   << static_cast<int>(message.format()) << "; recordings are WAV or WavPack";
        response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
        continue;
      }
      response->add_status(audio_->AddAudioRecording(config) ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                                             : audio_worker::AUDIO_ACTION_STATUS_FAIL);
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "AddAudioRecording failed: " << e.what();
    // As in ForEachId(), one FAIL per requested recording comes after the statuses added before
    // the exception.
    for (int i = 0; i < request->recording_size(); ++i) response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::RemoveAudioRecording(
    grpc::CallbackServerContext* context, const audio_worker::RemoveAudioRecordingRequest* request,
    audio_worker::RemoveAudioRecordingResponse* response) {
  LOG(INFO) << "AudioRecordingService::RemoveAudioRecording";
  ForEachId("RemoveAudioRecording", *request, response, [this](std::int64_t id) {
    // The worker's removal is an argument, so it has finished before Removed() runs. Removed()
    // receives the id with the outcome, and what it returns decides the status the caller sees.
    return UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kRecorder, id, audio_->RemoveAudioRecording(id));
  });
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::StartAudioRecording(
    grpc::CallbackServerContext* context, const audio_worker::StartAudioRecordingRequest* request,
    audio_worker::StartAudioRecordingResponse* response) {
  LOG(INFO) << "AudioRecordingService::StartAudioRecording";
  // Starting, stopping, pausing and resuming share this shape: ForEachId() deals with statuses and
  // exceptions, and only the worker call in the lambda differs. A FAIL says that the worker
  // returned false; the response carries no reason.
  ForEachId("StartAudioRecording", *request, response, [this](std::int64_t id) { return audio_->StartAudioRecording(id); });
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::StopAudioRecording(
    grpc::CallbackServerContext* context, const audio_worker::StopAudioRecordingRequest* request,
    audio_worker::StopAudioRecordingResponse* response) {
  LOG(INFO) << "AudioRecordingService::StopAudioRecording";
  ForEachId("StopAudioRecording", *request, response, [this](std::int64_t id) { return audio_->StopAudioRecording(id); });
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::PauseAudioRecording(
    grpc::CallbackServerContext* context, const audio_worker::PauseAudioRecordingRequest* request,
    audio_worker::PauseAudioRecordingResponse* response) {
  LOG(INFO) << "AudioRecordingService::PauseAudioRecording";
  // The lambda can capture this without keeping the service alive, because ForEachId() has made
  // its last call to it before the handler returns.
  ForEachId("PauseAudioRecording", *request, response, [this](std::int64_t id) { return audio_->PauseAudioRecording(id); });
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::ResumeAudioRecording(
    grpc::CallbackServerContext* context, const audio_worker::ResumeAudioRecordingRequest* request,
    audio_worker::ResumeAudioRecordingResponse* response) {
  LOG(INFO) << "AudioRecordingService::ResumeAudioRecording";
  ForEachId("ResumeAudioRecording", *request, response, [this](std::int64_t id) { return audio_->ResumeAudioRecording(id); });
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::AddInboundChannelsToAudioRecording(
    grpc::CallbackServerContext* context, const audio_worker::AddInboundChannelsToAudioRecordingRequest* request,
    audio_worker::AddInboundChannelsToAudioRecordingResponse* response) {
  // Taken up front because both exits finish this same reactor. Each path must call Finish()
  // exactly once.
  auto* reactor = context->DefaultReactor();
  // Decided for the whole request before anything changes: no association is applied, and the
  // caller gets the refusal as the status of the call instead of a list of statuses.
  if (MeshChannels::Instance().ContainsRemote(*request)) {
    reactor->Finish(RemoteChannelRefusal("AddInboundChannelsToAudioRecording", *request));
    return reactor;
  }
  LOG(INFO) << "AudioRecordingService::AddInboundChannelsToAudioRecording";
  response->set_user_data(request->user_data());
  try {
    for (const auto& association : request->channel_associations()) {
      if (!RequestCheck::Passes(association, "AddInboundChannelsToAudioRecording",
                                "the channel " + std::to_string(association.recording_channel_index()) +
                                    " of recording " + std::to_string(request->recording_id()))) {
        response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
        continue;
      }
      // Two indices are in play: recording_channel_index is the destination inside the recording,
      // while the source's own channel index is part of the key. All associations of a request go
      // to the one recording it names.
      const bool ok = audio_->AddChannelToAudioRecording(request->recording_id(), association.recording_channel_index(),
                                                         KeyOf(association.source_channel()), association.gain());
      response->add_status(ok ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "AddInboundChannelsToAudioRecording failed: " << e.what();
    for (int i = 0; i < request->channel_associations_size(); ++i)
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* AudioRecordingService::RemoveInboundChannelsFromAudioRecording(
    grpc::CallbackServerContext* context,
    const audio_worker::RemoveInboundChannelsFromAudioRecordingRequest* request,
    audio_worker::RemoveInboundChannelsFromAudioRecordingResponse* response) {
  auto* reactor = context->DefaultReactor();
  // The same refusal as on adding, again ahead of the first removal, so a refused request leaves
  // the recording's channels as they were.
  if (MeshChannels::Instance().ContainsRemote(*request)) {
    reactor->Finish(RemoteChannelRefusal("RemoveInboundChannelsFromAudioRecording", *request));
    return reactor;
  }
  LOG(INFO) << "AudioRecordingService::RemoveInboundChannelsFromAudioRecording";
  response->set_user_data(request->user_data());
  try {
    for (const auto& association : request->channel_associations()) {
      if (!RequestCheck::Passes(association, "RemoveInboundChannelsFromAudioRecording",
                                "the channel " + std::to_string(association.recording_channel_index()) +
                                    " of recording " + std::to_string(request->recording_id()))) {
        response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
        continue;
      }
      // The association's gain is not passed on: recording, recording channel and source key are
      // what the worker gets to find the link to remove.
      const bool ok = audio_->RemoveChannelFromAudioRecording(
          request->recording_id(), association.recording_channel_index(), KeyOf(association.source_channel()));
      response->add_status(ok ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "RemoveInboundChannelsFromAudioRecording failed: " << e.what();
    for (int i = 0; i < request->channel_associations_size(); ++i)
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* AudioRecordingService::GetActiveAudioRecordings(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/,
    audio_worker::GetActiveAudioRecordingsResponse* response) {
  LOG(INFO) << "AudioRecordingService::GetActiveAudioRecordings";
  try {
    for (const auto& [id, recording] : recordings_->GetAudioRecordings()) {
      // Null has to be tested before the call: add_recordings() appends an entry as the argument
      // is built, so the callee's own null check would come too late and leave an empty recording
      // in the list. No filter on state is applied here.
      if (recording != nullptr) ExtractAudioRecordingInfo(recording, response->add_recordings());
    }
  } catch (const std::exception& e) {
    // The exception is only logged. The caller gets OK with the recordings added up to then.
    LOG(ERROR) << "GetActiveAudioRecordings failed: " << e.what();
  }
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::GetAudioRecordingStatus(
    grpc::CallbackServerContext* context, const audio_worker::GetAudioRecordingStatusRequest* request,
    audio_worker::GetAudioRecordingStatusResponse* response) {
  // Runs before any lookup, so an oversized request costs no work. A non-null result is the
  // reactor that carries the refusal and must be returned as it is.
  if (auto* refused = RefuseTooManyItems(context, "GetAudioRecordingStatus", "recordings", request->recording_id_size())) return refused;
  LOG(INFO) << "AudioRecordingService::GetAudioRecordingStatus";
  response->set_user_data(request->user_data());
  try {
    for (const std::int64_t id : request->recording_id()) {
      auto* status = response->add_recording_status();
      const auto recording = recordings_->GetAudioRecording(id);
      if (recording != nullptr) {
        ExtractAudioRecordingStatus(recording, status);
      } else {
        // An unknown id still takes its place in the list, so entries and requested ids stay in
        // step: for ids 4 and 5 with 4 unknown, the first entry says so and the second describes
        // 5.
        status->set_recording_id(id);
        status->set_status(audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_UNKNOWN);
        status->set_error_message("Recording not found");
      }
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "GetAudioRecordingStatus failed: " << e.what();
    // ERROR stands for the failed query here, not for the state of a recording. These entries, one
    // per requested id, follow those already added.
    for (const std::int64_t id : request->recording_id()) {
      auto* status = response->add_recording_status();
      status->set_recording_id(id);
      status->set_status(audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_ERROR);
      status->set_error_message(e.what());
    }
  }
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::StopAllAudioRecordings(
    grpc::CallbackServerContext* context, const audio_worker::StopAllAudioRecordingsRequest* request,
    audio_worker::StopAllAudioRecordingsResponse* response) {
  LOG(INFO) << "AudioRecordingService::StopAllAudioRecordings";
  response->set_user_data(request->user_data());
  try {
    // Read before the stop, since a stopped recording may no longer count as active. Only the
    // number of ids is used.
    const std::vector<std::int64_t> ids = audio_->GetActiveAudioRecordings();
    if (audio_->StopAllAudioRecordings()) {
      // Three active recordings give three SUCCESS entries, and none active gives an empty list. A
      // failure is a single FAIL whatever the number, because the worker reports one result for
      // all of them.
      for (std::size_t i = 0; i < ids.size(); ++i) response->add_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    } else {
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "StopAllAudioRecordings failed: " << e.what();
    // Unlike the handlers that work by id, this one drops what was added before the exception, so
    // that the answer is exactly one FAIL.
    response->clear_status();
    response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  return FinishOk(context);
}

grpc::ServerUnaryReactor* AudioRecordingService::GetAudioRecordingChannelAssociations(
    grpc::CallbackServerContext* context, const audio_worker::GetAudioRecordingChannelAssociationsRequest* request,
    audio_worker::GetAudioRecordingChannelAssociationsResponse* response) {
  LOG(INFO) << "AudioRecordingService::GetAudioRecordingChannelAssociations";
  response->set_user_data(request->user_data());
  try {
    const auto recording = recordings_->GetAudioRecording(request->recording_id());
    // An unknown recording id is no error: the caller gets OK with an empty list, the same answer
    // as for a recording without sources.
    if (recording != nullptr)
      ExtractAudioRecordingChannelAssociations(recording, response->mutable_channel_associations());
  } catch (const std::exception& e) {
    LOG(ERROR) << "GetAudioRecordingChannelAssociations failed: " << e.what();
  }
  return FinishOk(context);
}

// Opens a stream that starts with the present status of the wanted recordings and goes on with
// their changes. The order of the steps matters: hold back live messages, register the listener,
// send the snapshot, release what was held back.
grpc::ServerWriteReactor<audio_worker::StreamAudioRecordingStatusResponse>*
AudioRecordingService::StreamAudioRecordingStatus(grpc::CallbackServerContext* /*context*/,
                                                  const audio_worker::GetAudioRecordingStatusRequest* request) {
  LOG(INFO) << "AudioRecordingService::StreamAudioRecordingStatus";
  // Not freed here: gRPC holds the writer as the call's reactor, and it deletes itself in
  // OnDone(). The listener below can keep the bare pointer because OnClosing() unregisters it
  // before that. Repeated ids collapse in the set, so 5, 5, 9 becomes 5, 9.
  auto* writer = new RecordingStatusWriter(
      recordings_, std::set<std::int64_t>(request->recording_id().begin(), request->recording_id().end()));
  // Registered before the snapshot, so no change made meanwhile is lost;
  // such a change waits behind the snapshot.
  writer->BeginOpening();
  // The stored id is what OnClosing() later hands back to the manager to end the registration.
  writer->SetListenerId(
      recordings_->AddStatusListener([writer](std::int64_t id, Change change) { writer->Message(id, change); }));
  for (const auto& [id, recording] : recordings_->GetAudioRecordings()) {
    // The same filter as in Message(), so the snapshot and the later changes cover the same
    // recordings.
    if (recording == nullptr || !writer->Wants(id)) continue;
    audio_worker::StreamAudioRecordingStatusResponse message;
    // Present recordings are announced like new ones, so a client can build its list from one kind
    // of message. A recording added between the registration and the snapshot can be announced
    // twice, once here and once by the listener.
    message.set_change_type(audio_worker::TYPEOFCHANGE_CREATE);
    ExtractAudioRecordingStatus(recording, message.mutable_recording_status());
    // The present recordings, however many, are what the stream opens with.
    writer->SendOpening(std::move(message));
  }
  // Needed even when the snapshot was empty: until it runs, Send() only stores changes, and none
  // of them reaches the client.
  writer->EndOpening();
  return writer;
}

// Applies the records in their order and carries on past failures. False means that at least one
// record was not added or not started as asked; an empty list gives true.
bool AudioRecordingService::ApplyConfig(const std::vector<AudioRecorderConfig>& records, AES67Worker& audio) {
  LOG(INFO) << "AudioRecordingService::ApplyConfig";
  bool ok = true;
  for (const AudioRecorderConfig& record : records) {
    if (!audio.AddAudioRecording(record)) {
      ok = false;
      // A recording that could not be added must not be started either, so the rest of the loop
      // body is skipped for it.
      continue;
    }
    // One that asks to start when the engine brings it back records again
    // (one that starts immediately already did, as it was added).
    if (record.auto_start && !record.start_immediately && !audio.StartAudioRecording(record.recording_id)) {
      LOG(ERROR) << "AudioRecordingService::ApplyConfig: recording " << record.recording_id
                 << " asks to start when restored, and could not start";
      // The recording stays added although it could not start, so it can still be started by a
      // later call.
      ok = false;
    }
  }
  return ok;
}

audio_worker::AudioRecordingActivityStatus AudioRecordingService::ConvertStateToProto(AudioRecordingState state) {
  // There is no default case, so a compiler can warn when a state is added without a counterpart
  // here. A value outside the enum falls through to UNKNOWN.
  switch (state) {
    case AudioRecordingState::Stopped:
      return audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_STOPPED;
    case AudioRecordingState::Recording:
      return audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_RECORDING;
    case AudioRecordingState::Paused:
      return audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_PAUSED;
    case AudioRecordingState::Error:
      return audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_ERROR;
  }
  return audio_worker::AUDIO_RECORDING_ACTIVITY_STATUS_UNKNOWN;
}

// Reports how the recording is set up; its progress is left to ExtractAudioRecordingStatus(),
// apart from the concealment totals. With either pointer null it returns false and writes nothing.
bool AudioRecordingService::ExtractAudioRecordingInfo(const std::shared_ptr<AudioRecording>& recording,
                                                      audio_worker::AudioRecording* message) {
  if (recording == nullptr || message == nullptr) return false;
  message->set_recording_id(recording->recording_id());
  message->set_file_path(recording->file_path());
  message->set_number_of_channels(recording->number_of_channels());
  message->set_sample_rate(recording->sample_rate());
  message->set_format(FormatToProto(recording->format()));
  message->set_recording_name(recording->recording_name());
  message->set_auto_start(recording->auto_start());
  message->set_max_duration_seconds(recording->max_duration_seconds());
  message->set_max_file_size_bytes(recording->max_file_size_bytes());
  message->set_split_files(recording->split_files());
  message->set_split_duration_seconds(recording->split_duration_seconds());
  message->set_start_immediately(recording->start_immediately());
  message->set_write_time_reference(recording->write_time_reference_enabled());
  ExtractConcealment(*recording, message);
  return true;
}

// Reports how the recording is doing at this moment. The getters are called one after another, so
// a recording that is running may move on between two of them, and the fields need not all belong
// to the same instant.
bool AudioRecordingService::ExtractAudioRecordingStatus(const std::shared_ptr<AudioRecording>& recording,
                                                        audio_worker::AudioRecordingStatus* message) {
  if (recording == nullptr || message == nullptr) return false;
  message->set_recording_id(recording->recording_id());
  message->set_status(ConvertStateToProto(recording->state()));
  message->set_current_file_path(recording->get_current_file_path());
  // The cast drops any fraction, so 59.9 seconds would be reported as 59.
  message->set_elapsed_seconds(static_cast<std::int64_t>(recording->get_recorded_seconds()));
  message->set_current_file_size_bytes(recording->bytes_in_file());
  message->set_channels_count(recording->number_of_channels());
  message->set_is_paused(recording->is_paused());
  message->set_error_message(recording->error_message());
  return true;
}

// Appends to the list without clearing it first, so a caller that wants only this recording's
// sources passes an empty one.
bool AudioRecordingService::ExtractAudioRecordingChannelAssociations(
    const std::shared_ptr<AudioRecording>& recording,
    google::protobuf::RepeatedPtrField<audio_worker::AudioRecordingChannelAssociation>* list) {
  if (recording == nullptr || list == nullptr) return false;
  const auto channels = recording->get_audio_channels();
  // The position in the outer container is the recording channel, and each element holds that
  // channel's pairs of gain and source. Two sources on channel 0 and one on channel 1 give three
  // associations with the indices 0, 0 and 1; a channel without sources gives none.
  for (std::size_t i = 0; i < channels.size(); ++i) {
    for (const auto& [gain_db, source] : channels[i]) {
      // Skipped before Add(), so that no association without a source gets into the list.
      if (source == nullptr) continue;
      auto* association = list->Add();
      AudioChannelToProto(*source, association->mutable_source_channel());
      association->set_recording_channel_index(static_cast<std::int32_t>(i));
      association->set_gain(gain_db);
    }
  }
  return true;
}

// ------------------------------------------------------------ status stream

RecordingStatusWriter::RecordingStatusWriter(std::shared_ptr<AudioRecordingManager> recordings,
                                             std::set<std::int64_t> ids)
    : QueuedWriteReactor(AudioRecordingService::kStatusQueueLimit), recordings_(std::move(recordings)),
      ids_(std::move(ids)) {}

// Turns one change reported by the manager into one message for the client. It can be called while
// the snapshot is still being queued; Send() then keeps the message behind it.
void RecordingStatusWriter::Message(std::int64_t recording_id, Change change) {
  if (!Wants(recording_id)) return;
  audio_worker::StreamAudioRecordingStatusResponse message;
  // A removed recording may no longer be found in the manager, so this branch does without a
  // lookup. Only the id is filled in, and the other status fields keep their defaults.
  if (change == Change::Removed) {
    message.set_change_type(audio_worker::TYPEOFCHANGE_DESTROY);
    message.mutable_recording_status()->set_recording_id(recording_id);
  } else {
    const auto recording = recordings_->GetAudioRecording(recording_id);
    // Gone between the change and this lookup: there is no status left to report, so the change is
    // dropped.
    if (recording == nullptr) return;
    message.set_change_type(change == Change::Added ? audio_worker::TYPEOFCHANGE_CREATE
                                                    : audio_worker::TYPEOFCHANGE_UPDATE);
    // The status is read now and not when the change happened, so two updates in quick succession
    // may both carry the later state.
    AudioRecordingService::ExtractAudioRecordingStatus(recording, message.mutable_recording_status());
  }
  // This may end the stream: if the client has fallen too far behind, Send() finishes it instead
  // of queueing the message.
  Send(std::move(message));
}

void RecordingStatusWriter::OnClosing() {
  // The exchange takes the id and leaves 0 in one step, so the listener is removed at most once; 0
  // stands for no registration. The removal must not return while a Message() call is under way,
  // since the writer may be deleted soon after.
  const std::uint64_t id = listener_id_.exchange(0);
  if (id != 0) recordings_->RemoveStatusListener(id);
}

// ------------------------------------------------------------ factory

std::unique_ptr<grpc::Service> MakeAudioRecordingService(std::shared_ptr<AES67Worker> audio,
                                                         std::shared_ptr<AudioRecordingManager> recordings) {
  // Returned as the gRPC base type, so the caller can register the service without knowing its
  // class.
  return std::make_unique<AudioRecordingService>(std::move(audio), std::move(recordings));
}

// Lets callers apply a configuration without seeing the service class; the result is that of
// ApplyConfig().
bool ApplyAudioRecordingConfig(const std::vector<AudioRecorderConfig>& records, AES67Worker& audio) {
  return AudioRecordingService::ApplyConfig(records, audio);
}
