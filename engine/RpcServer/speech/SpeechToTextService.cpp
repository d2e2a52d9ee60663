/*
 * Serves the speech-to-text gRPC calls over the callback API: unary methods hand their request to
 * the shared TranscriberManager and finish at once, while each streaming call is carried by a
 * reactor object of its own. StatusWriter and TranscriptWriterStream register a callback with the
 * manager, send what exists already, then pass on live events until the call closes.
 * TransferWriter relays a download's progress through a shared Sink, so a transfer may outlast the
 * call that started it. UploadReader gathers files in a staging folder, then checks and installs
 * them on a worker thread; FetchWriter sends an installed file in chunks. Most refusals travel
 * inside the response with a gRPC status of OK.
 */
#include "RpcServer/speech/SpeechToTextService.h"
#include "config/UnrestoredRemovals.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "RpcServer/reactors/CallWorkers.h"
#include "RpcServer/reactors/QueuedWriteReactor.h"
#include "RpcServer/speech/SpeechToTextServiceFactory.h"
#include "logging/Log.h"
#include "SpeechToText/RecognitionEngines.h"
#include "SpeechToText/SpeechModelCatalog.h"
#include "SpeechToText/SpeechModelStore.h"
#include "SpeechToText/SpeechModelTransfers.h"
#include "SpeechToText/TranscriberManager.h"

namespace {

namespace fs = std::filesystem;
using orvex::stt::SpeechModelStore;
using orvex::stt::TranscriberManager;
using Manager = std::shared_ptr<TranscriberManager>;

// These three are passed to QueuedWriteReactor as the number of messages that may wait for a slow
// client. Opening messages, sent with SendOpening, are not judged by them.
constexpr std::size_t kStatusQueue = 1000;
constexpr std::size_t kTranscriptQueue = 5000;
constexpr std::size_t kProgressQueue = 1000;
// A fetched model file goes out in chunks of this size.
constexpr std::size_t kFetchChunk = 262144;
// The largest model an upload may carry.
constexpr long long kUploadLimit = 8589934592LL;

// The upload limit; the environment may lower it (the process tests do).
long long UploadLimit() {
  // Read once, at the first call; a later change of the environment has no effect. "1048576"
  // lowers the limit to 1 MiB and "100x" counts as 100, while "0", "-5", "abc" and anything from
  // 8589934592 up leave kUploadLimit in force. So the variable can only lower the limit, never
  // raise or remove it.
  static const long long limit = [] {
    const char* text = std::getenv("ORVEX_SPEECH_UPLOAD_LIMIT_BYTES");
    if (text == nullptr) return kUploadLimit;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return end != text && value > 0 && value < kUploadLimit ? value : kUploadLimit;
  }();
  return limit;
}

// Finishes a unary call on the context's default reactor, which gRPC owns, so nothing here is to
// be deleted. The response must be filled before this is called, as it may be sent from then on.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context, grpc::Status status = grpc::Status::OK) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// Repeated ids collapse into one. An empty result means no filter at all to the streams that use
// it, not a filter that lets nothing through.
std::set<std::uint32_t> IdSet(const google::protobuf::RepeatedField<std::uint32_t>& ids) {
  return {ids.begin(), ids.end()};
}

// The transcribers one stream may name: it holds them as long as it runs, so
// a request of a million ids made each stream hold some 50 MB. A client that
// follows more names none, which follows every transcriber.
constexpr int kMaxFollowedTranscribers = 1024;

// Why a stream's request names too many transcribers to follow; empty when
// it does not.
std::string FollowedProblem(const google::protobuf::RepeatedField<std::uint32_t>& ids) {
  // The ids are counted as sent, before duplicates are dropped: 1024 entries pass, and 1025
  // entries are refused even if they all name the same transcriber.
  if (ids.size() <= kMaxFollowedTranscribers) return {};
  return "session_ids names " + std::to_string(ids.size()) + " transcribers, over the limit of " +
         std::to_string(kMaxFollowedTranscribers) + "; name none to follow every transcriber";
}

// Streams the status of the followed transcribers: first one CREATE message for each that exists,
// then the changes as the manager reports them.
class StatusWriter final : public QueuedWriteReactor<audio_worker::StreamTranscriberStatusResponse> {
 public:
  // For a refused request ids_ stays empty, so that the oversized set is never built. That empty
  // set would mean "follow everything", which is why the body must return before it registers a
  // listener.
  StatusWriter(Manager manager, const google::protobuf::RepeatedField<std::uint32_t>& ids)
      : QueuedWriteReactor(kStatusQueue),
        manager_(std::move(manager)),
        ids_(FollowedProblem(ids).empty() ? IdSet(ids) : std::set<std::uint32_t>()) {
    // The refusal ends the call before anything is registered. listener_ is still 0 then, so
    // OnClosing has nothing to take back.
    if (std::string problem = FollowedProblem(ids); !problem.empty()) {
      std::lock_guard hold(mutex());
      FinishLocked(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(problem)));
      return;
    }
    // The order matters: the listener is registered before the existing statuses are read, so a
    // change made after that reading still reaches the stream. Read first and register second, and
    // a change between the two would be lost. The listener may run on another thread while the
    // loop below is still sending, which is why the opening is marked before it is registered.
    BeginOpening();
    listener_.store(manager_->AddStatusListener(
        [this](audio_worker::TypeOfChange change, const audio_worker::TranscriberStatus& status) {
          Forward(change, status, false);
        }));
    // One message per transcriber there is, however many: the queue limit
    // judges the changes that follow.
    for (const auto& status : manager_->Statuses()) Forward(audio_worker::TYPEOFCHANGE_CREATE, status, true);
    EndOpening();
    // The headers leave once the listener is registered: a client that has
    // them hears every change from now on.
    StartSendInitialMetadata();
  }
  void OnClosing() override {
    // The exchange hands the id to one caller only, so a repeated closing removes the listener
    // once. An id of 0 stands for "not registered".
    if (const std::uint64_t id = listener_.exchange(0); id != 0) manager_->RemoveStatusListener(id);
  }

