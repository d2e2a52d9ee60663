#include "SpeechToText/SpeechModelTransfers.h"

#include <httplib.h>
#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "common/BoundedExchange.h"
#include "common/ExchangeDeadline.h"
#include "common/HttpClientFor.h"
#include "common/ReplyHeadBound.h"
#include "common/UrlReference.h"
#include "common/UrlUserInfo.h"
#include "logging/Log.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/SpeechModelStore.h"

namespace orvex::stt {

namespace {

namespace fs = std::filesystem;
using audio_worker::SpeechModelTransferProgress;

// Progress within a file is reported at most this often.
constexpr auto kReportEvery = std::chrono::milliseconds(250);
// Room a download leaves on the volume beyond its own size and a tenth of it.
constexpr std::int64_t kSpaceMargin = SpeechModelStore::kSpaceMargin;
constexpr std::int64_t kTransferMiB = 1024 * 1024;
constexpr time_t kConnectTimeoutSeconds = 20;
constexpr time_t kReadTimeoutSeconds = 60;
// Redirects a download follows before it gives up.
constexpr int kMaxRedirects = 10;
// What a redirect's own body may take: it is read and thrown away before the
// next hop, and a server answering a redirect with an endless body would
// otherwise keep the download reading it for as long as it sends.
constexpr long long kMostRedirectBodyBytes = 1 << 20;

constexpr std::int64_t kMostBytes = std::numeric_limits<std::int64_t>::max();

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMostBytes : sum;
}

// The bytes a model's files take, as listed. A size below 1 is no size (the
// file is held to the room left on the volume instead), so it takes nothing
// from the others; a sum past the largest count stays at the largest, which
// no volume holds.
std::int64_t ListedBytes(const audio_worker::SpeechModel& model) {
  std::int64_t total = 0;
  for (const auto& file : model.files()) total = SaturatingAdd(total, std::max<std::int64_t>(file.size_bytes(), 0));
  return total;
}

}  // namespace

SpeechModelTransfers::SpeechModelTransfers(std::shared_ptr<SpeechModelStore> store, Verify verify, Fetch fetch)
    : store_(std::move(store)), verify_(std::move(verify)), fetch_(fetch ? std::move(fetch) : Fetch(HttpFetch)) {}

SpeechModelTransfers::~SpeechModelTransfers() {
  CancelAll();
  std::vector<std::shared_ptr<Transfer>> all;
  {
    std::lock_guard hold(mutex_);
    for (auto& [id, transfer] : active_) all.push_back(transfer);
    active_.clear();
    for (auto& transfer : finished_) all.push_back(transfer);
    finished_.clear();
  }
  for (const auto& transfer : all)
    if (transfer->thread.joinable()) transfer->thread.join();
}

std::string SpeechModelTransfers::NewTransferId() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t draw = 0;
  {
    std::lock_guard hold(mutex);
    draw = engine();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id.push_back(kHex[draw & 15]);
    draw >>= 4;
  }
  return id;
}

std::string SpeechModelTransfers::Download(audio_worker::SpeechModel model, bool overwrite, OnProgress on_progress,
                                           std::string* error, Source source) {
  Reap();
  const auto refuse = [error](std::string text) {
    if (error) *error = std::move(text);
    return std::string();
  };
  const std::string id = model.model_id();
  if (!SpeechModelStore::ValidModelId(id)) return refuse("invalid model id");
  if (model.files().empty()) return refuse("the model lists no files to download");
  for (const auto& file : model.files()) {
    if ((!source && file.url().empty()) || !SpeechModelStore::SafeFileName(file.name(), nullptr))
      return refuse("every file needs a name and a URL");
  }
  if (std::string problem = SpeechModelStore::RecordProblem(model); !problem.empty()) return refuse(std::move(problem));
  if (!overwrite && store_->Exists(id)) return refuse("a model called " + id + " is already installed");
  std::lock_guard hold(mutex_);
  if (BusyLocked(id)) return refuse(id + " is already being transferred");
  if (std::string full = FullLocked(); !full.empty()) return refuse(std::move(full));
  const std::string transfer_id = NewTransferId();
  auto transfer = std::make_shared<Transfer>();
  transfer->model_id = id;
  active_[transfer_id] = transfer;
  try {
    transfer->thread = std::thread([this, transfer_id, transfer, model = std::move(model), overwrite,
                                    on_progress = std::move(on_progress), source = std::move(source)] {
      Run(transfer_id, transfer, model, overwrite, on_progress, source);
    });
  } catch (const std::system_error& failure) {
    // Nothing started: the model is not left busy for a transfer that never runs.
    active_.erase(transfer_id);
    return refuse("the host refused the transfer of " + id + " a thread (" + failure.what() + ")");
  }
  return transfer_id;
}

