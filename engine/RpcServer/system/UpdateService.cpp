#include "RpcServer/system/UpdateServiceFactory.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <grpcpp/grpcpp.h>

#include "events/SystemEventManager.h"
#include "update/UpdateInstaller.h"
#include "update/UpdateManifest.h"
#include "system/OrvexCoreUtilities.h"
#include "auth/GrpcAuthCredentials.h"
#include "logging/Log.h"
#include "update.grpc.pb.h"

namespace fs = std::filesystem;

namespace {

using audio_worker::UpdateState;
using Severity = SystemEventManager::Severity;

constexpr std::size_t kPackageIdBytes = 12;
// Files of earlier uploads that a new upload clears from the updates folder.
constexpr const char* kStaleExtensions[] = {".msi", ".deb", ".rpm", ".dmg", ".part"};

// A complete, verified package in the updates folder.
struct StagedPackage {
  std::string id;
  std::string version;
  orvex::update::PackageInfo package;
  fs::path path;
  // Handed on with the package, so that its installer checks it again.
  orvex::update::SignedManifest signed_manifest;
  // The upload asked for a version that is not newer than the running one:
  // only then may the installer put an older package in place of the installed one.
  bool allow_downgrade = false;
};

// The process's update status: what GetUpdateStatus reports, the staged
// package and the one upload that may run at a time.
struct UpdateStatus {
  std::mutex mutex;
  UpdateState state = audio_worker::UPDATE_STATE_IDLE;
  std::string message;
  std::string target_version;
  std::optional<StagedPackage> staged;
  bool receiving = false;
};

UpdateStatus& Status() {
  static UpdateStatus status;
  return status;
}

void SetState(UpdateState state, const std::string& message, const std::string& target_version) {
  UpdateStatus& status = Status();
  std::lock_guard hold(status.mutex);
  status.state = state;
  status.message = message;
  status.target_version = target_version;
}

void Note(Severity severity, const std::string& title, const std::string& text) {
  LOG(WARNING) << "UpdateService: " << title << ": " << text;
  SystemEventManager::Instance().Note(severity, SystemEventManager::Category::kSystem, title, text);
}

std::string Who(const orvex::AuthPrincipal& caller) {
  return caller.name.empty() ? std::string("an anonymous caller") : caller.name;
}

std::string LowerHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The reactor of one upload stream: checks the first message against the
// signed manifest, streams the data into the partial file while hashing it,
// and stages the package when the size and digest match.
class PackageReader final : public grpc::ServerReadReactor<audio_worker::UploadUpdatePackageRequest> {
 public:
  PackageReader(grpc::CallbackServerContext* context, audio_worker::UploadUpdatePackageResponse* response)
      : caller_(orvex::CallerOf(*context)),
        response_(response),
        capability_(orvex::update::DetectCapability()),
        digest_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!capability_.can_self_update) {
      Fail(capability_.reason, false);
      return;
    }
    {
      UpdateStatus& status = Status();
      std::lock_guard hold(status.mutex);
      if (status.receiving) {
        Fail("another update package is being received", false);
        return;
      }
      if (status.state == audio_worker::UPDATE_STATE_INSTALLING) {
        Fail("an update is already being installed", false);
        return;
      }
      status.receiving = true;
      holds_receiving_ = true;
    }
    ReadNext();
  }

  void OnReadDone(bool ok) override {
    (void)read_handed_.load(std::memory_order_acquire);
    if (!ok) {
      // The end of the stream; a cancelled or early closed stream ends here too.
      End();
      return;
    }
    if (first_pending_) {
      first_pending_ = false;
      if (!First()) return;
    }
    if (!Append(request_.data())) return;
    ReadNext();
  }

  // Each read's reaction runs on whichever gRPC thread completes it, after the
  // reaction that started it: gRPC orders the two by locks of its own, and
  // this release, acquired first in the next reaction, states that order
  // where a race detector sees it.
  void ReadNext() {
    read_handed_.store(true, std::memory_order_release);
    StartRead(&request_);
  }

  void OnDone() override {
    ReleaseReceiving();
    delete this;
  }

 private:
  // Checks the first message and opens the partial file; false when the upload ended.
  bool First() {
    response_->set_user_data(request_.user_data());
    const std::string& file = request_.file();
    // The package is stored under the last component of the name, which must
    // be a file name of its own.
    const fs::path stored_name = fs::path(file).filename();
    if (file.empty() || file.find("..") != std::string::npos || stored_name.empty() || stored_name == ".") {
      Fail("the package file name is not valid", false);
      return false;
    }
    selection_ = orvex::update::SelectPackage(request_.manifest(), request_.manifest_signature(), request_.version(),
                                              file, capability_.platform, capability_.arch, capability_.package_kind);
    if (!selection_.error.empty()) {
      Note(Severity::kWarning, "Update package refused", Who(caller_) + ": " + selection_.error);
      Fail(selection_.error, false);
      return false;
    }
    signed_manifest_ = {request_.manifest(), request_.manifest_signature()};
    request_allows_downgrade_ = request_.allow_downgrade();
    const std::string current = orvex::update::CurrentVersion();
    if (!request_.allow_downgrade() &&
        orvex::update::CompareVersions(orvex::update::NumericVersion(request_.version()),
                                       orvex::update::NumericVersion(current)) <= 0) {
      Fail("this core already runs " + current + ", which is not older than " + request_.version(), false);
      return false;
    }
    if (selection_.package.size > static_cast<std::uint64_t>(kMaxUpdatePackageBytes)) {
      Fail("the package is larger than " + std::to_string(kMaxUpdatePackageBytes / (1024 * 1024)) + " MiB", false);
      return false;
    }

    // This upload may have begun before an install of the staged package
    // was applied; that install's package must stay where its installer
    // looks. The staged package is let go first, so that no apply can take
    // it once its file may be cleared away.
    bool installing = false;
    {
      UpdateStatus& status = Status();
      std::lock_guard hold(status.mutex);
      installing = status.state == audio_worker::UPDATE_STATE_INSTALLING;
      if (!installing) status.staged.reset();
    }
    if (installing) {
      Fail("an update is already being installed", false);
      return false;
    }
    const fs::path folder = orvex::update::UpdatesDir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string extension = it->path().extension().string();
      for (const char* stale : kStaleExtensions) {
        std::error_code removeError;
        if (extension == stale) fs::remove(it->path(), removeError);
      }
    }
    final_path_ = folder / stored_name;
    partial_path_ = final_path_;
    partial_path_ += ".part";
    out_.open(partial_path_, std::ios::binary | std::ios::trunc);
    created_ = true;
    if (!out_ || !digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
      Fail("could not create " + partial_path_.string(), true);
      return false;
    }
    SetState(audio_worker::UPDATE_STATE_RECEIVING, "receiving " + file, request_.version());
    LOG(INFO) << "UpdateService: receiving " << file << " (" << selection_.package.size << " bytes) for "
              << request_.version() << " from " << Who(caller_);
    return true;
  }

  // Writes one piece; false when the upload ended.
  bool Append(const std::string& data) {
    if (received_ + data.size() > selection_.package.size) {
      Fail("more data was sent than the manifest lists for " + selection_.package.file, true);
      return false;
    }
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_ || EVP_DigestUpdate(digest_.get(), data.data(), data.size()) != 1) {
      Fail("could not write the package to " + partial_path_.string(), true);
      return false;
    }
    received_ += data.size();
    return true;
  }

  void End() {
    if (first_pending_) {
      Fail("no package was sent", false);
      return;
    }
    out_.close();
    if (!out_) {
      Fail("could not write the package to " + partial_path_.string(), true);
      return;
    }
    if (received_ != selection_.package.size) {
      Fail("received " + std::to_string(received_) + " bytes, but the manifest lists " +
               std::to_string(selection_.package.size),
           true);
      return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(digest_.get(), digest, &digest_size) != 1 ||
        LowerHex(digest, digest_size) != LowerAscii(selection_.package.sha256)) {
      Fail("the package does not match the SHA-256 in the signed manifest", true);
      return;
    }
    std::error_code ec;
    std::string move_error;
    if (!OrvexCoreUtilities::moveIntoPlaceDurably(partial_path_.string(), final_path_.string(), &move_error)) {
      Fail("could not store the package: " + move_error, true);
      return;
    }
    unsigned char id[kPackageIdBytes];
    if (RAND_bytes(id, sizeof id) != 1) {
      fs::remove(final_path_, ec);
      Fail("could not store the package: no random id could be made", true);
      return;
    }
    const std::string package_id = LowerHex(id, sizeof id);
    {
      UpdateStatus& status = Status();
      std::lock_guard hold(status.mutex);
      status.staged =
          StagedPackage{package_id,  selection_.version, selection_.package, final_path_, signed_manifest_,
                        request_allows_downgrade_};
      status.state = audio_worker::UPDATE_STATE_STAGED;
      status.message = "ready to install " + selection_.version;
      status.target_version = selection_.version;
    }
    Note(Severity::kInfo, "Update package received",
         Who(caller_) + " uploaded OrvexCore " + selection_.version + " (" + selection_.package.file + ")");
    finished_ = true;
    response_->set_ok(true);
    response_->set_package_id(package_id);
    response_->set_version(selection_.version);
    Finish();
  }

  // Ends the upload with the error; with clean-up the partial file goes and
  // the status says FAILED.
  void Fail(const std::string& message, bool clean_up) {
    if (finished_) return;
    finished_ = true;
    if (clean_up) {
      if (out_.is_open()) out_.close();
      std::error_code ec;
      if (created_) fs::remove(partial_path_, ec);
      SetState(audio_worker::UPDATE_STATE_FAILED, message, selection_.version);
    }
    LOG(ERROR) << "UploadUpdatePackage refused: " << message;
    response_->set_ok(false);
    response_->set_error(message);
    Finish();
  }

  // Ends the stream with the response. The upload slot is free from here on,
  // so a client that starts its next upload on the reply is not refused.
  void Finish() {
    ReleaseReceiving();
    grpc::ServerReadReactor<audio_worker::UploadUpdatePackageRequest>::Finish(grpc::Status::OK);
  }

  void ReleaseReceiving() {
    if (!holds_receiving_) return;
    holds_receiving_ = false;
    UpdateStatus& status = Status();
    std::lock_guard hold(status.mutex);
    status.receiving = false;
  }

  const orvex::AuthPrincipal caller_;
  audio_worker::UploadUpdatePackageResponse* const response_;
  audio_worker::UploadUpdatePackageRequest request_;
  const orvex::update::Capability capability_;
  orvex::update::ManifestSelection selection_;
  // From the first message: the later ones carry only pieces of the package.
  orvex::update::SignedManifest signed_manifest_;
  bool request_allows_downgrade_ = false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
  std::ofstream out_;
  fs::path final_path_;
  fs::path partial_path_;
  std::uint64_t received_ = 0;
  bool first_pending_ = true;
  bool finished_ = false;
  bool holds_receiving_ = false;
  bool created_ = false;
  std::atomic<bool> read_handed_{false};
};