 private:
  void Forward(audio_worker::TypeOfChange change, const audio_worker::TranscriberStatus& status, bool opening) {
    // An empty set follows every transcriber. With ids 3 and 5 in it, a status of session 4 is
    // dropped here, before any copy of it is made.
    if (!ids_.empty() && !ids_.contains(status.session_id())) return;
    audio_worker::StreamTranscriberStatusResponse response;
    response.set_change_type(change);
    *response.mutable_status() = status;
    // Opening messages take the path that the queue limit does not judge; without it a core with
    // more transcribers than kStatusQueue could end the stream before its first change.
    if (opening) {
      SendOpening(std::move(response));
    } else {
      Send(std::move(response));
    }
  }
  Manager manager_;
  const std::set<std::uint32_t> ids_;
  std::atomic<std::uint64_t> listener_{0};
};

// Streams transcript events: first the backlog the client asked for in seconds, then live events.
// Both pass through the same filters in Forward, so a replayed event is held back for the same
// reasons as a live one.
class TranscriptWriterStream final : public QueuedWriteReactor<audio_worker::TranscriptEvent> {
 public:
  TranscriptWriterStream(Manager manager, const audio_worker::StreamTranscriptsRequest& request)
      : QueuedWriteReactor(kTranscriptQueue),
        manager_(std::move(manager)),
        ids_(FollowedProblem(request.session_ids()).empty() ? IdSet(request.session_ids())
                                                            : std::set<std::uint32_t>()),
        include_partials_(request.include_partials()),
        keywords_only_(request.keywords_only()) {
    // Refused before Subscribe, so subscription_ remains 0 and closing the call unsubscribes
    // nothing.
    if (std::string problem = FollowedProblem(request.session_ids()); !problem.empty()) {
      std::lock_guard hold(mutex());
      FinishLocked(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(problem)));
      return;
    }
    std::vector<audio_worker::TranscriptEvent> backlog;
    // Marked before subscribing, because the callback may bring a live event from another thread
    // before the backlog has been passed on. The fields Forward reads are const and set in the
    // initializer list, so they are ready by then.
    BeginOpening();
    subscription_.store(manager_->Subscribe(
        [this](const audio_worker::TranscriptEvent& event) { Forward(event, false); }, request.backlog_seconds(),
        &backlog));
    // The whole backlog asked for, however long: the queue limit judges the
    // live events that follow.
    for (const auto& event : backlog) Forward(event, true);
    EndOpening();
  }
  void OnClosing() override {
    // Taken by exchange, so that the subscription is given up once however often closing is
    // reported.
    if (const std::uint64_t id = subscription_.exchange(0); id != 0) manager_->Unsubscribe(id);
  }

 private:
  void Forward(const audio_worker::TranscriptEvent& event, bool opening) {
    std::uint32_t session = 0;
    // Picks the session id out of whichever kind of event this is and applies the two kind
    // filters. With keywords_only, statuses and segments are dropped and keyword hits pass,
    // whatever include_partials says. Without it, a segment that is not final passes only if
    // include_partials was set.
    switch (event.event_case()) {
      case audio_worker::TranscriptEvent::kStatus:
        if (keywords_only_) return;
        session = event.status().session_id();
        break;
      case audio_worker::TranscriptEvent::kKeywordHit:
        session = event.keyword_hit().session_id();
        break;
      case audio_worker::TranscriptEvent::kSegment:
        if (keywords_only_) return;
        if (!event.segment().is_final() && !include_partials_) return;
        session = event.segment().session_id();
        break;
      // An event of another kind keeps session 0. It passes when no ids were named, and is
      // otherwise dropped unless 0 was among them.
      default:
        break;
    }
    if (!ids_.empty() && !ids_.contains(session)) return;
    if (opening) {
      SendOpening(event);
    } else {
      Send(event);
    }
  }
  Manager manager_;
  const std::set<std::uint32_t> ids_;
  const bool include_partials_;
  const bool keywords_only_;
  std::atomic<std::uint64_t> subscription_{0};
};

