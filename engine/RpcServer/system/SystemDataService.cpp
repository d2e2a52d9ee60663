#include "RpcServer/system/SystemDataService.h"

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "RpcServer/reactors/CallWorkers.h"
#include "common/LowerHex.h"
#include "auth/CoreRestart.h"
#include "auth/GrpcAuthCredentials.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "speech_to_text.pb.h"
#include "system.pb.h"
#include "system/DataFolder.h"

namespace {

constexpr char kAnonymousCaller[] = "an anonymous caller";

// Set while an upload is being received or staged.
std::atomic<bool> gUploadSlot{false};
// Set while a download's archive is being built or sent.
std::atomic<bool> gDownloadSlot{false};

std::string CallerLabel(const orvex::AuthPrincipal& principal) {
  return principal.name.empty() ? kAnonymousCaller : principal.name;
}

std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return orvex::LowerHex(std::span<const unsigned char>(digest.data(), length));
}

std::string LowerCased(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

template <typename T>
T MemberOr(const nlohmann::json& object, const char* name, T fallback) {
  const auto found = object.find(name);
  if (found == object.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return found->is_boolean() ? found->template get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return found->is_string() ? found->template get<std::string>() : fallback;
  } else {
    return found->is_number_integer() ? found->template get<T>() : fallback;
  }
}

// The speech models a backup's manifest lists; none when it is not an object
// with an array "models".
void AddBackupSpeechModels(const std::string& manifest, audio_worker::UploadDataFolderResponse& response) {
  if (manifest.empty()) return;
  const nlohmann::json parsed = nlohmann::json::parse(manifest, nullptr, false);
  if (!parsed.is_object()) return;
  const auto models = parsed.find("models");
  if (models == parsed.end() || !models->is_array()) return;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    auto* model = response.add_backup_speech_models();
    model->set_model_id(MemberOr<std::string>(entry, "model_id", {}));
    model->set_display_name(MemberOr<std::string>(entry, "display_name", {}));
    model->set_engine(static_cast<audio_worker::SpeechEngine>(MemberOr<std::int64_t>(entry, "engine", 0)));
    model->set_kind(static_cast<audio_worker::SpeechModelKind>(MemberOr<std::int64_t>(entry, "kind", 0)));
    if (const auto languages = entry.find("languages"); languages != entry.end() && languages->is_array()) {
      for (const auto& language : *languages)
        if (language.is_string()) model->add_languages(language.get<std::string>());
    }
    model->set_streaming(MemberOr<bool>(entry, "streaming", false));
    model->set_supports_translation(MemberOr<bool>(entry, "supports_translation", false));
    model->set_size_bytes(MemberOr<std::int64_t>(entry, "size_bytes", 0));
    model->set_memory_bytes(MemberOr<std::int64_t>(entry, "memory_bytes", 0));
    model->set_from_catalog(MemberOr<bool>(entry, "from_catalog", false));
    model->set_installed_unix_ms(MemberOr<std::int64_t>(entry, "installed_unix_ms", 0));
    if (const auto files = entry.find("files"); files != entry.end() && files->is_array()) {
      for (const auto& file : *files) {
        if (!file.is_object()) continue;
        auto* out = model->add_files();
        out->set_name(MemberOr<std::string>(file, "name", {}));
        out->set_url(MemberOr<std::string>(file, "url", {}));
        out->set_size_bytes(MemberOr<std::int64_t>(file, "size_bytes", 0));
        out->set_sha256(MemberOr<std::string>(file, "sha256", {}));
      }
    }
  }
}

grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

audio_worker::SystemActionStatus StatusOf(bool success) {
  return success ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL;
}