bool SpeechModelTransfers::Cancel(const std::string& transfer_id) {
  std::lock_guard hold(mutex_);
  const auto it = active_.find(transfer_id);
  if (it == active_.end()) return false;
  it->second->cancel.store(true);
  it->second->stop.Stop();
  return true;
}

void SpeechModelTransfers::CancelAll() {
  std::lock_guard hold(mutex_);
  for (auto& [id, transfer] : active_) {
    transfer->cancel.store(true);
    transfer->stop.Stop();
  }
}

bool SpeechModelTransfers::Busy(const std::string& model_id) const {
  std::lock_guard hold(mutex_);
  return BusyLocked(model_id);
}

bool SpeechModelTransfers::BusyLocked(const std::string& model_id) const {
  if (uploads_.contains(model_id)) return true;
  for (const auto& [id, transfer] : active_)
    if (transfer->model_id == model_id) return true;
  return false;
}

std::string SpeechModelTransfers::FullLocked() const {
  // An upload holds a staging folder, an open file and, at its end, a
  // loading test, as a download does: they count against one bound.
  if (active_.size() + uploads_.size() < kMostAtOnce) return {};
  return std::to_string(kMostAtOnce) + " speech model transfers are running; try again when one has ended";
}

bool SpeechModelTransfers::HoldForUpload(const std::string& model_id, std::string* error) {
  std::lock_guard hold(mutex_);
  if (BusyLocked(model_id)) {
    if (error) *error = model_id + " is already being transferred";
    return false;
  }
  if (std::string full = FullLocked(); !full.empty()) {
    if (error) *error = std::move(full);
    return false;
  }
  uploads_.insert(model_id);
  return true;
}

void SpeechModelTransfers::ReleaseUpload(const std::string& model_id) {
  std::lock_guard hold(mutex_);
  uploads_.erase(model_id);
}

void SpeechModelTransfers::Reap() {
  std::vector<std::shared_ptr<Transfer>> taken;
  {
    std::lock_guard hold(mutex_);
    taken.swap(finished_);
  }
  std::vector<std::shared_ptr<Transfer>> keep;
  for (auto& transfer : taken) {
    if (transfer->thread.joinable() && transfer->thread.get_id() == std::this_thread::get_id()) {
      keep.push_back(transfer);  // joined by a later reap or the destructor
      continue;
    }
    if (transfer->thread.joinable()) transfer->thread.join();
  }
  if (!keep.empty()) {
    std::lock_guard hold(mutex_);
    finished_.insert(finished_.end(), keep.begin(), keep.end());
  }
}

