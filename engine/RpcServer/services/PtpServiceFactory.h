#pragma once

// What the RPC thread needs to build audio_worker.PtpService, without the
// generated API: the class itself is in PtpService.h.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "timing/GptpSnapshot.h"

namespace audio_worker {
class PtpStatusResponse;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

// The engine settings a PTP status reports, read at each status under the
// settings' shared lock.
struct PtpServiceSettings {
  bool free_running = false;          // ignore_master_clock
  std::string interface_address;      // IPv4 text of ptp_interface_address
};
using PtpSettingsReader = std::function<PtpServiceSettings()>;
using PtpGptpReader = std::function<orvex::GptpSnapshot()>;

// gptp: the gPTP port's snapshot; without one gPTP is reported as not enabled.
// tick_period: the stream's periodic status (1 s in the engine).
std::unique_ptr<grpc::Service> MakePtpService(PtpSettingsReader settings, PtpGptpReader gptp = {},
                                              std::chrono::milliseconds tick_period = std::chrono::seconds(1));

// The status reader of a service made by MakePtpService, for the health
// monitor: each call builds the status the service would answer. The service
// must outlive the reader.
std::function<audio_worker::PtpStatusResponse()> PtpStatusReaderOf(const grpc::Service& ptp_service);
