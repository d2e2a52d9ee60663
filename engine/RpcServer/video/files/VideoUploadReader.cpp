#include "RpcServer/video/files/VideoUploadReader.h"

#include <grpcpp/server_context.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include <grpcpp/support/server_callback.h>

#include "RpcServer/video/files/VideoFileService.h"
#include "auth/GrpcAuth.h"
#include "auth/GrpcAuthCredentials.h"
#include "logging/Log.h"
#include "system/DataFolderRules.h"
#include "system/OrvexCoreUtilities.h"
#include "video/containers/VideoDemuxer.h"
#include "video/files/VideoFiles.h"
#include "video/files/VideoLibrary.h"
#include "video_file.pb.h"

namespace {

namespace library = orvex::video::library;
using orvex::video::VideoFiles;

constexpr auto kSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr auto kFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;
constexpr auto kInvalid = audio_worker::AUDIO_ACTION_STATUS_INVALID;

// One step per upload of this process, so two uploads never share a part file.
std::atomic<std::uint64_t> upload_counter{0};

std::string TooLarge() {
  return "the file is larger than " + std::to_string(VideoUploadReader::kMaxUploadBytes / 1048576) + " MiB";
}

// Anything at all at the path: a file, a folder, a link (even a broken one).
bool SomethingAt(const std::filesystem::path& path) {
  std::error_code error;
  const auto type = std::filesystem::symlink_status(path, error).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

std::string WriteFailure() { return "the core could not write the file (is the disk full?)"; }

}  // namespace

class VideoUploadReaction final : public grpc::ServerReadReactor<audio_worker::UploadVideoFileRequest> {
 public:
  using Hooks = VideoUploadReader::Hooks;
  static constexpr std::int64_t kMaxUploadBytes = VideoUploadReader::kMaxUploadBytes;
  static constexpr std::int64_t kFreeMarginBytes = VideoUploadReader::kFreeMarginBytes;

  VideoUploadReaction(grpc::CallbackServerContext* context, audio_worker::UploadVideoFileResponse* response,
                      Hooks hooks);

  void OnDone() override;
  void OnReadDone(bool ok) override;

 private:
  // Each read's reaction runs on whichever gRPC thread completes it, after the
  // reaction that started it: gRPC orders the two by locks of its own, and
  // this release, acquired first in the next reaction, states that order
  // where a race detector sees it.
  void ReadNext();
  // Handles the first message's fields; false when it replied.
  bool Begin();
  void End();
  void Reply(audio_worker::AudioActionStatus status, const std::string& text);
  // Closes and removes the part file, if one is still there.
  void DiscardPart();