// Declared ahead because Sink points to its writer, while the writer holds its Sink.
class TransferWriter;

// Where a transfer's progress goes while its call is open.
struct Sink {
  // Guards writer. It is held for the whole of a delivery, so the call cannot detach its writer
  // halfway through one.
  std::mutex mutex;
  // Null once the call has closed; progress that arrives later is dropped.
  TransferWriter* writer = nullptr;
};

// Carries one transfer's progress to the client. The transfer never holds the writer itself, only
// the Sink, which both share ownership of: whichever ends first, the other is left with a valid
// object.
class TransferWriter final : public QueuedWriteReactor<audio_worker::SpeechModelTransferProgress> {
 public:
  TransferWriter() : QueuedWriteReactor(kProgressQueue), sink_(std::make_shared<Sink>()) { sink_->writer = this; }

  // The progress callback handed to a transfer.
  std::function<void(const audio_worker::SpeechModelTransferProgress&)> Callback() {
    // Captures the sink and not this, because the transfer may call back after the writer is gone.
    return [sink = sink_](const audio_worker::SpeechModelTransferProgress& progress) { Deliver(*sink, progress); };
  }
  // Reports a transfer that never started in the same form as one that failed: a single progress
  // message with phase FAILED and the reason, then a status of OK. The message is queued first and
  // the finish waits for the writes, or the client would see the stream end with no reason.
  void Refuse(const std::string& text) {
    audio_worker::SpeechModelTransferProgress progress;
    progress.set_phase(audio_worker::SPEECH_MODEL_TRANSFER_PHASE_FAILED);
    progress.set_error(text);
    Send(std::move(progress));
    std::lock_guard hold(mutex());
    FinishWhenWrittenLocked(grpc::Status::OK);
  }
  void OnClosing() override {
    // Waits for a delivery under way, then detaches the writer. This does not cancel the transfer,
    // which goes on without an audience; CancelSpeechModelTransfer is the call that asks for that.
    std::lock_guard hold(sink_->mutex);
    sink_->writer = nullptr;
  }

 private:
  // Passes one report on and, when its phase is DONE, FAILED or CANCELLED, ends the stream once
  // everything queued is written. The sink's mutex is taken first and the writer's second; code
  // that took them the other way round could deadlock with this.
  static void Deliver(Sink& sink, const audio_worker::SpeechModelTransferProgress& progress) {
    std::lock_guard hold(sink.mutex);
    if (sink.writer == nullptr) return;
    sink.writer->Send(progress);
    const auto phase = progress.phase();
    if (phase == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_DONE ||
        phase == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_FAILED ||
        phase == audio_worker::SPEECH_MODEL_TRANSFER_PHASE_CANCELLED) {
      // Taken only after Send has returned, as FinishWhenWrittenLocked expects its caller to hold
      // the writer's mutex.
      std::lock_guard writer(sink.writer->mutex());
      sink.writer->FinishWhenWrittenLocked(grpc::Status::OK);
    }
  }
  std::shared_ptr<Sink> sink_;
};

// Receives one model upload. Reads follow one another through OnReadDone, Take and ReadNext until
// Take refuses a message or the client stops sending; then Ended hands over to Complete on a
// worker thread. Except for a cancelled call, every path ends in Reply, which clears up and
// finishes the call.
class UploadReader final : public grpc::ServerReadReactor<audio_worker::UploadSpeechModelRequest> {
 public:
  UploadReader(Manager manager, CallWorkers& workers, grpc::CallbackServerContext* context,
               audio_worker::UploadSpeechModelResponse* response)
      : manager_(std::move(manager)), workers_(workers), context_(context), response_(response) {
    ReadNext();
  }

