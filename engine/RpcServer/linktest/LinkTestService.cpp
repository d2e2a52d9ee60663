// audio_worker.LinkTestService: one core's side of a link test over a
// bidirectional stream (RunLinkTest: a plan, then Go and Cancel from the
// client; Accepted, Ready, progress, step results and Finished back), the
// report joined from both cores' results, and the stored reports.
//
// Each RunLinkTest call has its own reactor, which owns at most one runner
// and writes the runner's updates back in order, one write in flight. One
// test runs per core at a time; the claim is held until the test has told its
// end, or the call is over.

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/RpcPeerNames.h"
#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "link_test.grpc.pb.h"

#include "RpcServer/linktest/LinkTestServiceFactory.h"
#include "events/SystemEventManager.h"
#include "auth/GrpcAuth.h"
#include "linktest/LinkTestPlan.h"
#include "linktest/LinkTestReport.h"
#include "linktest/LinkTestRunner.h"
#include "linktest/ReportStore.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "system/DataFolder.h"
#include "timing/PtpWorker.h"
#include "auth/RpcPeer.h"

namespace {

using audio_worker::LinkTestCommand;
using audio_worker::LinkTestUpdate;
using orvex::linktest::LinkTestRunner;

constexpr const char* kRunningCondition = "link_test/running";
constexpr std::size_t kKeptReports = 20;
// A listing of reports is one answer, which a client takes up to gRPC's
// default 4 MiB: a long sustained test's report runs to megabytes (a sample
// every report interval, from both cores), so twenty of them would make an
// answer no client reads, and no report could be listed at all.
constexpr std::size_t kListingAnswerBytes = 4u << 20;

// A report's bytes in a listing: its own and the tag and length that frame it.
std::size_t ListedBytes(const audio_worker::LinkTestReport& report) { return report.ByteSizeLong() + 11; }

// A client's text (a test id, an address, a cancel's reason) as a log line
// carries it: escaped, so that no client starts a line of its own, and a
// reason cut where a refusal's quote is, so that no cancel logs megabytes.
std::string ForLog(std::string_view text) {
  const std::size_t cut = std::min(text.size(), kMaxQuotedBytes);
  std::string logged = EscapeForLog(text.substr(0, cut));
  if (cut < text.size()) logged += " [... " + std::to_string(text.size() - cut) + " more bytes]";
  return logged;
}

struct LinkTestSettings {
  bool enabled = true;
  orvex::linktest::RunnerLimits limits;
};

LinkTestSettings SettingsOf(const orvex::ArcRwLock<orvex::SystemConfig>& settings) {
  const auto config = settings.read();
  LinkTestSettings values;
  values.enabled = config->data.link_test_enabled;
  values.limits.max_mbps = config->data.max_mbps;
  values.limits.max_duration_s = config->data.max_duration_s.count();
  return values;
}

orvex::linktest::ClockSource PtpClock() {
  orvex::linktest::ClockSource clock;
  clock.ptp_now_ns = [] { return PtpWorker::GetPtpTime().totalNanoseconds(); };
  clock.grandmaster = []() -> std::uint64_t {
    if (!PtpWorker::GetPtpSynced()) return 0;
    const auto grandmaster = PtpWorker::GetGrandmaster();
    return grandmaster ? grandmaster->identity : 0;
  };
  return clock;
}

class RunLinkTestReactor final : public grpc::ServerBidiReactor<LinkTestCommand, LinkTestUpdate> {
 public:
  RunLinkTestReactor(std::string peer, std::function<bool()> live_streams, LinkTestSettings settings)
      : peer_(std::move(peer)), live_streams_(std::move(live_streams)), settings_(settings) {
    StartRead(&command_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      CancelRunner("the Admin stream closed");
      std::lock_guard hold(mutex_);
      if (!runner_) FinishLocked(grpc::Status::OK);
      return;
    }
    switch (command_.command_case()) {
      case LinkTestCommand::kCancel:
        CancelRunner(command_.cancel().reason());
        break;
      case LinkTestCommand::kGo: {
        std::lock_guard hold(mutex_);
        if (runner_) runner_->Go(command_.go().step());
        break;
      }
      case LinkTestCommand::kPlan:
        TakePlan(command_.plan());
        break;
      default:
        break;
    }
    std::lock_guard hold(mutex_);
    if (!finished_) StartRead(&command_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard hold(mutex_);
    in_flight_ = false;
    if (ok) {
      queue_.pop_front();
      WriteNextLocked();
      return;
    }
    queue_.clear();
    if (runner_) runner_->Cancel();
    FinishLocked(grpc::Status::OK);
  }

  void OnCancel() override { CancelRunner("the call was cancelled"); }

  void OnDone() override {
    std::unique_ptr<LinkTestRunner> runner;
    {
      std::lock_guard hold(mutex_);
      done_ = true;
      runner = std::move(runner_);
    }
    if (runner) {
      runner->Cancel();
      runner->Join();
      runner.reset();
      ReleaseClaim();
    }
    delete this;
  }

  void Emit(const LinkTestUpdate& update) {
    std::lock_guard hold(mutex_);
    if (done_ || finished_) return;
    if (update.has_finished()) {
      const bool cancelled = update.finished().cancelled();
      SystemEventManager::Instance().Note(
          cancelled ? SystemEventManager::Severity::kWarning : SystemEventManager::Severity::kInfo,
          SystemEventManager::Category::kStreams, cancelled ? "Link test cancelled" : "Link test finished",
          "Test " + test_id_);
      // The core is free before the client can read that the test ended, so
      // a test it starts on reading "finished" is not refused.
      ReleaseClaimLocked();
      finishing_ = true;
    }
    queue_.push_back(update);
    WriteNextLocked();
  }

 private:
  void TakePlan(const audio_worker::LinkTestPlan& received) {
    {
      std::lock_guard hold(mutex_);
      if (runner_) {
        // A client that sends plans faster than it reads would otherwise
        // make the queue hold one refusal per plan: one refusal still
        // waiting to be written answers every plan sent before it goes.
        if (RefusalWaitingLocked()) return;
        LinkTestUpdate update;
        update.mutable_error()->set_message("a plan was already sent on this stream");
        queue_.push_back(update);
        WriteNextLocked();
        return;
      }
      if (!settings_.enabled) {
        FinishLocked(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                  "link tests are turned off ([link_test] enabled = false)"));
        return;
      }
    }
    audio_worker::LinkTestPlan plan = received;
    if (const std::string error = orvex::linktest::NormalizePlan(plan, settings_.limits); !error.empty()) {
      std::lock_guard hold(mutex_);
      FinishLocked(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error));
      return;
    }
    if (!LinkTestRunner::TryClaim()) {
      std::lock_guard hold(mutex_);
      FinishLocked(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "a link test is already running on this core"));
      return;
    }
    const bool source = plan.role() == audio_worker::LINK_TEST_ROLE_SOURCE;
    const auto& other = source ? plan.destination() : plan.source();
    const std::string other_text = other.address() + ":" + std::to_string(other.port());
    LOG(INFO) << "LinkTest " << ForLog(plan.test_id()) << ": starting as " << (source ? "source" : "destination")
              << " with " << ForLog(other_text) << ", for " << peer_;
    SystemEventManager::Instance().Raise(kRunningCondition, SystemEventManager::Severity::kInfo,
                                         SystemEventManager::Category::kStreams, "Link test running",
                                         "Test " + plan.test_id() + " with " + other_text + " may load the network");
    LinkTestRunner::Hooks hooks;
    hooks.emit = [this](const LinkTestUpdate& update) { Emit(update); };
    hooks.clock = PtpClock();
    hooks.live_streams = live_streams_;
    hooks.core_id = orvex::GrpcAuth::Instance().core_id();
    hooks.max_mbps = settings_.limits.max_mbps;
    const std::string test_id = plan.test_id();
    auto runner = std::make_unique<LinkTestRunner>(std::move(plan), std::move(hooks));
    LinkTestRunner* started = nullptr;
    {
      std::lock_guard hold(mutex_);
      claimed_ = true;
      if (done_) {
        ReleaseClaimLocked();
        return;
      }
      test_id_ = test_id;
      runner_ = std::move(runner);
      started = runner_.get();
    }
    started->Start();
  }

  // An error update queued and not yet being written.
  bool RefusalWaitingLocked() const {
    return std::any_of(queue_.begin() + (in_flight_ ? 1 : 0), queue_.end(),
                       [](const LinkTestUpdate& update) { return update.has_error(); });
  }

  // A test that has told its end is over: the close of its stream that
  // follows (the client's, or the one that ends the call) cancels nothing.
  void CancelRunner(const std::string& reason) {
    std::lock_guard hold(mutex_);
    if (!runner_ || finishing_) return;
    LOG(INFO) << "LinkTest " << ForLog(test_id_) << ": cancelling: " << ForLog(reason);
    runner_->Cancel();
  }

  void WriteNextLocked() {
    if (in_flight_ || finished_) return;
    if (queue_.empty()) {
      if (finishing_) FinishLocked(grpc::Status::OK);
      return;
    }
    in_flight_ = true;
    StartWrite(&queue_.front());
  }

  void ReleaseClaim() {
    std::lock_guard hold(mutex_);
    ReleaseClaimLocked();
  }

  // Once per claim: after it, the claim may already be another stream's.
  // The running condition ends first: released before it, a test another
  // stream started in between had its condition cleared by this one's end.
  void ReleaseClaimLocked() {
    if (!claimed_) return;
    claimed_ = false;
    SystemEventManager::Instance().Clear(kRunningCondition);
    LinkTestRunner::Release();
  }

  void FinishLocked(const grpc::Status& status) {
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  const std::string peer_;
  const std::function<bool()> live_streams_;
  const LinkTestSettings settings_;
  LinkTestCommand command_;
  std::unique_ptr<LinkTestRunner> runner_;
  std::string test_id_;
  std::mutex mutex_;
  std::deque<LinkTestUpdate> queue_;
  bool in_flight_ = false;
  bool finished_ = false;
  bool finishing_ = false;
  bool done_ = false;
  bool claimed_ = false;
};

}  // namespace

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