void SpeechModelTransfers::Run(const std::string& transfer_id, const std::shared_ptr<Transfer>& transfer,
                               const audio_worker::SpeechModel& model, bool overwrite, const OnProgress& on_progress,
                               const Source& source) {
  const std::int64_t total = ListedBytes(model);
  const fs::path staging = store_->NewStaging(transfer_id);
  const auto report = [&](audio_worker::SpeechModelTransferPhase phase, const std::string& file, std::int64_t done,
                          const std::string& error) {
    if (!on_progress) return;
    SpeechModelTransferProgress progress;
    progress.set_transfer_id(transfer_id);
    progress.set_model_id(model.model_id());
    progress.set_phase(phase);
    progress.set_current_file(file);
    progress.set_bytes_done(done);
    progress.set_bytes_total(total);
    progress.set_error(error);
    on_progress(progress);
  };
  const auto finish = [&] {
    std::lock_guard hold(mutex_);
    active_.erase(transfer_id);
    finished_.push_back(transfer);
  };
  // A transfer leaves the active ones before its last report: a client told
  // that it ended may at once download the model again, or start another
  // transfer in its place.
  const auto end = [&](const std::string& reason) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (!reason.empty()) LOG(WARNING) << "Speech model " << model.model_id() << ": " << reason;
    finish();
    report(reason.empty() ? audio_worker::SPEECH_MODEL_TRANSFER_PHASE_CANCELLED
                          : audio_worker::SPEECH_MODEL_TRANSFER_PHASE_FAILED,
           "", 0, reason);
  };

  report(audio_worker::SPEECH_MODEL_TRANSFER_PHASE_CHECKING, "", 0, "");
  std::error_code error;
  fs::create_directories(staging, error);
  if (error) return end("could not create " + staging.string() + ": " + error.message());
  const std::int64_t free = store_->FreeBytes();
  if (total >= 1 && free != -1 && free < SaturatingAdd(SaturatingAdd(total, total / 10), kSpaceMargin)) {
    return end("not enough disk space: " + std::to_string(total / kTransferMiB) + " MiB needed, " +
               std::to_string(free / kTransferMiB) + " MiB free");
  }
  auto last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  std::int64_t running = 0;
  for (const auto& file : model.files()) {
    if (transfer->cancel.load()) return end("");
    std::string name;
    SpeechModelStore::SafeFileName(file.name(), &name);
    const fs::path destination = staging / fs::path(name);
    std::error_code ignored;
    fs::create_directories(destination.parent_path(), ignored);
    const std::string url = source ? source(file) : file.url();
    // A server may send more than it should: the body is held to the file's
    // listed size where one is given. And every body is stopped before the
    // volume is full, so that a download can never take the space the
    // engine's own files need: one of unlisted size is held to nothing else,
    // and downloads running at once each passed the room check at their
    // start, which counted none of the others.
    const std::int64_t listed = file.size_bytes();
    std::string stopped;
    std::int64_t next_space_check = 0;
    const std::string reason = fetch_(url, destination, [&](long long done, long long) {
      if (listed >= 1 && done > listed) {
        stopped = "the server sent more than the " + std::to_string(listed) + " bytes listed";
        return false;
      }
      stopped = store_->OutOfRoom(done, &next_space_check);
      if (!stopped.empty()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report >= kReportEvery) {
        last_report = now;
        report(audio_worker::SPEECH_MODEL_TRANSFER_PHASE_TRANSFERRING, name, running + done, "");
      }
      return !transfer->cancel.load();
    }, &transfer->stop);
    if (transfer->cancel.load()) return end("");
    if (!stopped.empty()) return end(name + ": " + stopped);
    if (!reason.empty()) return end(name + ": " + reason);
    running += static_cast<std::int64_t>(fs::file_size(destination, ignored));
    report(audio_worker::SPEECH_MODEL_TRANSFER_PHASE_TRANSFERRING, name, running, "");
  }
  report(audio_worker::SPEECH_MODEL_TRANSFER_PHASE_VERIFYING, "", running, "");
  // Sizes and digests are checked before the loading test, so that no model
  // library ever parses bytes that are not the listed ones. The install then
  // takes the measured digests as they are.
  audio_worker::SpeechModel checked = model;
  for (auto& file : *checked.mutable_files())
    if (std::string failed = SpeechModelStore::CheckStagedFile(staging, &file); !failed.empty()) return end(failed);
  if (verify_) {
    report(audio_worker::SPEECH_MODEL_TRANSFER_PHASE_LOADING_TEST, "", running, "");
    if (std::string failed = verify_(checked, staging); !failed.empty()) return end(failed);
  }
  if (std::string failed = store_->Commit(staging, checked, overwrite); !failed.empty()) return end(failed);
  finish();
  report(audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE, "", running, "");
}

