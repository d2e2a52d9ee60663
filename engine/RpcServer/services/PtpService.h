#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RpcServer/services/PtpServiceFactory.h"
#include "ptp.grpc.pb.h"
#include "timing/GptpSnapshot.h"

// The gRPC service audio_worker.PtpService: the PTP and gPTP status once
// (GetPtpStatus) or as a stream (StreamPtpStatus) that sends the status at once,
// then once a second, and at once whenever the PTP slave reports a change of
// lock, grandmaster, parent, fault or observed domains (NotifyPtpChanged). A
// client that reads slowly gets the newest status after each completed write,
// never a backlog.
//
// The RPC thread builds it through MakePtpService (PtpServiceFactory.h), which
// keeps the generated API out of the thread's construction code.
class PtpService final : public audio_worker::PtpService::CallbackService {
 public:
  using Settings = PtpServiceSettings;
  using SettingsReader = PtpSettingsReader;
  using GptpReader = PtpGptpReader;

  // gptp: the gPTP port's snapshot; without one gPTP is reported as not enabled.
  // tick_period: the stream's periodic status (1 s in the engine).
  explicit PtpService(SettingsReader settings, GptpReader gptp = {},
                      std::chrono::milliseconds tick_period = std::chrono::seconds(1));
  ~PtpService() override;
  PtpService(const PtpService&) = delete;
  PtpService& operator=(const PtpService&) = delete;

  grpc::ServerUnaryReactor* GetPtpStatus(grpc::CallbackServerContext* context,
                                         const google::protobuf::Empty* request,
                                         audio_worker::PtpStatusResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::PtpStatusResponse>* StreamPtpStatus(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;

  // Queues the current status on every open stream of every live service.
  // Called on the PTP threads; installed as the PTP slave's status listener.
  static void NotifyPtpChanged();

  audio_worker::PtpStatusResponse BuildSnapshot() const;
  bool TickerRunning() const { return ticker_running_.load(); }
  std::size_t OpenStreams() const;
  // Called by a closing stream that found no stream left, before it wakes the
  // ticker to stop; a test opens a stream there. Set before any stream opens.
  void SetIdleCheckHookForTesting(std::function<void()> hook) { idle_check_hook_ = std::move(hook); }

  class PtpWriter;

 private:
  void FillPtpStatus(audio_worker::PtpStatusResponse& status) const;
  void QueueOnAllWriters(const audio_worker::PtpStatusResponse& status);
  void EnsureTickerRunning();
  void StopTickerIfIdle();
  // Removes the writer from the list; true when it was listed.
  bool RemoveWriter(PtpWriter* writer);

  const SettingsReader settings_;
  const GptpReader gptp_;
  const std::chrono::milliseconds tick_period_;

  mutable std::mutex writers_lock_;
  std::vector<PtpWriter*> writers_;

  // The ticker runs while a stream is open. It stops itself when, woken or at
  // a tick, it finds the writer list empty under the ticker lock, which is
  // also the lock EnsureTickerRunning judges the running flag under: a stream
  // opened while the last one closes either keeps the ticker going or starts
  // it again. The stop flag is the destructor's.
  std::mutex ticker_lock_;  // taken before writers_lock_
  std::condition_variable ticker_wake_;
  std::atomic<bool> ticker_stop_{false};
  std::atomic<bool> ticker_running_{false};
  std::thread ticker_;
  std::function<void()> idle_check_hook_;

  static inline std::mutex instances_mutex_;
  static inline std::set<PtpService*> instances_;
};