// A refused or failed download: finished with the status at once.
class FailedWrite final : public grpc::ServerWriteReactor<audio_worker::DataFolderChunk> {
 public:
  explicit FailedWrite(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

// The archive in 256 KiB chunks, one write in flight; the totals and the
// digest ride on the first chunk only. The archive is built on a worker
// thread; the call holds the download slot until it is done.
class DownloadWriter final : public grpc::ServerWriteReactor<audio_worker::DataFolderChunk> {
 public:
  DownloadWriter(orvex::AuthPrincipal caller, CallWorkers& workers) : caller_(std::move(caller)) {
    // Reading and compressing the folder takes seconds for a large one.
    workers.Start([this] { Build(); });
  }

  void OnWriteDone(bool ok) override {
    (void)built_.load(std::memory_order_acquire);
    if (!ok) {
      End(grpc::Status(grpc::StatusCode::CANCELLED, "the download was interrupted"));
      return;
    }
    chunk_.Clear();
    Next();
  }
  void OnCancel() override { cancelled_.store(true); }
  void OnDone() override { delete this; }

 private:
  // Runs on the worker; nothing of the reactor is touched after its last
  // write or its finish starts, since either may end the call at once.
  void Build() {
    orvex::datafolder::Summary summary;
    if (const std::string error = orvex::datafolder::BuildArchive(archive_, summary); !error.empty()) {
      LOG(ERROR) << "SystemService::DownloadDataFolder: " << error;
      End(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, error));
      return;
    }
    if (cancelled_.load()) {
      End(grpc::Status(grpc::StatusCode::CANCELLED, "the download was interrupted"));
      return;
    }
    // A backup that lacks files says so, naming the first few of them.
    std::string detail = CallerLabel(caller_) + ": " + std::to_string(summary.files) + " files, " +
                         std::to_string(archive_.size()) + " bytes compressed";
    if (summary.unreadable_count > 0) {
      constexpr std::size_t kNamedInEvent = 10;
      const bool one = summary.unreadable_count == 1;
      detail += "; " + std::to_string(summary.unreadable_count) + (one ? " file" : " files") +
                " could not be read and " + (one ? "is" : "are") + " not in the archive: ";
      for (std::size_t i = 0; i < summary.unreadable.size() && i < kNamedInEvent; ++i)
        detail += (i == 0 ? "" : ", ") + summary.unreadable[i];
      if (summary.unreadable_count > kNamedInEvent) detail += " and more";
    }
    SystemDataService::Note(summary.unreadable_count > 0 ? SystemEventManager::Severity::kWarning
                                                         : SystemEventManager::Severity::kInfo,
                            "Data folder downloaded", detail);
    chunk_.set_total_size(static_cast<std::int64_t>(archive_.size()));
    chunk_.set_sha256(Sha256Hex(archive_));
    chunk_.set_files(static_cast<std::int32_t>(summary.files));
    chunk_.set_file_bytes(static_cast<std::int64_t>(summary.file_bytes));
    for (const std::string& name : summary.unreadable) chunk_.add_unreadable_files(name);
    chunk_.set_unreadable_count(static_cast<std::int32_t>(
        std::min<std::uint64_t>(summary.unreadable_count, std::numeric_limits<std::int32_t>::max())));
    // Each write's reaction runs on a gRPC thread; gRPC orders it after the
    // write by locks of its own, and this release, acquired there, states
    // the order where a race detector sees it.
    built_.store(true, std::memory_order_release);
    Next();
  }

  // The client may ask for the next download as soon as it has this status,
  // before gRPC reports the call done: the archive and the slot go first.
  void End(const grpc::Status& status) {
    std::string().swap(archive_);
    gDownloadSlot.store(false);
    Finish(status);
  }

  void Next() {
    if (offset_ >= archive_.size()) {
      End(grpc::Status::OK);
      return;
    }
    const std::size_t length = std::min(archive_.size() - offset_, SystemDataService::kChunkSize);
    chunk_.set_data(archive_.substr(offset_, length));
    offset_ += length;
    StartWrite(&chunk_);
  }

  const orvex::AuthPrincipal caller_;
  std::string archive_;
  std::size_t offset_ = 0;
  audio_worker::DataFolderChunk chunk_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> built_{false};
};

// Receives an archive into a file of the data folder, hashing it as it
// comes, and stages it from there once the client has closed its side; every
// outcome travels in the response. A call that ends without the client's
// close (it broke off, or was cancelled) stages nothing. The file is removed
// when the call ends, whatever its outcome.
class UploadReader final : public grpc::ServerReadReactor<audio_worker::UploadDataFolderRequest> {
 public:
  UploadReader(grpc::CallbackServerContext* context, audio_worker::UploadDataFolderResponse* response,
               CallWorkers& workers)
      : context_(context),
        response_(response),
        principal_(orvex::CallerOf(*context)),
        workers_(workers),
        digest_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    LOG(INFO) << "SystemService::UploadDataFolder by " << principal_.name;
    if (const std::string refusal = orvex::CoreRestart::Instance().DataRefusal(principal_); !refusal.empty()) {
      SystemDataService::Note(SystemEventManager::Severity::kWarning, "Data folder upload refused",
                              CallerLabel(principal_) + ": " + refusal);
      Reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, refusal);
      return;
    }
    if (gUploadSlot.exchange(true)) {
      Reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, "another upload is being received");
      return;
    }
    holds_slot_ = true;
    ReadNext();
  }

  void OnReadDone(bool ok) override {
    (void)read_handed_.load(std::memory_order_acquire);
    if (ok) {
      if (first_) {
        first_ = false;
        response_->set_user_data(request_.user_data());
        expected_digest_ = LowerCased(request_.sha256());
        remove_speech_models_ = request_.speech_models() == audio_worker::SPEECH_MODELS_ON_RESTORE_REMOVE;
        if (!Open()) return;
      }
      const std::string& data = request_.data();
      if (received_ + data.size() > SystemDataService::kUploadLimit) {
        Reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID,
              "the archive is larger than " + std::to_string(SystemDataService::kUploadLimit >> 20) + " MiB");
        return;
      }
      if (!data.empty() && (std::fwrite(data.data(), 1, data.size(), file_) != data.size() ||
                            EVP_DigestUpdate(digest_.get(), data.data(), data.size()) != 1)) {
        Reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, "could not write the archive to " + path_.string());
        return;
      }
      received_ += data.size();
      ReadNext();
      return;
    }
    if (BrokenOff()) {
      LOG(WARNING) << "SystemService::UploadDataFolder: the upload of " << CallerLabel(principal_)
                   << " ended before the client finished sending; nothing was staged";
      End(grpc::Status(grpc::StatusCode::CANCELLED, "the upload was interrupted"));
      return;
    }
    if (received_ == 0) {
      Reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID, "no archive was sent");
      return;
    }
    if (std::fclose(std::exchange(file_, nullptr)) != 0) {
      Reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, "could not write the archive to " + path_.string());
      return;
    }
    if (!expected_digest_.empty() && DigestHex() != expected_digest_) {
      Reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID,
            "the archive does not match its sha256; it was corrupted on the way");
      return;
    }
    // Staging unpacks the archive: off the gRPC thread, on one the service joins.
    workers_.Start([this] { Stage(); });
  }

  void OnCancel() override { cancelled_.store(true); }

  void OnDone() override {
    if (holds_slot_) gUploadSlot.store(false);
    Discard();
    delete this;
  }

 private:
  // Each read's reaction runs on whichever gRPC thread completes it, after the
  // reaction that started it: gRPC orders the two by locks of its own, and
  // this release, acquired first in the next reaction, states that order
  // where a race detector sees it.
  void ReadNext() {
    read_handed_.store(true, std::memory_order_release);
    StartRead(&request_);
  }

  // The read failed because the call ended, not because the client closed its side.
  bool BrokenOff() const { return cancelled_.load() || context_->IsCancelled(); }

  // Creates the file the archive is received into, owner-only (an archive
  // holds the keys); one upload at a time, so an earlier one's is stale.
  // False once a reply was given.
  bool Open() {
    const std::filesystem::path root = orvex::datafolder::Root();
    if (root.empty()) {
      Reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID, "the data folder could not be found");
      return false;
    }
    path_ = root / orvex::datafolder::kRestoreUploadFile;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    file_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr || !digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
      if (file_ == nullptr && fd >= 0) ::close(fd);
      Reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, "could not create " + path_.string());
      return false;
    }
    return true;
  }

  std::string DigestHex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_.get(), digest.data(), &length) != 1) return {};
    return orvex::LowerHex(std::span<const unsigned char>(digest.data(), length));
  }

  // Closes and removes the received file; nothing when there is none.
  void Discard() {
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(std::exchange(path_, {}), ignored);
  }

  void Stage() {
    if (orvex::datafolder::ResetScheduled()) {
      Reply(audio_worker::SYSTEM_ACTION_STATUS_FAIL, "a reset to defaults is scheduled; restart the core first");
      return;
    }
    if (BrokenOff()) {
      End(grpc::Status(grpc::StatusCode::CANCELLED, "the upload was interrupted"));
      return;
    }
    orvex::datafolder::Summary summary;
    std::string error;
    {
      std::ifstream archive(path_, std::ios::binary);
      error = archive ? orvex::datafolder::StageRestore(archive, summary, remove_speech_models_)
                      : "could not read the archive from " + path_.string();
    }
    // A refusal names the archive's paths as they came, in whatever
    // encoding; the answer and the event carry it as UTF-8 text, which a
    // client can read.
    error = ValidUtf8Text(error);
    if (!error.empty()) {
      SystemDataService::Note(SystemEventManager::Severity::kWarning, "Data folder upload refused",
                              CallerLabel(principal_) + ": " + error);
      Reply(audio_worker::SYSTEM_ACTION_STATUS_INVALID, error);
      return;
    }
    response_->set_files(static_cast<std::int32_t>(summary.files));
    response_->set_file_bytes(static_cast<std::int64_t>(summary.file_bytes));
    response_->set_skipped(static_cast<std::int32_t>(summary.skipped));
    response_->set_restart_required(true);
    AddBackupSpeechModels(summary.speech_models_manifest, *response_);
    SystemDataService::Note(SystemEventManager::Severity::kWarning, "Data folder restore staged",
                            CallerLabel(principal_) + " uploaded " + std::to_string(summary.files) +
                                " files; they replace the data folder at the next restart" +
                                (remove_speech_models_ ? "; speech models will be removed"
                                                       : "; speech models are kept"));
    Reply(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS, {});
  }

  void Reply(audio_worker::SystemActionStatus status, const std::string& error) {
    response_->set_status(status);
    response_->set_error(error);
    End(grpc::Status::OK);
  }

  // The received file goes and the slot is free before the answer leaves: a
  // client that tries again as soon as it has read it finds no upload in
  // the way.
  void End(const grpc::Status& status) {
    Discard();
    if (holds_slot_) {
      holds_slot_ = false;
      gUploadSlot.store(false);
    }
    Finish(status);
  }

  grpc::CallbackServerContext* const context_;
  audio_worker::UploadDataFolderResponse* const response_;
  const orvex::AuthPrincipal principal_;
  CallWorkers& workers_;
  audio_worker::UploadDataFolderRequest request_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::uint64_t received_ = 0;
  std::string expected_digest_;
  bool first_ = true;
  bool holds_slot_ = false;
  bool remove_speech_models_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> read_handed_{false};
};

}  // namespace

