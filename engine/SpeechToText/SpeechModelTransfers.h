#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SpeechToText/TransferStop.h"

namespace audio_worker {
class SpeechModel;
class SpeechModelFile;
class SpeechModelTransferProgress;
}  // namespace audio_worker

namespace orvex::stt {

class SpeechModelStore;

// Downloads of speech models into the store, one thread each: every listed
// file is fetched into a private staging folder, the model is loaded once as
// a test when a loading test is given, and the store installs it. Progress is
// reported in phases; a transfer can be cancelled by its id.
class SpeechModelTransfers {
 public:
  using Verify = std::function<std::string(const audio_worker::SpeechModel&, const std::filesystem::path&)>;
  using Progress = std::function<bool(long long done, long long total)>;
  // stop, when given, is held by the fetch while it waits on its source, so
  // that a cancel ends it at once.
  using Fetch = std::function<std::string(const std::string& url, const std::filesystem::path& destination,
                                          const Progress& progress, TransferStop* stop)>;
  using OnProgress = std::function<void(const audio_worker::SpeechModelTransferProgress&)>;
  using Source = std::function<std::string(const audio_worker::SpeechModelFile&)>;

  struct Transfer {
    std::string model_id;
    std::atomic<bool> cancel{false};
    TransferStop stop;  // ends the fetch under way, set with cancel
    std::thread thread;
  };

  // Transfers that may run at once, downloads and uploads together. Each
  // holds a thread or an open file, a connection and a staging folder, so a
  // client starting downloads or uploads of ever new models is refused past
  // this many until one has ended.
  static constexpr std::size_t kMostAtOnce = 8;

  SpeechModelTransfers(std::shared_ptr<SpeechModelStore> store, Verify verify, Fetch fetch);
  ~SpeechModelTransfers();
  SpeechModelTransfers(const SpeechModelTransfers&) = delete;
  SpeechModelTransfers& operator=(const SpeechModelTransfers&) = delete;

  // The new transfer's id, or empty with the refusal in `error`.
  std::string Download(audio_worker::SpeechModel model, bool overwrite, OnProgress on_progress, std::string* error,
                       Source source = {});
  bool Cancel(const std::string& transfer_id);
  void CancelAll();
  // A download running for the model id, or an upload of it holding it.
  bool Busy(const std::string& model_id) const;
  // An upload holds its model id from its first message to its reply, so
  // that a download of the same id (or a second upload) is refused meanwhile,
  // as a second download is, rather than the last install replacing the
  // other's answered one; false with the refusal in `error` while the id is
  // busy.
  bool HoldForUpload(const std::string& model_id, std::string* error);
  void ReleaseUpload(const std::string& model_id);
  void Reap();

  // 16 lower-case hexadecimal digits.
  static std::string NewTransferId();
  // One URL into one file over HTTP or HTTPS; empty on success, else the
  // reason ("cancelled" once stop was stopped).
  static std::string HttpFetch(const std::string& url, const std::filesystem::path& destination,
                               const Progress& progress, TransferStop* stop = nullptr);

 private:
  bool BusyLocked(const std::string& model_id) const;
  // Why no further transfer may start now; empty when one may.
  std::string FullLocked() const;
  void Run(const std::string& transfer_id, const std::shared_ptr<Transfer>& transfer,
           const audio_worker::SpeechModel& model, bool overwrite, const OnProgress& on_progress, const Source& source);

  std::shared_ptr<SpeechModelStore> store_;
  Verify verify_;
  Fetch fetch_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Transfer>> active_;
  std::set<std::string> uploads_;  // model ids uploads hold
  std::vector<std::shared_ptr<Transfer>> finished_;
};

}  // namespace orvex::stt