LinkTestService::LinkTestService(std::function<bool()> live_streams, orvex::ArcRwLock<orvex::SystemConfig> settings)
    : live_streams_(std::move(live_streams)), settings_(std::move(settings)) {}

std::filesystem::path LinkTestService::ReportFolder() {
  const std::filesystem::path root = orvex::datafolder::Root();
  return root.empty() ? std::filesystem::path() : root / "link_tests";
}

grpc::ServerBidiReactor<LinkTestCommand, LinkTestUpdate>* LinkTestService::RunLinkTest(
    grpc::CallbackServerContext* context) {
  return new RunLinkTestReactor(orvex::RpcPeerText(orvex::PeerOf(*context)), live_streams_, SettingsOf(settings_));
}

grpc::ServerUnaryReactor* LinkTestService::BuildLinkTestReport(grpc::CallbackServerContext* context,
                                                               const audio_worker::BuildLinkTestReportRequest* request,
                                                               audio_worker::BuildLinkTestReportResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  audio_worker::BuildLinkTestReportRequest copy = *request;
  copy.mutable_plan()->set_role(audio_worker::LINK_TEST_ROLE_SOURCE);
  if (const std::string error = orvex::linktest::NormalizePlan(*copy.mutable_plan(), SettingsOf(settings_).limits);
      !error.empty()) {
    response->set_error(error);
    reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error));
    return reactor;
  }
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  *response->mutable_report() = orvex::linktest::BuildReport(copy, now_ms);
  // The report repeats what the results carry (each step's details in its
  // explanation too): results the core read whole could make an answer past
  // what a client reads, which it then refused as too large, the report and
  // any reason lost.
  if (const std::size_t answer = response->ByteSizeLong(); answer > kListingAnswerBytes) {
    const std::string error = "the report would take " + std::to_string(answer) + " bytes, more than the " +
                              std::to_string(kListingAnswerBytes) +
                              " a client reads in one answer: use a longer sustained.report_interval_s, or shorter details";
    response->Clear();
    response->set_error(error);
    reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error));
    return reactor;
  }
  if (request->save()) {
    const std::filesystem::path folder = ReportFolder();
    // A report no listing could hold, even asked for by its test id alone,
    // would be kept where no client ever reads it.
    const std::size_t listed = ListedBytes(response->report());
    const std::string reason =
        folder.empty()                ? "the data folder could not be found"
        : listed > kListingAnswerBytes ? "it takes " + std::to_string(listed) + " bytes in a listing, more than the " +
                                             std::to_string(kListingAnswerBytes) +
                                             " a listing of reports holds; use a longer report_interval_s"
                                       : orvex::linktest::SaveReport(folder, response->report(), kKeptReports);
    if (!reason.empty()) {
      LOG(WARNING) << "LinkTest " << ForLog(request->plan().test_id()) << ": report not saved: " << reason;
      response->set_error("report built but not saved: " + reason);
    }
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* LinkTestService::GetLinkTestReports(grpc::CallbackServerContext* context,
                                                              const audio_worker::GetLinkTestReportsRequest* request,
                                                              audio_worker::GetLinkTestReportsResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  const std::filesystem::path folder = ReportFolder();
  if (!folder.empty()) {
    // Newest first, as many as the answer holds: a report that would take the
    // answer past what a client reads is left out (and named in the log),
    // older ones that fit still come; a test id or a limit of 1 reaches it.
    // The limit counts the reports answered, so the store's newest are all
    // read: one left out for its size makes room for an older one.
    const std::size_t wanted = request->limit() == 0 ? kKeptReports : request->limit();
    std::size_t answer_bytes = 0;
    std::vector<std::string> left_out;
    for (auto& report : orvex::linktest::LoadReports(folder, std::numeric_limits<std::size_t>::max(), request->test_id())) {
      if (static_cast<std::size_t>(response->reports_size()) >= wanted) break;
      // The report's bytes and the tag and length that frame it in the answer.
      const std::size_t bytes = ListedBytes(report);
      if (bytes > kListingAnswerBytes - answer_bytes) {
        left_out.push_back(report.test_id());
        continue;
      }
      answer_bytes += bytes;
      *response->add_reports() = std::move(report);
    }
    for (const std::string& test_id : left_out)
      LOG(WARNING) << "GetLinkTestReports: the report of test " << EscapeForLog(test_id)
                   << " is left out of the answer, which holds at most " << kListingAnswerBytes
                   << " bytes of reports; ask for its test id alone";
  }
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

std::unique_ptr<grpc::Service> MakeLinkTestService(std::function<bool()> live_streams,
                                                   orvex::ArcRwLock<orvex::SystemConfig> settings) {
  return std::make_unique<LinkTestService>(std::move(live_streams), std::move(settings));
}