  void OnReadDone(bool ok) override {
    (void)read_handed_.load(std::memory_order_acquire);
    if (!ok) {
      Ended();
      return;
    }
    if (Take()) ReadNext();
  }
  // The last reaction of the call, after which nothing may use the reader. Reply and a cancelled
  // call have normally cleared up by now, and both steps do nothing a second time.
  void OnDone() override {
    RemoveStaging();
    ReleaseHold();
    delete this;
  }

 private:
  // Each read's reaction runs on whichever gRPC thread completes it, after the
  // reaction that started it: gRPC orders the two by locks of its own, and
  // this release, acquired first in the next reaction, states that order
  // where a race detector sees it.
  void ReadNext() {
    read_handed_.store(true, std::memory_order_release);
    // gRPC fills request_ until the read is reported done, so it is a member and only one read is
    // open at a time.
    StartRead(&request_);
  }

  // False once a reply was given.
  bool Take() {
    const SpeechModelStore& store = *manager_->model_store();
    // The first message describes the model and may already carry a file name and data: it goes on
    // into the file steps below. The steps here run from cheap to lasting: validate the id and
    // record, look for an existing model, reserve the id, and only then create a folder.
    if (first_) {
      first_ = false;
      response_->set_user_data(request_.user_data());
      if (!request_.has_model() || !SpeechModelStore::ValidModelId(request_.model().model_id()))
        return Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID,
                     "the first message must describe the model, with a valid model_id");
      model_ = SpeechModelStore::FromCustom(request_.model(), false);
      if (std::string problem = SpeechModelStore::RecordProblem(model_); !problem.empty())
        return Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, std::move(problem));
      overwrite_ = request_.overwrite();
      // An early refusal, before any data is sent. Complete passes overwrite_ to Commit as well,
      // since this look is long past by the time the upload ends.
      if (!overwrite_ && store.Exists(model_.model_id()))
        return Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID,
                     "a model called " + model_.model_id() + " is already installed");
      // Held from here to the reply: a download of the same id meanwhile is
      // refused, as a second download is.
      if (std::string busy; !manager_->transfers().HoldForUpload(model_.model_id(), &busy))
        return Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, busy);
      // Set only after the hold was granted. When HoldForUpload refuses because the id is busy,
      // ReleaseHold must leave the other transfer's hold alone.
      held_ = true;
      // Starts the set with the files the record lists, under their stored names, so a listed file
      // that arrives is not counted twice. If the record lists a and b and the client sends a and
      // c, the set holds three names. Listed names that SafeFileName refuses are left out.
      for (const auto& file : model_.files()) {
        std::string name;
        if (SpeechModelStore::SafeFileName(file.name(), &name)) files_.insert(std::move(name));
      }
      const fs::path staging = store.NewStaging(orvex::stt::SpeechModelTransfers::NewTransferId());
      std::error_code error;
      fs::create_directories(staging, error);
      if (error) return Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, "could not create " + staging.string());
      // Assigned only once the folder exists. From here on a non-empty staging_ means there is
      // something to remove.
      staging_ = staging;
    }
    // A message with no name, or with the name of the current file, continues that file. Large
    // files can thus be sent in many messages that name the file only once.
    if (!request_.file_name().empty() && request_.file_name() != file_name_) {
      std::string name;
      if (!SpeechModelStore::SafeFileName(request_.file_name(), &name))
        return Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, "refused file name: " + request_.file_name());
      // Every file received joins the model's record, which holds at most
      // kMaxFiles: the upload is refused at the first file past them, not
      // after a client has made the folder hold as many as it likes.
      files_.insert(name);
      if (files_.size() > static_cast<std::size_t>(SpeechModelStore::kMaxFiles))
        return Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID,
                     "the model has " + std::to_string(files_.size()) + " files, over the limit of " +
                         std::to_string(SpeechModelStore::kMaxFiles));
      out_.close();
      const fs::path path = staging_ / fs::path(name);
      // A failure to make the parent folder is not reported by itself; the open below then fails
      // and gives the answer.
      std::error_code ignored;
      fs::create_directories(path.parent_path(), ignored);
      // Closing a stream that has no file open, as before the first file, sets its fail bit, which
      // is cleared here before the new file is opened.
      out_.clear();
      // Every message's data is a chunk of the file it names: a file named
      // again after another goes on from where it stopped, never over its
      // first chunks. The staging folder is new, so a first naming starts
      // an empty file.
      out_.open(path, std::ios::binary | std::ios::app);
      if (!out_) {
        file_name_.clear();
        return Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, "could not write " + name);
      }
      file_name_ = request_.file_name();
    }
    if (!request_.data().empty()) {
      if (file_name_.empty())
        return Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, "data was sent before a file_name");
      // Counts the data of all files together, and before the write, so the chunk that crosses the
      // limit never reaches the disk. With the default limit a total of exactly 8589934592 bytes
      // passes and one byte more is refused.
      total_ += static_cast<long long>(request_.data().size());
      if (total_ > UploadLimit())
        return Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, "the model is larger than 8 GiB");
      out_.write(request_.data().data(), static_cast<std::streamsize>(request_.data().size()));
      if (!out_)
        return Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, "could not write " + file_name_ + "; is the disk full?");
      // An upload stops before it fills the volume the engine's own files are on.
      if (std::string full = store.OutOfRoom(total_, &next_space_check_); !full.empty())
        return Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, full);
    }
    return true;
  }

  // Runs when no further message comes, either because the client finished sending or because the
  // call broke off. The two look alike in OnReadDone, so the context is asked which it was.
  void Ended() {
    if (replied_) return;
    // Closing writes out what the stream still buffers, so that the worker thread checks the
    // complete file.
    out_.close();
    // A cancelled call is not the end of an upload: nothing of it is kept.
    if (context_->IsCancelled()) {
      RemoveStaging();
      ReleaseHold();
      replied_ = true;
      Finish(grpc::Status::CANCELLED);
      return;
    }
    // No folder means that no first message was ever accepted, so there is nothing to check or
    // install.
    if (staging_.empty()) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, "nothing was sent");
      return;
    }
    // Checking and installing can take long: off the gRPC thread, on one the
    // service joins. The call ends only with the reply, so the reader
    // outlives this thread's work.
    workers_.Start([this] { Complete(); });
  }

  // Runs on a worker thread and ends in exactly one Reply, whichever step fails. The steps go from
  // checking the files, through loading the model, to the install, so nothing enters the store
  // untested.
  void Complete() {
    // The model is tested with the files it is installed with: a record that
    // lists none (or only some) is loaded as the install lists it, so a model
    // that cannot load is refused whether or not its first message named its
    // files. With nothing received the install gives the reason.
    audio_worker::SpeechModel received = SpeechModelStore::WithStagedFiles(staging_, model_);
    // Sizes and digests are checked before the loading test, as a download's
    // are: no model library parses bytes that are not the listed ones, and a
    // file damaged on its way is refused as such, not as no model.
    for (auto& file : *received.mutable_files()) {
      // The entry is passed by pointer and received is what Commit gets, so anything the check
      // writes into an entry goes into the install.
      if (std::string failed = SpeechModelStore::CheckStagedFile(staging_, &file); !failed.empty()) {
        Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, failed);
        return;
      }
    }
    if (received.files_size() > 0) {
      if (std::string error = orvex::stt::VerifyModel(received, staging_); !error.empty()) {
        Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, error);
        return;
      }
    }
    if (std::string error = manager_->model_store()->Commit(staging_, received, overwrite_); !error.empty()) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, error);
      return;
    }
    // After a successful Commit the path is forgotten, so that Reply does not remove the folder.
    // When Commit fails it is kept, and Reply removes it.
    staging_.clear();
    // The response must be complete before Reply, which finishes the call. It carries the record
    // as the store now holds it, not as the client described it.
    if (const auto installed = manager_->model_store()->Get(model_.model_id()))
      *response_->mutable_model() = *installed;
    LOG(INFO) << "Speech model " << model_.model_id() << " uploaded";
    Reply(audio_worker::AUDIO_ACTION_STATUS_SUCCESS, "");
  }

  // Ends the call with an outcome. The staging folder and the hold go before Finish, so a client
  // that has its answer can start again with the same id. Finish comes last because on the worker
  // thread OnDone may delete the reader as soon as it is called; nothing after it may touch a
  // member. Returns false so that Take can return it directly and no further read starts.
  bool Reply(audio_worker::AudioActionStatus status, const std::string& text) {
    out_.close();
    RemoveStaging();
    ReleaseHold();
    response_->set_status(status);
    response_->set_error(text);
    replied_ = true;
    Finish(grpc::Status::OK);
    return false;
  }

  // The flag makes a second call harmless to others: without it, OnDone could release a hold that
  // a later upload of the same id has taken since.
  void ReleaseHold() {
    if (!held_) return;
    held_ = false;
    manager_->transfers().ReleaseUpload(model_.model_id());
  }

  // Does nothing while staging_ is empty, which covers an upload refused early, one already
  // cleared up and one that was installed. A failing removal is ignored, as the outcome of the
  // upload is settled by then.
  void RemoveStaging() {
    if (staging_.empty()) return;
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
    staging_.clear();
  }

  Manager manager_;
  // The service's own workers, held by reference: they must outlive every reader.
  CallWorkers& workers_;
  grpc::CallbackServerContext* context_;
  audio_worker::UploadSpeechModelResponse* response_;
  audio_worker::UploadSpeechModelRequest request_;
  audio_worker::SpeechModel model_;
  bool overwrite_ = false;
  bool first_ = true;
  bool replied_ = false;
  bool held_ = false;  // the model id, in the transfers, until the reply
  fs::path staging_;
  // The name as the client sent it, not the stored one, because it is compared with the next
  // message's name. Empty means that no file is open.
  std::string file_name_;
  std::set<std::string> files_;  // listed and received, by their stored names
  std::ofstream out_;
  long long total_ = 0;
  std::int64_t next_space_check_ = 0;
  // Only its release and acquire order is used; the value itself decides nothing.
  std::atomic<bool> read_handed_{false};
};