class UpdateService final : public audio_worker::UpdateService::CallbackService {
 public:
  UpdateService() {
    orvex::update::ReconcileOnStartup();
    const orvex::update::LastResult last = orvex::update::ReadLastResult();
    if (last.found && last.unix_ms >= 1)
      LOG(INFO) << "UpdateService: last update " << (last.ok ? "succeeded" : "failed") << ": " << last.message;
  }

  grpc::ServerUnaryReactor* GetUpdateCapability(grpc::CallbackServerContext* context,
                                                const audio_worker::GetUpdateCapabilityRequest* request,
                                                audio_worker::GetUpdateCapabilityResponse* response) override {
    const orvex::update::Capability capability = orvex::update::DetectCapability();
    response->set_user_data(request->user_data());
    response->set_platform(capability.platform);
    response->set_arch(capability.arch);
    response->set_package_kind(capability.package_kind);
    const auto mode = static_cast<int>(capability.run_mode);
    response->set_run_mode(mode >= 0 && mode <= 3 ? static_cast<audio_worker::UpdateRunMode>(mode + 1)
                                                  : audio_worker::UPDATE_RUN_MODE_UNKNOWN);
    response->set_can_self_update(capability.can_self_update);
    response->set_reason(capability.reason);
    response->set_current_version(orvex::update::CurrentVersion());
    response->set_max_package_bytes(kMaxUpdatePackageBytes);
    return Finished(context);
  }

