#include "RpcServer/services/PtpService.h"

#include <algorithm>
#include <optional>

#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "logging/Log.h"
#include "timing/PtpWorker.h"

using audio_worker::PtpStatusResponse;

// One open StreamPtpStatus call. Writes go through the engine's queued writer
// with at most one status in flight; while a write is in flight the newest
// status waits in a single pending slot, overwriting an older one, so a slow
// client gets the newest state after each completed write and never a backlog.
class PtpService::PtpWriter final : public QueuedWriteReactor<PtpStatusResponse> {
 public:
  explicit PtpWriter(PtpService* service)
      // Room for the status in flight and one more, so the queue bound is
      // never what ends a PTP stream.
      : QueuedWriteReactor<PtpStatusResponse>(2), service_(service) {}

  void EnqueueSnapshot(const PtpStatusResponse& status) {
    std::lock_guard hold(pending_lock_);
    if (QueuedCount() == 0) {
      pending_.reset();  // what we send now is newer
      Send(status);
    } else {
      pending_ = status;
    }
  }

  void OnWriteDone(bool ok) override {
    QueuedWriteReactor<PtpStatusResponse>::OnWriteDone(ok);
    if (!ok) return;
    std::lock_guard hold(pending_lock_);
    if (pending_ && QueuedCount() == 0) {
      Send(std::move(*pending_));
      pending_.reset();
    }
  }

  void OnCancel() override {
    if (service_->RemoveWriter(this)) LOG(INFO) << "PtpService: Erasing writer on cancel";
    service_->StopTickerIfIdle();
    LOG(INFO) << "PtpWriter::OnCancel";
    QueuedWriteReactor<PtpStatusResponse>::OnCancel();
  }

  void OnDone() override {
    if (service_->RemoveWriter(this)) LOG(INFO) << "PtpService: Erasing writer on done";
    service_->StopTickerIfIdle();
    LOG(INFO) << "PtpWriter::OnDone";
    QueuedWriteReactor<PtpStatusResponse>::OnDone();  // deletes this
  }

 private:
  PtpService* const service_;
  std::mutex pending_lock_;  // taken before the queued writer's own mutex
  std::optional<PtpStatusResponse> pending_;
};

PtpService::PtpService(SettingsReader settings, GptpReader gptp, std::chrono::milliseconds tick_period)
    : settings_(std::move(settings)), gptp_(std::move(gptp)), tick_period_(tick_period) {
  {
    std::lock_guard hold(instances_mutex_);
    instances_.insert(this);
  }
  PtpWorker::SetStatusListener(&PtpService::NotifyPtpChanged);
}

