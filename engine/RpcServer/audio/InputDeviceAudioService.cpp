#include "RpcServer/audio/InputDeviceAudioService.h"
#include "config/UnrestoredRemovals.h"

#include <algorithm>

#include "AES67Worker.h"
#include "common/EntityKey.h"
#include "devices/InputDeviceAudioStream.h"
#include "mesh/MeshShares.h"
#include "statistics/StatisticsResets.h"
#include "outbound/OutboundStream.h"
#include "RpcServer/audio/InputDeviceAudioServiceFactory.h"
#include "config/delta/RequestCheck.h"
#include "audio_devices/DeviceList.h"
#include "audio_devices/RtAudioBackend.h"
#include "config/InputAudioDeviceConfig.h"
#include "config/ServiceUtils.h"
#include "error_handling/RtAudioErrorLog.h"
#include "logging/Log.h"
#include "net/ports/PortProbe.h"
#include "RpcServer/audio/AudioDeviceProto.h"

namespace {

constexpr auto kInputDeviceSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr auto kInputDeviceFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;

// The back end's error reports under the RtAudio error log's types, which
// number the failures' kinds alike.
orvex::audio_devices::BackendErrorCallback ToRtAudioErrorLog(orvex::RtAudioErrorCallback log) {
  return [log = std::move(log)](orvex::audio_devices::BackendResult result, const std::string& text) {
    if (result == orvex::audio_devices::BackendResult::kNoError) return;
    log(static_cast<orvex::RtAudioErrorType>(static_cast<int>(result)), text);
  };
}

}  // namespace

InputDeviceAudioService::InputDeviceAudioService(const std::string& audio_provider, std::shared_ptr<AES67Worker> worker,
                                                 orvex::audio_devices::AudioBackendFactory backends)
    : audio_provider_(audio_provider), worker_(std::move(worker)), backends_(std::move(backends)) {}

grpc::Status InputDeviceAudioService::AddInputDeviceAudioStreams(
    grpc::ServerContext* /*context*/, const audio_worker::AddInputDeviceAudioStreamsRequest* request,
    audio_worker::AddInputDeviceAudioStreamsResponse* response) {
  LOG(INFO) << "InputDeviceAudioService::AddInputDeviceAudioStreams";
  response->set_user_data(request->user_data());
  for (const audio_worker::InputDeviceAudioStream& stream : request->input_streams()) {
    if (!RequestCheck::Passes(stream, "AddInputDeviceAudioStreams", "stream " + std::to_string(stream.session_id()))) {
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
      continue;
    }
    const InputAudioDeviceConfig record(stream);
    // A definition the record refuses is the caller's to mend, whichever way it
    // comes: INVALID with its reason, as a configuration applied answers it.
    if (const std::string problem = record.validation_error(); !problem.empty()) {
      LOG(ERROR) << "AddInputDeviceAudioStreams: refusing stream " << record.session_id << ", " << problem;
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
      continue;
    }
    // The ports probed stay free until the start binds them (a device without
    // a direct out binds none, and its opening waits for nobody).
    std::unique_lock<std::recursive_mutex> claims;
    if (record.direct_out.enabled) claims = orvex::HoldPortClaims();
    // A direct out sends as an outbound stream does: a destination that
    // listens on a port another program holds is told to the caller as in
    // use, as AddOutboundAudioStreams tells it.
    if (record.direct_out.enabled) {
      if (const std::string taken = orvex::OutboundListenPortsInUse(record.direct_out.destinations); !taken.empty()) {
        LOG(ERROR) << "AddInputDeviceAudioStreams: refusing stream " << record.session_id << ", " << taken;
        response->add_status(audio_worker::AUDIO_ACTION_STATUS_PORT_IN_USE);
        continue;
      }
    }
    if (worker_->StartInputDeviceAudioStream(record)) {
      MeshShares::Instance().Set(kEntityTypeInputDevice, record.session_id, stream.intramesh_global());
      response->add_status(kInputDeviceSuccess);
    } else {
      // The audio engine logs why (a refused definition, an id that runs
      // already, the audio system not running), not always naming the
      // stream: this line names the call and the stream it refused.
      LOG(ERROR) << "AddInputDeviceAudioStreams: could not start input device stream " << record.session_id;
      response->add_status(kInputDeviceFail);
    }
  }
  return grpc::Status::OK;
}