  grpc::CallbackServerContext* const context_;
  audio_worker::UploadVideoFileResponse* response_;
  orvex::AuthPrincipal caller_;
  Hooks hooks_;
  audio_worker::UploadVideoFileRequest request_;
  std::ofstream output_;
  std::filesystem::path part_path_;
  std::filesystem::path final_path_;
  std::string file_name_;
  bool overwrite_ = false;
  std::int64_t total_size_ = 0;
  bool first_ = true;
  std::int64_t limit_ = kMaxUploadBytes;
  std::int64_t received_ = 0;
  std::atomic<bool> read_handed_{false};
};

VideoUploadReaction::VideoUploadReaction(grpc::CallbackServerContext* context,
                                     audio_worker::UploadVideoFileResponse* response, Hooks hooks)
    : context_(context), response_(response), caller_(orvex::CallerOf(*context)), hooks_(std::move(hooks)) {
  if (!hooks_.free_bytes) hooks_.free_bytes = [] { return library::FreeBytes(); };
  if (!hooks_.file_clock) hooks_.file_clock = [] { return std::filesystem::file_time_type::clock::now(); };
  ReadNext();
}

void VideoUploadReaction::ReadNext() {
  read_handed_.store(true, std::memory_order_release);
  StartRead(&request_);
}

void VideoUploadReaction::Reply(audio_worker::AudioActionStatus status, const std::string& text) {
  if (!text.empty()) LOG(WARNING) << "VideoFileService::UploadVideoFile refused: " << text;
  response_->set_status(status);
  response_->set_error(text);
  // The part file goes before the answer: a client that lists the library or
  // uploads again as soon as it is told finds the space free.
  DiscardPart();
  Finish(grpc::Status::OK);
}

void VideoUploadReaction::DiscardPart() {
  if (output_.is_open()) output_.close();
  if (!part_path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(part_path_, ignored);
    part_path_.clear();
  }
}

bool VideoUploadReaction::Begin() {
  first_ = false;
  response_->set_user_data(request_.user_data());
  file_name_ = request_.file_name();
  overwrite_ = request_.overwrite();
  total_size_ = request_.total_size();
  if (std::string refusal = library::NameRefusal(file_name_); !refusal.empty()) {
    Reply(kInvalid, refusal);
    return false;
  }
  // A negative size read as unsigned is beyond any limit.
  if (static_cast<std::uint64_t>(total_size_) > static_cast<std::uint64_t>(kMaxUploadBytes)) {
    Reply(kInvalid, TooLarge());
    return false;
  }
  limit_ = total_size_ != 0 ? total_size_ : kMaxUploadBytes;
  library::RemoveStaleUploads(hooks_.file_clock());
  final_path_ = library::PathOf(file_name_);
  if (!overwrite_ && SomethingAt(final_path_)) {
    Reply(kInvalid, file_name_ + " is already on this core");
    return false;
  }
  const std::int64_t free = hooks_.free_bytes();
  if (free >= 0 && total_size_ >= 1 && free < total_size_ + kFreeMarginBytes) {
    Reply(kFail, "not enough free disk space on the core for " + file_name_);
    return false;
  }
  std::random_device random("/dev/urandom");
  const std::uint32_t number = random();
  part_path_ = library::Folder() / (std::string(library::kPartPrefix) + std::to_string(number) + "-" +
                                    std::to_string(upload_counter.fetch_add(1) + 1) + ".part");
  output_.open(part_path_, std::ios::binary | std::ios::trunc);
  if (!output_.is_open()) {
    const std::string shown = orvex::datafolder::ToUtf8(part_path_);
    part_path_.clear();
    Reply(kFail, "the core could not create " + shown);
    return false;
  }
  return true;
}

void VideoUploadReaction::OnReadDone(bool ok) {
  (void)read_handed_.load(std::memory_order_acquire);
  if (!ok) {
    End();
    return;
  }
  if (first_ && !Begin()) return;
  const std::string& data = request_.data();
  received_ += static_cast<std::int64_t>(data.size());
  if (received_ > limit_) {
    Reply(kInvalid, total_size_ >= 1 ? "more data arrived than the " + std::to_string(total_size_) + " bytes announced"
                                     : TooLarge());
    return;
  }
  // The margin holds while the data arrives too: an upload that announced no
  // size, or several at once that each found room at their start, must not
  // fill the volume the recordings and the stored configuration live on.
  const std::int64_t free = hooks_.free_bytes();
  if (free >= 0 && free < kFreeMarginBytes) {
    Reply(kFail, "not enough free disk space on the core for " + file_name_);
    return;
  }
  output_.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The piece is on its way to the disk: its bytes (up to the 4 MiB of a
  // message) are let go, not kept while the client takes its time with the
  // next one, so uploads that wait hold no memory of what they sent.
  std::string().swap(*request_.mutable_data());
  if (!output_) {
    Reply(kFail, WriteFailure());
    return;
  }
  ReadNext();
}

void VideoUploadReaction::End() {
  if (context_->IsCancelled()) {
    // The client broke off: OnDone removes the part file.
    Finish(grpc::Status::CANCELLED);
    return;
  }
  if (first_) {
    Reply(kInvalid, "no file was sent");
    return;
  }
  const bool written = static_cast<bool>(output_);
  output_.close();
  if (!written || output_.fail()) {
    Reply(kFail, WriteFailure());
    return;
  }
  if (total_size_ > 0 && received_ != total_size_) {
    Reply(kInvalid, "the upload stopped after " + std::to_string(received_) + " of " + std::to_string(total_size_) +
                        " bytes");
    return;
  }
  const orvex::video::VideoFileInfo info = orvex::video::ProbeVideoFile(part_path_);
  if (!info.error.empty()) {
    Reply(kInvalid, file_name_ + ": " + info.error);
    return;
  }
  std::string title = "Video file uploaded";
  if (!overwrite_) {
    // Taken in one step: of two uploads of one new name, the second is told.
    // On the disk before it has the name, so that a crash never leaves it
    // there cut short.
    if (const int failed = OrvexCoreUtilities::moveToFreeNameDurably(part_path_.string(), final_path_.string());
        failed != 0) {
      Reply(failed == EEXIST ? kInvalid : kFail,
            failed == EEXIST ? file_name_ + " is already on this core"
                             : "the core could not save " + file_name_ + ": " + std::strerror(failed));
      return;
    }
  } else {
    bool replaced = false;
    std::string rename_error;
    switch (VideoFiles::Instance().ReplaceLibraryFile(part_path_, file_name_, replaced, rename_error)) {
      case VideoFiles::LibraryChange::kInUse:
        Reply(kInvalid, file_name_ + " is loaded for playback; remove it from playback before replacing it");
        return;
      case VideoFiles::LibraryChange::kFailed:
        Reply(kFail, "the core could not save " + file_name_ + ": " + rename_error);
        return;
      case VideoFiles::LibraryChange::kDone:
        break;
    }
    if (replaced) title = "Video file replaced";
  }
  part_path_.clear();
  VideoFileService::Describe(final_path_, info, response_->mutable_file());
  VideoFileService::Note(title, file_name_ + " by " + (caller_.name.empty() ? "an anonymous caller" : caller_.name));
  Reply(kSuccess, "");
}

void VideoUploadReaction::OnDone() {
  // A call that ended without an answer (the client broke off) still leaves
  // its part file behind here.
  DiscardPart();
  delete this;
}

grpc::ServerReadReactor<audio_worker::UploadVideoFileRequest>* VideoUploadReader::Start(
    grpc::CallbackServerContext* context, audio_worker::UploadVideoFileResponse* response, Hooks hooks) {
  return new VideoUploadReaction(context, response, std::move(hooks));
}