  grpc::ServerReadReactor<audio_worker::UploadUpdatePackageRequest>* UploadUpdatePackage(
      grpc::CallbackServerContext* context, audio_worker::UploadUpdatePackageResponse* response) override {
    return new PackageReader(context, response);
  }

  grpc::ServerUnaryReactor* ApplyUpdate(grpc::CallbackServerContext* context,
                                        const audio_worker::ApplyUpdateRequest* request,
                                        audio_worker::ApplyUpdateResponse* response) override {
    response->set_user_data(request->user_data());
    const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
    StagedPackage staged;
    std::string error;
    {
      UpdateStatus& status = Status();
      std::lock_guard hold(status.mutex);
      if (status.state == audio_worker::UPDATE_STATE_INSTALLING) {
        error = "an update is already being installed";
      } else if (!status.staged || status.staged->id != request->package_id()) {
        error = "no uploaded package has that id; upload it again";
      } else {
        staged = *status.staged;
        status.state = audio_worker::UPDATE_STATE_INSTALLING;
        status.message = "installing " + staged.version;
        status.target_version = staged.version;
      }
    }
    if (error.empty()) {
      error = orvex::update::Install(staged.path, staged.package, staged.version, staged.signed_manifest,
                                     staged.allow_downgrade);
      if (!error.empty()) {
        SetState(audio_worker::UPDATE_STATE_FAILED, error, staged.version);
        Note(Severity::kWarning, "Update failed to start", Who(caller) + ": " + error);
      }
    }
    if (!error.empty()) {
      LOG(ERROR) << "ApplyUpdate refused: " << error;
      response->set_error(error);
      return Finished(context);
    }
    Note(Severity::kWarning, "Installing update",
         Who(caller) + " started the update to OrvexCore " + staged.version + "; the core restarts when it finishes");
    response->set_ok(true);
    response->set_core_will_restart(true);
    return Finished(context);
  }

