#pragma once

// The gRPC service audio_worker.DiagnosticService: media clock positions of
// the streams, raw samples of one pool channel, the 256 pool slots, statistics
// resets, and two server streams driven by the service's ticker every 100 ms:
// the level of every active channel, outbound stream channel and output device
// channel (one write in flight and at most one update owed per client), and
// the engine's log lines from the GrpcLogger (at most 4096 queued per client,
// the oldest dropped with a notice). Callback API. Included only by .cpp files
// and this service's tests; the RPC thread builds it through
// MakeDiagnosticService (DiagnosticServiceFactory.h).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "outbound/OutboundStreamManager.h"
#include "RpcServer/audio/DiagnosticServiceFactory.h"
#include "diagnostic_tools.grpc.pb.h"
#include "logging/ILogStreamWriter.h"

class AudioChannelManager;
class GrpcLogger;
class InboundStreamManager;
class OutputDeviceManager;
class StreamAudioDbLevelsReactor;

// One open StreamLogs call: a bounded queue of the log lines the GrpcLogger
// hands it, written one at a time when the ticker or a finished write asks.
class StreamLogsReactor final : public grpc::ServerWriteReactor<audio_worker::StreamLogsResponse>,
                                public ILogStreamWriter {
 public:
  static constexpr std::size_t kQueueLimit = 4096;
  // The bytes of queued message texts it holds at most: a line may be 16 KiB
  // long, so 4096 of them alone would hold 64 MiB for each client that reads
  // nothing. 4096 lines of 512 bytes fit.
  static constexpr std::size_t kQueueByteLimit = 2u << 20;

  StreamLogsReactor(std::shared_ptr<GrpcLogger> logger, orvex::log::LogSeverity min_severity);
  ~StreamLogsReactor() override;

  orvex::log::LogSeverity min_severity() const override { return min_severity_; }
  void EnqueueLogEntry(orvex::log::LogSeverity severity, int64_t seconds, int32_t nanos, std::string text) override;

  // Starts the write of the queue's head unless one is in flight, the call is
  // finished or nothing is queued.
  void StartNextWrite();

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  // What is queued (the message being written not included), for tests.
  std::vector<audio_worker::StreamLogsResponse> QueuedForTesting() const;

 private:
  void StartNextWriteLocked();
  void FinishOnceLocked(grpc::Status status);

  const std::shared_ptr<GrpcLogger> logger_;
  const orvex::log::LogSeverity min_severity_;
  std::atomic<bool> accepting_{true};
  mutable std::mutex mutex_;
  std::deque<audio_worker::StreamLogsResponse> queue_;
  std::size_t queued_bytes_ = 0;  // the message texts of queue_
  audio_worker::StreamLogsResponse writing_;
  std::uint64_t dropped_ = 0;
  bool write_in_flight_ = false;
  bool finished_ = false;
  std::uint64_t open_token_ = 0;
};

class DiagnosticService final : public audio_worker::DiagnosticService::CallbackService {
 public:
  using StatisticsSources = DiagnosticStatisticsSources;
  using SessionLabelSource = std::function<std::unordered_map<std::uint32_t, std::string>()>;
  using PacketForwardingLevelsSource = std::function<std::vector<Orvex::StreamLevels>()>;

  DiagnosticService(std::shared_ptr<AudioChannelManager> channels, std::shared_ptr<InboundStreamManager> inbound,
                    std::shared_ptr<OutboundStreamManager> outbound,
                    std::shared_ptr<OutputDeviceManager> output_devices, std::shared_ptr<GrpcLogger> logger);
  ~DiagnosticService() override;
  DiagnosticService(const DiagnosticService&) = delete;
  DiagnosticService& operator=(const DiagnosticService&) = delete;

  grpc::ServerUnaryReactor* GetCurrentMediaClocks(grpc::CallbackServerContext* context,
                                                  const audio_worker::GetCurrentMediaClocksRequest* request,
                                                  audio_worker::GetCurrentMediaClocksResponse* response) override;
  grpc::ServerUnaryReactor* GetAudioChannelBuffer(grpc::CallbackServerContext* context,
                                                  const audio_worker::GetAudioChannelBufferRequest* request,
                                                  audio_worker::GetAudioChannelBufferResponse* response) override;
  grpc::ServerUnaryReactor* GetAudioChannels(grpc::CallbackServerContext* context,
                                             const audio_worker::GetAudioChannelsRequest* request,
                                             audio_worker::GetAudioChannelsResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::StreamAudioDbLevelsResponse>* StreamAudioDbLevels(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerWriteReactor<audio_worker::StreamLogsResponse>* StreamLogs(
      grpc::CallbackServerContext* context, const audio_worker::StreamLogsRequest* request) override;
  grpc::ServerUnaryReactor* ResetStreamStatistics(grpc::CallbackServerContext* context,
                                                  const audio_worker::ResetStreamStatisticsRequest* request,
                                                  audio_worker::ResetStreamStatisticsResponse* response) override;

  void SetStatisticsSources(StatisticsSources sources);

  static void SetSessionLabelSource(SessionLabelSource source);
  static std::unordered_map<std::uint32_t, std::string> SessionLabels();
  static void SetPacketForwardingLevelsSource(PacketForwardingLevelsSource source);
  static std::vector<Orvex::StreamLevels> PacketForwardingLevels();

  // The two halves of a tick, at once: a level write (or an owed update) for
  // every open level stream, true when any is open; the next write of every
  // open log stream.
  static bool SendDbLevelsUpdate();
  static void PumpLogWriters();

  static audio_worker::LogSeverity AbslToProtoSeverity(orvex::log::LogSeverity severity);

 private:
  friend class StreamAudioDbLevelsReactor;
  friend class StreamLogsReactor;

  void TickerThreadFunc();

  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<InboundStreamManager> inbound_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<OutputDeviceManager> output_devices_;
  std::shared_ptr<GrpcLogger> logger_;
  std::mutex reset_mutex_;
  std::mutex sources_mutex_;
  StatisticsSources sources_;
  std::atomic<bool> stop_{false};
  std::mutex ticker_mutex_;
  std::condition_variable ticker_wake_;
  std::thread ticker_;

  // Process-wide: the open streams of every instance, and the sources the RPC server installs.
  static std::mutex db_levels_writer_locker_;
  static std::vector<StreamAudioDbLevelsReactor*> db_levels_writers_;
  static std::mutex log_writers_locker_;
  static std::vector<StreamLogsReactor*> log_writers_;
  static std::mutex session_label_source_mutex_;
  static SessionLabelSource session_label_source_;
  static std::mutex packet_forwarding_levels_mutex_;
  static PacketForwardingLevelsSource packet_forwarding_levels_source_;
};