// Sends one installed model file from a given offset on. The constructor either finishes the call
// with a reason or starts the first write; from then on each completed write starts the next, so
// one chunk is in memory at a time.
class FetchWriter final : public grpc::ServerWriteReactor<audio_worker::FetchSpeechModelFileResponse> {
 public:
  FetchWriter(const SpeechModelStore& store, const audio_worker::FetchSpeechModelFileRequest& request)
      : buffer_(kFetchChunk) {
    std::string name;
    fs::path path;
    // The path stays empty when either name is refused, and the answer is then the same NOT_FOUND
    // as for a file that does not exist.
    if (SpeechModelStore::ValidModelId(request.model_id()) && SpeechModelStore::SafeFileName(request.file_name(), &name))
      path = store.Folder(request.model_id()) / fs::path(name);
    std::error_code error;
    if (path.empty() || !fs::is_regular_file(path, error)) {
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such model file"));
      return;
    }
    in_.open(path, std::ios::binary);
    if (!in_) {
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such model file"));
      return;
    }
    size_ = static_cast<long long>(fs::file_size(path, error));
    // An offset equal to the size is allowed: a client that already has the whole file gets one
    // message without data that still carries the size and digest. If the size cannot be read it
    // becomes -1, and every offset is refused here.
    if (request.offset() < 0 || request.offset() > size_) {
      Finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "offset past the end of the file"));
      return;
    }
    // The digest taken when the model was installed, kept in its record:
    // never the whole file again on this gRPC thread, at every resumed offset.
    if (const auto model = store.Get(request.model_id())) {
      // Compared by stored name. If the record has no entry for the file, the digest is sent
      // empty.
      for (const auto& file : model->files())
        if (file.name() == name) sha256_ = file.sha256();
    }
    in_.seekg(request.offset());
    Next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the transfer was interrupted"));
      return;
    }
    Next();
  }
  void OnDone() override { delete this; }

 private:
  // Reads and sends the next chunk, or finishes when nothing is left. A file of 600000 bytes
  // fetched from offset 0 goes out as 262144, 262144 and 75712 bytes; the fourth read gets nothing
  // and ends the call.
  void Next() {
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    const std::streamsize got = in_.gcount();
    // The first message is sent even when nothing could be read, so that an empty file still
    // reports its size and digest.
    if (got <= 0 && !first_) {
      Finish(grpc::Status::OK);
      return;
    }
    response_.Clear();
    response_.set_data(buffer_.data(), static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
    // Size and digest go into the first message only; Clear has emptied them for the later ones.
    // The size is that of the whole file, not of the part after the offset.
    if (first_) {
      response_.set_total_size(size_);
      response_.set_sha256(sha256_);
      first_ = false;
    }
    StartWrite(&response_);
  }
  std::ifstream in_;
  long long size_ = 0;
  std::string sha256_;
  bool first_ = true;
  std::vector<char> buffer_;
  // A member because gRPC may use it until OnWriteDone; it is refilled only after that.
  audio_worker::FetchSpeechModelFileResponse response_;
};