  grpc::ServerUnaryReactor* GetUpdateStatus(grpc::CallbackServerContext* context,
                                            const audio_worker::GetUpdateStatusRequest* request,
                                            audio_worker::GetUpdateStatusResponse* response) override {
    response->set_user_data(request->user_data());
    {
      UpdateStatus& status = Status();
      std::lock_guard hold(status.mutex);
      response->set_state(status.state);
      response->set_message(status.message);
      response->set_target_version(status.target_version);
    }
    const orvex::update::LastResult last = orvex::update::ReadLastResult();
    if (last.found) {
      response->set_last_result_version(last.version);
      response->set_last_result_ok(last.ok);
      response->set_last_result_message(last.message);
      response->set_last_result_unix_ms(last.unix_ms);
    }
    return Finished(context);
  }

 private:
  static grpc::ServerUnaryReactor* Finished(grpc::CallbackServerContext* context) {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

std::unique_ptr<grpc::Service> MakeUpdateService() { return std::make_unique<UpdateService>(); }

void ResetUpdateStatus() {
  UpdateStatus& status = Status();
  std::lock_guard hold(status.mutex);
  status.state = audio_worker::UPDATE_STATE_IDLE;
  status.message.clear();
  status.target_version.clear();
  status.staged.reset();
  status.receiving = false;
}