PtpService::~PtpService() {
  {
    std::lock_guard hold(instances_mutex_);
    instances_.erase(this);
  }
  {
    std::lock_guard hold(ticker_lock_);
    ticker_stop_.store(true);
  }
  ticker_wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void PtpService::FillPtpStatus(PtpStatusResponse& status) const {
  const Settings settings = settings_ ? settings_() : Settings{};
  const PtpDiagnostics diagnostics = PtpWorker::GetDiagnostics();
  status.set_ptp_master(PtpWorker::GetPtpMaster());
  status.set_synced(PtpWorker::GetIsSynced());
  status.set_free_running(settings.free_running);
  status.set_fault(static_cast<audio_worker::PtpFault>(diagnostics.fault));
  status.clear_observed_domains();
  for (std::uint32_t domain : diagnostics.observed_domains) status.add_observed_domains(domain);
  status.set_unsynced_seconds(PtpWorker::GetUnsyncedSeconds());
  status.set_detail(diagnostics.detail);
  status.set_domain(PtpWorker::GetDomain());
  status.set_interface_address(settings.interface_address);
  status.set_upstream_clock_identity(PtpWorker::GetUpstreamClockIdentity());
  status.set_steps_removed(PtpWorker::GetStepsRemoved());
  status.set_offset_ns(static_cast<double>(PtpWorker::GetOffsetNanoseconds()));
  status.set_sample_time_unix_ms(PtpWorker::GetSampleTimestampUnixMs());
  status.set_mean_path_delay_ns(static_cast<double>(PtpWorker::GetMeanPathDelayNanoseconds()));
  status.set_ptp_interface_name(PtpWorker::GetPtpInterfaceName());

  const orvex::GptpSnapshot gptp = gptp_ ? gptp_() : orvex::GptpSnapshot{};
  audio_worker::GptpStatus* out = status.mutable_gptp();  // always present
  out->set_enabled(gptp.running);
  out->set_synced(gptp.synced);
  out->set_as_capable(gptp.as_capable);
  out->set_grandmaster_identity(gptp.grandmaster_identity);
  out->set_offset_ns(static_cast<double>(gptp.offset_ns));
  out->set_neighbor_prop_delay_ns(static_cast<double>(gptp.neighbor_prop_delay_ns));
  out->set_interface_name(gptp.interface_name);
  out->set_domain(gptp.domain);
  out->set_detail(gptp.timestamping.empty() ? gptp.detail
                                            : gptp.detail + " (" + gptp.timestamping + " timestamps)");
}

PtpStatusResponse PtpService::BuildSnapshot() const {
  PtpStatusResponse status;
  FillPtpStatus(status);
  return status;
}

grpc::ServerUnaryReactor* PtpService::GetPtpStatus(grpc::CallbackServerContext* context,
                                                   const google::protobuf::Empty*,
                                                   PtpStatusResponse* response) {
  FillPtpStatus(*response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<PtpStatusResponse>* PtpService::StreamPtpStatus(grpc::CallbackServerContext*,
                                                                          const google::protobuf::Empty*) {
  LOG(INFO) << "PtpService::StreamPtpStatus";
  auto* writer = new PtpWriter(this);
  {
    std::lock_guard hold(writers_lock_);
    writers_.push_back(writer);
  }
  EnsureTickerRunning();
  writer->EnqueueSnapshot(BuildSnapshot());
  return writer;
}

void PtpService::NotifyPtpChanged() {
  std::lock_guard hold(instances_mutex_);
  for (PtpService* service : instances_) service->QueueOnAllWriters(service->BuildSnapshot());
}

void PtpService::QueueOnAllWriters(const PtpStatusResponse& status) {
  std::lock_guard hold(writers_lock_);
  for (PtpWriter* writer : writers_) writer->EnqueueSnapshot(status);
}

bool PtpService::RemoveWriter(PtpWriter* writer) {
  std::lock_guard hold(writers_lock_);
  const auto it = std::find(writers_.begin(), writers_.end(), writer);
  if (it == writers_.end()) return false;
  writers_.erase(it);
  return true;
}

std::size_t PtpService::OpenStreams() const {
  std::lock_guard hold(writers_lock_);
  return writers_.size();
}

void PtpService::EnsureTickerRunning() {
  std::lock_guard hold(ticker_lock_);
  // A running ticker has not yet judged the list this stream joined, so it
  // keeps going for it.
  if (ticker_running_.load()) return;
  if (ticker_.joinable()) ticker_.join();  // a ticker that has just left its loop
  ticker_running_.store(true);
  // The stream that starts the ticker has just had its first status, so the
  // ticker waits one period before its first.
  ticker_ = std::thread([this] {
    std::unique_lock lock(ticker_lock_);
    const auto done = [this] { return ticker_stop_.load() || OpenStreams() == 0; };
    while (!ticker_wake_.wait_for(lock, tick_period_, done)) {
      lock.unlock();
      QueueOnAllWriters(BuildSnapshot());
      lock.lock();
    }
    ticker_running_.store(false);
  });
}

void PtpService::StopTickerIfIdle() {
  if (OpenStreams() != 0) return;
  if (idle_check_hook_) idle_check_hook_();
  {
    // Taken so that the wake cannot fall between the ticker's look at the
    // list and its wait.
    std::lock_guard hold(ticker_lock_);
  }
  ticker_wake_.notify_all();
}

std::unique_ptr<grpc::Service> MakePtpService(PtpSettingsReader settings, PtpGptpReader gptp,
                                              std::chrono::milliseconds tick_period) {
  return std::make_unique<PtpService>(std::move(settings), std::move(gptp), tick_period);
}

std::function<audio_worker::PtpStatusResponse()> PtpStatusReaderOf(const grpc::Service& ptp_service) {
  const auto& service = static_cast<const PtpService&>(ptp_service);
  return [&service] { return service.BuildSnapshot(); };
}