grpc::Status InputDeviceAudioService::RemoveInputDeviceAudioStreams(
    grpc::ServerContext* /*context*/, const audio_worker::RemoveInputDeviceAudioStreamsRequest* request,
    audio_worker::RemoveInputDeviceAudioStreamsResponse* response) {
  LOG(INFO) << "InputDeviceAudioService::RemoveInputDeviceAudioStreams";
  response->set_user_data(request->user_data());
  for (const std::uint32_t id : request->session_ids()) {
    if (!worker_->StopInputDeviceAudioStream(id)) {
      response->add_status(UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kInputDevice, id, false) ? kInputDeviceSuccess : kInputDeviceFail);
      continue;
    }
    // A later stream of the same id (a restored one sets no mark) is not
    // shared with the mesh because this one was.
    MeshShares::Instance().Set(kEntityTypeInputDevice, id, false);
    UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kInputDevice, id, true);
    response->add_status(kInputDeviceSuccess);
  }
  return grpc::Status::OK;
}

grpc::Status InputDeviceAudioService::GetInputDeviceAudioStreams(
    grpc::ServerContext* /*context*/, const google::protobuf::Empty* /*request*/,
    audio_worker::GetInputDeviceAudioStreamsResponse* response) {
  LOG(INFO) << "InputDeviceAudioService::GetInputDeviceAudioStreams";
  BuildInputDeviceAudioStreams(response);
  return grpc::Status::OK;
}

void InputDeviceAudioService::BuildInputDeviceAudioStreams(audio_worker::GetInputDeviceAudioStreamsResponse* response) const {
  for (const auto& stream : worker_->GetInputDeviceAudioStreams()) {
    audio_worker::InputDeviceAudioStream* message = response->add_streams();
    ExtractAes67WorkerInputDeviceAudioStream(stream, message);
    const std::shared_ptr<OutboundStream>& direct_out = stream->direct_out_stream();
    if (!direct_out) continue;
    // A direct out sends under its own session id, which no outbound stream
    // has: its statistics are reset as that outbound stream's.
    const std::uint32_t sender = stream->direct_out_settings().session_id;
    const auto& destinations = direct_out->session_info().destinations;
    auto* listed = message->mutable_direct_out()->mutable_destination_addresses();
    const int count = std::min(listed->size(), static_cast<int>(destinations.size()));
    for (int i = 0; i < count; ++i) {
      const RemoteAddressConfig& d = destinations[static_cast<std::size_t>(i)];
      auto* live = listed->Mutable(i)->mutable_live_status();
      ServiceUtils::liveStatusToProto(direct_out->GetDestinationLiveStatus(d), d.destination_interface_address, live,
                                      d.ip_address);
      orvex::ApplyStatisticsBaseline(orvex::StreamKind::kOutbound, sender, d.StatisticsKey(),
                                     direct_out->statistics_baselines, live);
    }
  }
}

bool InputDeviceAudioService::ExtractAes67WorkerInputDeviceAudioStream(std::shared_ptr<::InputDeviceAudioStream> stream,
                                                                       audio_worker::InputDeviceAudioStream* out) {
  const ::InputDeviceAudioStream::Configuration& c = stream->configuration();
  out->set_session_id(c.session_id);
  out->set_device_id(static_cast<std::int32_t>(c.device_id));
  out->set_number_of_channels(static_cast<std::int32_t>(c.channels));
  out->set_sample_rate(static_cast<std::int32_t>(c.sample_rate));
  out->set_stream_name(c.stream_name);
  out->set_provisioned_at(c.provisioned_at);
  out->set_device_uid(c.device_uid);
  out->set_device_name(c.device_name);
  out->set_intramesh_global(MeshShares::Instance().IsShared(kEntityTypeInputDevice, c.session_id));
  const orvex::audio_devices::DeviceStatusSnapshot status = stream->get_device_status();
  const int state = static_cast<int>(status.state);
  out->set_device_status(state >= 1 && state <= 3 ? static_cast<audio_worker::DeviceStatus>(state)
                                                  : audio_worker::DeviceStatus{});
  out->set_resolved_device_name(status.resolvedName);
  out->set_resolved_device_uid(status.resolvedUniqueId);
  out->set_status_detail(status.reason);
  // A direct out that is off keeps its settings: the running configuration,
  // and the stored copy made of it, carry them for the day it is turned on.
  // A device given no direct out lists none.
  audio_worker::InputDirectOut direct_out;
  stream->direct_out_settings().ToProto(&direct_out);
  if (stream->has_direct_out_stream() || direct_out.ByteSizeLong() != 0) *out->mutable_direct_out() = std::move(direct_out);
  return true;
}