template <typename Response>
void FillBatch(const std::vector<TranscriberManager::Result>& results, Response* response, bool with_errors) {
  // Adds one status per result in the order of the results, so a client matches answers to its
  // request by position. The requires test lets the same template serve responses that have no
  // errors field.
  for (const auto& result : results) {
    response->add_status(result.status);
    if constexpr (requires { response->add_errors(std::string()); }) {
      if (with_errors) response->add_errors(result.message);
    }
  }
}

}  // namespace

SpeechToTextService::SpeechToTextService(std::shared_ptr<TranscriberManager> manager) : manager_(std::move(manager)) {}

grpc::ServerUnaryReactor* SpeechToTextService::AddTranscribers(grpc::CallbackServerContext* context,
                                                               const audio_worker::AddTranscribersRequest* request,
                                                               audio_worker::AddTranscribersResponse* response) {
  response->set_user_data(request->user_data());
  // The outcome is given per transcriber, so the call answers OK even when some or all of them are
  // refused.
  FillBatch(manager_->Add({request->transcribers().begin(), request->transcribers().end()}), response, true);
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::UpdateTranscribers(grpc::CallbackServerContext* context,
                                                                  const audio_worker::UpdateTranscribersRequest* request,
                                                                  audio_worker::UpdateTranscribersResponse* response) {
  response->set_user_data(request->user_data());
  FillBatch(manager_->Update({request->transcribers().begin(), request->transcribers().end()}), response, true);
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::RemoveTranscribers(grpc::CallbackServerContext* context,
                                                                  const audio_worker::RemoveTranscribersRequest* request,
                                                                  audio_worker::RemoveTranscribersResponse* response) {
  response->set_user_data(request->user_data());
  const std::vector<std::uint32_t> ids(request->session_ids().begin(), request->session_ids().end());
  std::vector<TranscriberManager::Result> results = manager_->Remove(ids);
  // A stored transcriber the restore refused is removed as a running one is.
  for (std::size_t i = 0; i < results.size() && i < ids.size(); ++i) {
    const bool removed = results[i].status == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
    // Removed is called for every id, also for those the manager did remove, because it stands
    // before the && and is told the outcome. Suppose the manager removes 7 but not 9: if Removed
    // returns true for 9, that result becomes SUCCESS too; otherwise it keeps the manager's
    // status.
    if (UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kTranscriber, ids[i], removed) && !removed)
      results[i].status = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  }
  FillBatch(results, response, false);
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::GetTranscribers(grpc::CallbackServerContext* context,
                                                               const google::protobuf::Empty*,
                                                               audio_worker::GetTranscribersResponse* response) {
  std::vector<audio_worker::Transcriber> configs;
  std::vector<audio_worker::TranscriberStatus> statuses;
  manager_->List(configs, statuses);
  for (auto& config : configs) *response->add_transcribers() = std::move(config);
  for (auto& status : statuses) *response->add_status() = std::move(status);
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::StartTranscribers(grpc::CallbackServerContext* context,
                                                                 const audio_worker::StartTranscribersRequest* request,
                                                                 audio_worker::StartTranscribersResponse* response) {
  response->set_user_data(request->user_data());
  FillBatch(manager_->Start({request->session_ids().begin(), request->session_ids().end()}), response, false);
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::StopTranscribers(grpc::CallbackServerContext* context,
                                                                const audio_worker::StopTranscribersRequest* request,
                                                                audio_worker::StopTranscribersResponse* response) {
  response->set_user_data(request->user_data());
  FillBatch(manager_->Stop({request->session_ids().begin(), request->session_ids().end()}), response, false);
  return Done(context);
}

grpc::ServerWriteReactor<audio_worker::StreamTranscriberStatusResponse>* SpeechToTextService::StreamTranscriberStatus(
    grpc::CallbackServerContext*, const audio_worker::StreamTranscriberStatusRequest* request) {
  return new StatusWriter(manager_, request->session_ids());
}

grpc::ServerWriteReactor<audio_worker::TranscriptEvent>* SpeechToTextService::StreamTranscripts(
    grpc::CallbackServerContext*, const audio_worker::StreamTranscriptsRequest* request) {
  return new TranscriptWriterStream(manager_, *request);
}

grpc::ServerUnaryReactor* SpeechToTextService::GetModelCatalog(grpc::CallbackServerContext* context,
                                                               const google::protobuf::Empty*,
                                                               audio_worker::GetModelCatalogResponse* response) {
  for (const auto& entry : orvex::stt::SpeechModelCatalog()) *response->add_entries() = entry;
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::GetSpeechModels(grpc::CallbackServerContext* context,
                                                               const google::protobuf::Empty*,
                                                               audio_worker::GetSpeechModelsResponse* response) {
  for (auto& model : manager_->Models()) *response->add_models() = std::move(model);
  response->set_free_disk_bytes(manager_->model_store()->FreeBytes());
  return Done(context);
}

grpc::ServerWriteReactor<audio_worker::SpeechModelTransferProgress>* SpeechToTextService::DownloadSpeechModel(
    grpc::CallbackServerContext*, const audio_worker::DownloadSpeechModelRequest* request) {
  // The writer is returned on every path, refusals included, since the client learns the reason
  // from the stream. If a request names a catalog model, that wins; a custom model or a mesh
  // source is looked at only without one.
  auto* writer = new TransferWriter();
  std::string error;
  audio_worker::SpeechModel model;
  if (!request->catalog_model_id().empty()) {
    const auto* entry = orvex::stt::FindCatalogEntry(request->catalog_model_id());
    if (entry == nullptr) {
      writer->Refuse("no catalog model called " + request->catalog_model_id());
      return writer;
    }
    model = SpeechModelStore::FromCatalog(*entry);
  } else if (request->has_custom()) {
    model = SpeechModelStore::FromCustom(request->custom(), false);
  } else if (request->has_mesh()) {
    // The manager runs a copy from another core itself, so this branch returns before the common
    // Download below. In both cases an empty transfer id means that nothing was started and error
    // says why.
    if (manager_->DownloadFromMesh(request->mesh().core_id(), request->mesh().model_id(), request->overwrite(),
                                   writer->Callback(), &error)
            .empty())
      writer->Refuse(error);
    return writer;
  } else {
    writer->Refuse("say which model to download");
    return writer;
  }
  if (manager_->transfers().Download(std::move(model), request->overwrite(), writer->Callback(), &error).empty())
    writer->Refuse(error);
  return writer;
}

grpc::ServerReadReactor<audio_worker::UploadSpeechModelRequest>* SpeechToTextService::UploadSpeechModel(
    grpc::CallbackServerContext* context, audio_worker::UploadSpeechModelResponse* response) {
  return new UploadReader(manager_, workers_, context, response);
}

grpc::ServerUnaryReactor* SpeechToTextService::CancelSpeechModelTransfer(
    grpc::CallbackServerContext* context, const audio_worker::CancelSpeechModelTransferRequest* request,
    audio_worker::CancelSpeechModelTransferResponse* response) {
  response->set_status(manager_->transfers().Cancel(request->transfer_id()) ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                                                            : audio_worker::AUDIO_ACTION_STATUS_INVALID);
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::DeleteSpeechModel(grpc::CallbackServerContext* context,
                                                                 const audio_worker::DeleteSpeechModelRequest* request,
                                                                 audio_worker::DeleteSpeechModelResponse* response) {
  for (const auto& id : request->model_id()) {
    const auto result = manager_->DeleteModel(id);
    response->add_status(result.status);
    // Added even when empty, so that statuses and errors stay aligned by position with the ids of
    // the request.
    response->add_errors(result.message);
    if (!result.message.empty()) LOG(INFO) << "DeleteSpeechModel " << id << ": " << result.message;
  }
  return Done(context);
}

grpc::ServerWriteReactor<audio_worker::FetchSpeechModelFileResponse>* SpeechToTextService::FetchSpeechModelFile(
    grpc::CallbackServerContext*, const audio_worker::FetchSpeechModelFileRequest* request) {
  // The store is used only inside the constructor; the writer keeps no reference to it afterwards.
  return new FetchWriter(*manager_->model_store(), *request);
}

grpc::ServerUnaryReactor* SpeechToTextService::DescribeSpeechModel(grpc::CallbackServerContext* context,
                                                                   const audio_worker::DescribeSpeechModelRequest* request,
                                                                   audio_worker::SpeechModel* response) {
  // The model as stored: a core built without its engine still holds it for
  // another core to copy.
  const auto model = manager_->model_store()->Get(request->model_id());
  if (!model) return Done(context, grpc::Status(grpc::StatusCode::NOT_FOUND, "no model called " + request->model_id()));
  // A model that is present but not ready is refused with its own error text, so the caller can
  // tell it from one that does not exist.
  if (model->state() != audio_worker::SPEECH_MODEL_STATE_READY)
    return Done(context, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                      request->model_id() + " isn't ready: " + model->error()));
  *response = *model;
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::GetSpeechToTextSettings(grpc::CallbackServerContext* context,
                                                                       const google::protobuf::Empty*,
                                                                       audio_worker::SpeechToTextSettings* response) {
  *response = manager_->Settings();
  return Done(context);
}

grpc::ServerUnaryReactor* SpeechToTextService::SetSpeechToTextSettings(
    grpc::CallbackServerContext* context, const audio_worker::SpeechToTextSettings* request,
    audio_worker::SetSpeechToTextSettingsResponse* response) {
  // An empty string means the settings were accepted; otherwise it is the reason, returned with
  // INVALID.
  const std::string error = manager_->SetSettings(*request);
  response->set_status(error.empty() ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS
                                     : audio_worker::AUDIO_ACTION_STATUS_INVALID);
  response->set_error(error);
  return Done(context);
}

std::unique_ptr<grpc::Service> MakeSpeechToTextService(std::shared_ptr<TranscriberManager> manager) {
  return std::make_unique<SpeechToTextService>(std::move(manager));
}
