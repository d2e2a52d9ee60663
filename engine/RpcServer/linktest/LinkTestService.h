#pragma once

// audio_worker.LinkTestService: one core's side of a link test over a
// bidirectional stream (RunLinkTest: a plan, then Go and Cancel from the
// client; Accepted, Ready, progress, step results and Finished back), the
// report joined from both cores' results, and the stored reports.
//
// Each RunLinkTest call has its own reactor, which owns at most one runner
// and writes the runner's updates back in order, one write in flight. One
// test runs per core at a time; the claim is held until the test has told its
// end, or the call is over.

#include <filesystem>
#include <functional>

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "link_test.grpc.pb.h"

class LinkTestService final : public audio_worker::LinkTestService::CallbackService {
 public:
  LinkTestService(std::function<bool()> live_streams, orvex::ArcRwLock<orvex::SystemConfig> settings);

  grpc::ServerBidiReactor<audio_worker::LinkTestCommand, audio_worker::LinkTestUpdate>* RunLinkTest(
      grpc::CallbackServerContext* context) override;
  grpc::ServerUnaryReactor* BuildLinkTestReport(grpc::CallbackServerContext* context,
                                                const audio_worker::BuildLinkTestReportRequest* request,
                                                audio_worker::BuildLinkTestReportResponse* response) override;
  grpc::ServerUnaryReactor* GetLinkTestReports(grpc::CallbackServerContext* context,
                                               const audio_worker::GetLinkTestReportsRequest* request,
                                               audio_worker::GetLinkTestReportsResponse* response) override;

  // "link_tests" in the data folder; empty when there is none.
  static std::filesystem::path ReportFolder();

 private:
  std::function<bool()> live_streams_;
  orvex::ArcRwLock<orvex::SystemConfig> settings_;
};