std::string SpeechModelTransfers::HttpFetch(const std::string& url, const fs::path& destination,
                                            const Progress& progress, TransferStop* stop) {
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return "could not write " + destination.string();
  // Redirects are followed here, each hop on a connection of its own: the HTTP
  // library's own following may send the next request on the connection the
  // server is closing after its redirect, and the download then fails now and
  // then with a read error.
  std::string current = url;
  for (int hop = 0;; ++hop) {
    const std::size_t separator = current.find("://");
    const std::string scheme = separator == std::string::npos ? std::string() : current.substr(0, separator);
    // Each text naming the URL shows it without a user name and password.
    if (scheme != "https" && scheme != "http")
      return "only http and https URLs can be downloaded: " + orvex::url::WithoutUserInfo(current);
    std::string server;
    std::string path;
    UrlReference::Split(current, &server, &path);

    if (server.size() > http_client::kMostServerChars)
      return "download failed: the server address is " + std::to_string(server.size()) + " characters long";
    const std::unique_ptr<httplib::Client> made = http_client::ClientFor(server);
    // Shown and logged without a user name and password it may hold.
    if (!made) return "download failed: " + orvex::url::WithoutUserInfo(server) + " is not a server address";
    httplib::Client& client = *made;
    client.enable_server_certificate_verification(true);
    client.set_follow_location(false);
    client.set_connection_timeout(kConnectTimeoutSeconds);
    client.set_read_timeout(kReadTimeoutSeconds);

    long long total = 0;
    long long done = 0;
    bool redirected = false;
    bool cancelled = false;
    bool write_failed = false;
    long long redirect_body = 0;
    const httplib::Headers headers{{"User-Agent", "OrvexCore"}};
    // The TLS library's reason for a failed exchange is read from this
    // thread's error queue afterwards: nothing older may stand in it.
    ERR_clear_error();
    // The library reads the reply's header lines without a limit: a server
    // answering with header lines without end is cut off at the head's bound.
    // The download itself has no deadline; each read has its time-out, and a
    // cancel ends it at once, however long the server keeps silent.
    BoundedExchange exchange(client, ExchangeDeadline::kNoLimit);
    TransferStop::Guard held(stop, [&exchange] { exchange.deadline().EndNow(); });
    if (!held.held()) return "cancelled";
    const auto result = client.Get(
        path, headers,
        [&](const httplib::Response& response) {
          exchange.HeadDone();
          redirected = response.status >= 300 && response.status < 400 && response.has_header("Location");
          total = 0;
          if (const auto it = response.headers.find("Content-Length"); it != response.headers.end()) {
            char* end = nullptr;
            const long long value = std::strtoll(it->second.c_str(), &end, 10);
            if (end != it->second.c_str() && value > 0) total = value;
          }
          return true;
        },
        [&](const char* data, std::size_t length) {
          if (redirected) {  // a redirect's own body is not the file
            redirect_body += static_cast<long long>(length);
            return redirect_body <= kMostRedirectBodyBytes;
          }
          out.write(data, static_cast<std::streamsize>(length));
          if (!out) {
            write_failed = true;
            return false;
          }
          done += static_cast<long long>(length);
          if (!progress(done, total)) {
            cancelled = true;
            return false;
          }
          return true;
        });
    held.Release();
    exchange.End();
    if (exchange.overran()) return "download failed: " + ReplyHeadBound::OverrunText();
    if (cancelled || (stop != nullptr && stop->stopped())) return "cancelled";
    if (write_failed) return "could not write " + destination.string() + "; is the disk full?";
    if (redirected && redirect_body > kMostRedirectBodyBytes)
      return "download failed: a redirect's body passed " + std::to_string(kMostRedirectBodyBytes) + " bytes";
    if (!result) {
      std::string failure = "download failed: " + httplib::to_string(result.error());
      if (const unsigned long code = ERR_peek_last_error(); code != 0)
        failure += " (TLS error " + std::to_string(code) + ")";
      return failure;
    }
    if (!redirected) {
      // The last piece may still sit in the stream's buffer: a volume that
      // refuses it is only seen as the file is closed.
      out.close();
      if (!out) return "could not write " + destination.string() + "; is the disk full?";
      if (result->status == 200) return {};
      return "download failed: HTTP " + std::to_string(result->status);
    }
    if (hop + 1 >= kMaxRedirects) return "download failed: more than " + std::to_string(kMaxRedirects) + " redirects";
    current = UrlReference::Resolve(current, result->get_header_value("Location"));
    // A file asked for over TLS is never fetched in the clear: anyone on the
    // way could change it, and only some catalog files have a digest.
    if (scheme == "https" && !current.starts_with("https://"))
      return "download failed: a redirect from https to " + orvex::url::WithoutUserInfo(current) +
             " is not followed: the file would come unprotected";
  }
}

}  // namespace orvex::stt
