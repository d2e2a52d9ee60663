#include "RpcServer/audio/ToneChannelService.h"
#include "config/UnrestoredRemovals.h"

#include "AES67Worker.h"
#include "common/EntityKey.h"
#include "mesh/MeshShares.h"
#include "RpcServer/audio/ToneChannelServiceFactory.h"
#include "config/delta/RequestCheck.h"
#include "outbound/ToneChannel.h"
#include "config/ServiceUtils.h"
#include "config/ToneChannelConfig.h"
#include "logging/Log.h"

ToneChannelService::ToneChannelService(std::shared_ptr<AES67Worker> worker) : worker_(std::move(worker)) {}

grpc::Status ToneChannelService::AddToneChannels(grpc::ServerContext* /*context*/,
                                                 const audio_worker::AddToneChannelsRequest* request,
                                                 audio_worker::AddToneChannelsResponse* response) {
  LOG(INFO) << "ToneChannelService::AddToneChannels";
  // Each tone is answered with a status and a text: 2 MB of empty tones made
  // a 32 MB answer no client receives, though the tones it could were made.
  if (const std::string problem =
          RequestCheck::ItemsProblem("AddToneChannels", "tone channels", request->channels_size());
      !problem.empty()) {
    LOG(WARNING) << problem;
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, problem};
  }
  response->set_user_data(request->user_data());
  for (const audio_worker::ToneChannel& tone : request->channels()) {
    const std::string item = "tone " + std::to_string(tone.session_id());
    const auto answer = [&](audio_worker::AudioActionStatus status, std::string error) {
      if (!error.empty()) LOG(ERROR) << "AddToneChannels: refusing " << item << ", " << error;
      response->add_status(status);
      response->add_errors(std::move(error));
    };
    if (std::string problem = RequestCheck::Problem(tone); !problem.empty()) {
      answer(audio_worker::AUDIO_ACTION_STATUS_INVALID, std::move(problem));
      continue;
    }
    // The record is made once: its gain is clamped (and a clamp logged) once.
    const ToneChannelConfig config(tone);
    // A tone above half its sample rate cannot be made (answered INVALID here;
    // the tone channel refuses it by the same rule whichever path it comes by);
    // the other limits of a tone (its rate) are the tone manager's, which logs them.
    if (std::string problem = config.frequency_problem(); !problem.empty()) {
      answer(audio_worker::AUDIO_ACTION_STATUS_INVALID, std::move(problem));
      continue;
    }
    // The manager says why it refused, from what it held then: read again
    // afterwards, a concurrent change could tell another story.
    // The share mark is set in the same step as the tone starts: set after it,
    // a removal of the same id at once could clear it over this tone's.
    std::string problem;
    const auto mark = [&tone] {
      MeshShares::Instance().Set(kEntityTypeToneChannel, tone.session_id(), tone.intramesh_global());
    };
    if (worker_->StartToneGeneratorChannel(config, &problem, mark)) {
      answer(audio_worker::AUDIO_ACTION_STATUS_SUCCESS, {});
    } else {
      // A tone the manager refused for its own values (a rate outside
      // 8000-384000 Hz) is a request at fault, answered INVALID as a
      // configuration apply answers it; the engine's own trouble is FAIL.
      answer(config.problem().empty() ? audio_worker::AUDIO_ACTION_STATUS_FAIL : audio_worker::AUDIO_ACTION_STATUS_INVALID,
             problem.empty() ? std::string("the engine could not start it (its log says why)") : std::move(problem));
    }
  }
  return grpc::Status::OK;
}

grpc::Status ToneChannelService::RemoveToneChannels(grpc::ServerContext* /*context*/,
                                                    const audio_worker::RemoveToneChannelsRequest* request,
                                                    audio_worker::RemoveToneChannelsResponse* response) {
  LOG(INFO) << "ToneChannelService::RemoveToneChannels";
  response->set_user_data(request->user_data());
  for (const std::uint32_t id : ServiceUtils::toneSessionIds(*request)) {
    // Unmarked in the same step as the tone goes (see AddToneChannels).
    const auto unmark = [id] { MeshShares::Instance().Set(kEntityTypeToneChannel, id, false); };
    const bool stopped = worker_->StopToneGeneratorChannel(id, unmark);
    response->add_status(UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kTone, id, stopped) ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                                                            : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  }
  return grpc::Status::OK;
}

grpc::Status ToneChannelService::AdjustLevelOfToneChannels(
    grpc::ServerContext* /*context*/, const audio_worker::AdjustLevelOfToneChannelsRequest* /*request*/,
    audio_worker::AdjustLevelOfToneChannelsResponse* /*response*/) {
  LOG(INFO) << "ToneChannelService::AdjustLevelOfToneChannels";
  return grpc::Status::OK;
}

grpc::Status ToneChannelService::GetToneChannels(grpc::ServerContext* /*context*/,
                                                 const google::protobuf::Empty* /*request*/,
                                                 audio_worker::GetToneChannelsResponse* response) {
  LOG(INFO) << "ToneChannelService::GetToneChannels";
  for (const auto& [id, tone] : worker_->GetToneGeneratorChannels()) {
    ExtractAes67WorkerToneChannel(tone, response->add_streams());
  }
  return grpc::Status::OK;
}

bool ToneChannelService::ExtractAes67WorkerToneChannel(const std::shared_ptr<ToneChannel>& tone,
                                                       audio_worker::ToneChannel* out) {
  out->set_session_id(tone->session_id());
  out->set_stream_name(tone->stream_name());
  out->set_frequency(tone->frequency());
  out->set_gain(tone->gain());
  out->set_sample_rate(static_cast<std::int32_t>(tone->sample_rate()));
  out->set_shape(static_cast<audio_worker::ToneShape>(tone->shape()));
  out->set_intramesh_global(MeshShares::Instance().IsShared(kEntityTypeToneChannel, tone->session_id()));
  return true;
}

std::unique_ptr<grpc::Service> MakeToneChannelService(std::shared_ptr<AES67Worker> worker) {
  return std::make_unique<ToneChannelService>(std::move(worker));
}