std::string InputDeviceAudioService::current_audio_provider() const {
  if (worker_) {
    std::string provider = worker_->GetAudioProvider();
    if (!provider.empty()) return provider;
  }
  return audio_provider_;
}

orvex::audio_devices::AudioBackendPtr InputDeviceAudioService::get_rtaudio(const std::string& provider) const {
  LOG(INFO) << "Listing input devices with audio provider " << provider;
  auto created = backends_ ? backends_(provider) : orvex::audio_devices::CreateRtAudio(provider);
  const orvex::RtAudioErrorCallback log = orvex::make_rtaudio_error_log("input device query");
  if (!created) {
    log(orvex::RtAudioErrorType::kUnknownError, created.error());
    return nullptr;
  }
  (*created)->setErrorCallback(ToRtAudioErrorLog(log));
  return std::move(*created);
}

grpc::Status InputDeviceAudioService::GetInputAudioDevices(grpc::ServerContext* /*context*/,
                                                           const google::protobuf::Empty* /*request*/,
                                                           audio_worker::GetInputAudioDevicesResponse* response) {
  LOG(INFO) << "InputDeviceAudioService::GetInputAudioDevices";
  const std::string provider = current_audio_provider();
  orvex::audio_devices::AudioBackendPtr backend = get_rtaudio(provider);
  if (!backend) return grpc::Status::OK;
  const bool loopback = orvex::audio_devices::SupportsLoopback(*backend);
  std::vector<orvex::audio_devices::AudioDeviceInfo> outputs_only;
  for (const std::uint32_t id : backend->getDeviceIds()) {
    const orvex::audio_devices::AudioDeviceInfo info = backend->getDeviceInfo(id);
    if (info.id != id) continue;  // the back end could not describe it
    if (info.inputChannels >= 1) {
      orvex::FillAudioDeviceMessage(info, response->add_devices());
    } else if (loopback && info.outputChannels >= 1) {
      outputs_only.push_back(info);
    }
  }
  for (const auto& info : outputs_only) {
    audio_worker::InputAudioDevice* entry = response->add_devices();
    orvex::FillAudioDeviceMessage(info, entry);
    entry->set_name(info.name + " (loopback)");
    entry->set_input_channels(static_cast<std::int32_t>(info.outputChannels));
    entry->set_is_default_input(false);
    entry->set_uid(info.uniqueId.empty() ? std::string() : "loopback:" + info.uniqueId);
    entry->set_loopback(true);
  }
  return grpc::Status::OK;
}

void InputDeviceAudioService::ApplyConfig(const std::vector<InputAudioDeviceConfig>& records,
                                          std::shared_ptr<AES67Worker> worker) {
  if (!worker) return;
  for (const InputAudioDeviceConfig& record : records) {
    // A code no schema value names (a disabled direct out's codec, packet
    // time or encryption) would run unused and be listed, and the
    // configuration fetched would be refused when applied again; the stored
    // document keeps the stream for a later start.
    audio_worker::InputDeviceAudioStream message;
    record.ToProto(&message);
    if (const std::string problem = RequestCheck::CodeProblem(message); !problem.empty()) {
      LOG(WARNING) << "InputDeviceAudioService::ApplyConfig: skipping saved stream " << record.session_id << ", "
                   << problem;
      continue;
    }
    worker->StartInputDeviceAudioStream(record);
  }
}

std::unique_ptr<grpc::Service> MakeInputDeviceAudioService(const std::string& audio_provider,
                                                           std::shared_ptr<AES67Worker> worker) {
  return std::make_unique<InputDeviceAudioService>(audio_provider, std::move(worker));
}

void ApplyInputDeviceAudioConfig(const std::vector<InputAudioDeviceConfig>& records,
                                 const std::shared_ptr<AES67Worker>& worker) {
  InputDeviceAudioService::ApplyConfig(records, worker);
}

std::function<void(audio_worker::GetInputDeviceAudioStreamsResponse*)> InputDeviceListerOf(grpc::Service& service) {
  auto* devices = dynamic_cast<InputDeviceAudioService*>(&service);
  if (devices == nullptr) return {};
  return [devices](audio_worker::GetInputDeviceAudioStreamsResponse* response) {
    devices->BuildInputDeviceAudioStreams(response);
  };
}

void ExtractInputDeviceAudioStream(const std::shared_ptr<::InputDeviceAudioStream>& stream,
                                   audio_worker::InputDeviceAudioStream* out) {
  InputDeviceAudioService::ExtractAes67WorkerInputDeviceAudioStream(stream, out);
}
