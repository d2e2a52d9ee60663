#include "RpcServer/services/SdpService.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <string>
#include <utility>

#include "logging/Log.h"
#include "sdp/SdpWorker.h"

SdpService::SdpService(std::shared_ptr<SdpWorker> worker, orvex::ArcRwLock<orvex::SystemConfig> settings)
    : worker_(std::move(worker)), settings_(std::move(settings)) {}

// The worker calls its record callback under its own callback lock, and the
// callback takes this service's mutex; so the callback is cleared only here,
// without that mutex, never from a closing stream (which holds it). Once the
// setter returns no listen thread is inside this service any more.
SdpService::~SdpService() {
  if (worker_) worker_->SetRecordCallback({});
}

grpc::ServerUnaryReactor* SdpService::StartSdpScan(grpc::CallbackServerContext* context,
                                                   const google::protobuf::Empty* /*request*/,
                                                   google::protobuf::Empty* /*response*/) {
  // The worker listens while listen_for_sdp or a scan asks it to; a second
  // start changes nothing. A scan that can hear nothing is refused, not
  // answered as if it ran.
  const std::string problem =
      worker_ ? worker_->StartSdpListen() : std::string("SAP does not run in this start mode, so nothing is heard");
  auto* reactor = context->DefaultReactor();
  reactor->Finish(problem.empty() ? grpc::Status::OK : grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, problem));
  return reactor;
}

grpc::ServerUnaryReactor* SdpService::StopSdpScan(grpc::CallbackServerContext* context,
                                                  const google::protobuf::Empty* /*request*/,
                                                  google::protobuf::Empty* /*response*/) {
  // Listening that listen_for_sdp keeps on goes on.
  if (worker_) worker_->StopSdpListen();
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SdpService::GetSdpRecords(grpc::CallbackServerContext* context,
                                                    const google::protobuf::Empty* /*request*/,
                                                    audio_worker::GetSdpRecordsResponse* response) {
  if (worker_) {
    std::vector<std::string> records;
    worker_->GetSdpRecords(records);
    for (std::string& record : records) response->add_sdp_records(std::move(record));
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SdpService::GetMySdpRecords(grpc::CallbackServerContext* context,
                                                      const google::protobuf::Empty* /*request*/,
                                                      audio_worker::GetMySdpRecordsResponse* response) {
  grpc::Status status = grpc::Status::OK;
  if (worker_) {
    std::vector<std::string> records;
    worker_->GetMySdpRecords(records);
    // A client takes a reply of at most 4 MiB by default; past it the call
    // fails on its side with no word of why, so the reply stops short of it
    // and says how many announcements there are instead.
    std::size_t bytes = 0;
    for (std::string& record : records) {
      bytes += google::protobuf::io::CodedOutputStream::VarintSize64(record.size()) + 1 + record.size();
      if (bytes > kMaxReplyBytes) {
        response->Clear();
        status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "the engine's " + std::to_string(records.size()) +
                                  " announcements are more than one reply holds (" +
                                  std::to_string(kMaxReplyBytes) + " bytes)");
        LOG(WARNING) << "GetMySdpRecords: " << status.error_message();
        break;
      }
      response->add_sdp_records(std::move(record));
    }
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::SdpRecordMessage>* SdpService::StreamSdpRecords(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  auto* writer = new SdpRecordWriter(this);
  bool install = false;
  {
    std::lock_guard hold(mutex_);
    streams_.push_back(writer);
    install = !callback_installed_ && worker_ != nullptr;
    callback_installed_ = callback_installed_ || install;
  }
  // Installed with the first stream and kept until the service goes: pushing
  // to no stream costs nothing.
  if (install) worker_->SetRecordCallback([this](const std::string& record) { PushSdpRecordToStreams(record); });
  return writer;
}

void SdpService::PushSdpRecordToStreams(const std::string& record) {
  std::lock_guard hold(mutex_);
  for (SdpRecordWriter* stream : streams_) {
    audio_worker::SdpRecordMessage message;
    message.set_sdp_record(record);
    stream->Send(std::move(message));
  }
}

void SdpService::SdpRecordWriter::OnClosing() {
  std::lock_guard hold(service_->mutex_);
  if (closed_) return;
  closed_ = true;
  auto& streams = service_->streams_;
  streams.erase(std::remove(streams.begin(), streams.end(), this), streams.end());
}

std::unique_ptr<grpc::Service> MakeSdpService(std::shared_ptr<SdpWorker> worker,
                                              orvex::ArcRwLock<orvex::SystemConfig> settings) {
  return std::make_unique<SdpService>(std::move(worker), std::move(settings));
}