void SystemDataService::Note(SystemEventManager::Severity severity, const std::string& title,
                             const std::string& detail) {
  LOG(WARNING) << "SystemService: " << title << ": " << detail;
  SystemEventManager::Instance().Note(severity, SystemEventManager::Category::kSystem, title, detail);
}

grpc::ServerUnaryReactor* SystemDataService::RequestResetToDefault(
    grpc::CallbackServerContext* context, const audio_worker::RequestResetToDefaultRequest* request,
    audio_worker::RequestResetToDefaultResponse* response) {
  const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
  response->set_user_data(request->user_data());
  LOG(INFO) << "SystemService::RequestResetToDefault by " << caller.name;
  const auto result =
      orvex::CoreRestart::Instance().Request(caller, request->reason(), orvex::CoreRestart::Action::ResetToDefaults);
  response->set_status(StatusOf(result.error.empty()));
  response->set_error(result.error);
  response->set_token(result.token);
  response->set_expires_unix_ms(result.expires_unix_ms);
  return Done(context);
}

grpc::ServerUnaryReactor* SystemDataService::ConfirmResetToDefault(
    grpc::CallbackServerContext* context, const audio_worker::ConfirmResetToDefaultRequest* request,
    audio_worker::ConfirmResetToDefaultResponse* response) {
  const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
  response->set_user_data(request->user_data());
  LOG(INFO) << "SystemService::ConfirmResetToDefault by " << caller.name;
  const std::string error =
      orvex::CoreRestart::Instance().Confirm(caller, request->token(), orvex::CoreRestart::Action::ResetToDefaults);
  response->set_status(StatusOf(error.empty()));
  response->set_error(error);
  return Done(context);
}

grpc::ServerWriteReactor<audio_worker::DataFolderChunk>* SystemDataService::DownloadDataFolder(
    grpc::CallbackServerContext* context, const audio_worker::DownloadDataFolderRequest* /*request*/,
    CallWorkers& workers) {
  orvex::AuthPrincipal caller = orvex::CallerOf(*context);
  LOG(INFO) << "SystemService::DownloadDataFolder by " << caller.name;
  if (const std::string refusal = orvex::CoreRestart::Instance().DataRefusal(caller); !refusal.empty()) {
    Note(SystemEventManager::Severity::kWarning, "Data folder download refused", CallerLabel(caller) + ": " + refusal);
    return new FailedWrite(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, refusal));
  }
  if (gDownloadSlot.exchange(true)) {
    return new FailedWrite(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                        "another download of the data folder is being prepared or sent; "
                                        "try again when it ends"));
  }
  return new DownloadWriter(std::move(caller), workers);
}

grpc::ServerReadReactor<audio_worker::UploadDataFolderRequest>* SystemDataService::UploadDataFolder(
    grpc::CallbackServerContext* context, audio_worker::UploadDataFolderResponse* response, CallWorkers& workers) {
  return new UploadReader(context, response, workers);
}
