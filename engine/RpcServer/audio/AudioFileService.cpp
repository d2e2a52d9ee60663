/*
 * Runs the audio file players and the library folder they read from. The players live in the
 * AES67Worker; the calls that change them look each one up by session id and answer one status per
 * item, in request order, so one bad item does not stop the rest. The library calls list, upload
 * and delete files on disk. InUse joins the two halves: a file some player has loaded is neither
 * replaced nor deleted. Uploads running at the same time share one count of announced bytes,
 * guarded by gRoomMutex.
 */
#include "RpcServer/audio/AudioFileService.h"
#include "config/UnrestoredRemovals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include "AES67Worker.h"
#include "common/EntityKey.h"
#include "mesh/MeshShares.h"
#include "RpcServer/audio/AudioFileServiceFactory.h"
#include "files/library/AudioLibrary.h"
#include "system/DataFolderRules.h"
#include "system/OrvexCoreUtilities.h"
#include "RpcServer/reactors/ItemsRefusal.h"
#include "config/delta/RequestCheck.h"
#include "events/SystemEventManager.h"
#include "files/WavFileStream.h"
#include "auth/GrpcAuthCredentials.h"
#include "config/Gain.h"
#include "logging/Log.h"

namespace {

namespace library = orvex::audiolibrary;
using audio_worker::AudioActionStatus;

// Ends a unary call with gRPC status OK; failures of single items travel in the response instead.
// The response must be complete before this is called, since Finish hands it over for sending. The
// default reactor belongs to the context and is not deleted here.
grpc::ServerUnaryReactor* FinishFileCall(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

AudioActionStatus FileActionStatusOf(bool ok) {
  return ok ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL;
}

std::string LibraryCallerName(const orvex::AuthPrincipal& caller) {
  return caller.name.empty() ? "an anonymous caller" : caller.name;
}

// Records a change of the library twice, in the log and as a system event, with the caller's name
// in the text.
void NoteLibraryChange(const std::string& title, const std::string& text) {
  LOG(INFO) << "AudioFileService: " << title << ": " << text;
  SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kSystem,
                                      title, text, 0, 0);
}

// Fills in what can be learned about one library file. Nothing here fails the call: a size or time
// that can't be read becomes 0, and a file that can't be probed is still described, with the
// reason in its error field.
void DescribeLibraryFile(const std::filesystem::path& path, bool in_use, audio_worker::AudioLibraryFile* file) {
  file->set_file_name(library::ToUtf8(path.filename()));
  file->set_file_location(library::ToUtf8(path));
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  file->set_size_bytes(error ? 0 : static_cast<std::int64_t>(size));
  const auto written = std::filesystem::last_write_time(path, error);
  if (!error) {
    // Carried to the system clock by the difference of the two clocks now.
    const auto system = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            written - std::filesystem::file_time_type::clock::now());
    // A file written 90 seconds ago gives a difference of minus 90 seconds, and so the system time
    // of 90 seconds before now. The result is cut to whole milliseconds.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count();
    file->set_modified_unix_ms(us / 1000);
  } else {
    file->set_modified_unix_ms(0);
  }
  file->set_in_use(in_use);
  const library::ProbeResult probe = library::Probe(path);
  file->set_error(probe.error);
  file->set_channel_count(probe.channel_count);
  file->set_sample_rate(probe.sample_rate);
  file->set_bits_per_sample(probe.bits_per_sample);
  file->set_duration_ms(probe.duration_ms);
}

// "<random>-<counter>" of a temporary upload name.
std::string LibraryUploadSuffix() {
  // The counter keeps two uploads of this process apart even if they draw the same random number;
  // the random part keeps them apart from names left by an earlier run, where the counter also
  // began at 1.
  static std::atomic<std::uint64_t> counter{0};
  std::uint32_t random = 0;
  try {
    std::random_device device("/dev/urandom");
    random = device();
  } catch (const std::exception&) {
    // Without the random device the steady clock stands in; the name needs to be distinct, not
    // secret, and O_EXCL catches a clash.
    random = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return std::to_string(random) + "-" + std::to_string(counter.fetch_add(1) + 1);
}

// Whether the entry at path, its links followed, leads out of the library.
bool LinksOutOfFolder(const std::filesystem::path& path) {
  return orvex::datafolder::LeadsOutOf(path, library::Folder());
}

// Bytes that uploads in progress announced and have not written yet: disk
// they will take that the free space does not show. Judging each upload by
// the free space alone let several that started together each pass, and
// between them fill the disk past the margin the rest of the core writes in.
std::mutex gRoomMutex;
// The sum of held_ over the uploads in progress. Read and changed under gRoomMutex only.
std::int64_t gAnnouncedUnwritten = 0;

// The reactor of one upload: the first message names the file, every message
// carries data; the file is written under a temporary name beside its target,
// probed, and renamed over the target only when everything passed.
class AudioUploadReader final : public grpc::ServerReadReactor<audio_worker::UploadAudioFileRequest> {
 public:
  // The first read starts in the constructor body, when the members are already initialised: its
  // reaction may run on another gRPC thread before the constructor has returned. The caller is
  // taken from the context here and kept for the note written at the end.
  AudioUploadReader(const AudioFileService& service, grpc::CallbackServerContext* context,
                    audio_worker::UploadAudioFileResponse* response)
      : service_(service), context_(context), response_(response), caller_(orvex::CallerOf(*context)) {
    ReadNext();
  }

  // Handles one message, or the end of the stream when ok is false. Each path either starts the
  // next read or finishes the call, never both; after a reply nothing more is read.
  void OnReadDone(bool ok) override {
    (void)read_handed_.load(std::memory_order_acquire);
    if (!ok) {
      End();
      return;
    }
    // The flag is cleared before the checks, so that End can tell a stream without a single
    // message from one that had one. First has already replied when it returns false.
    if (first_) {
      first_ = false;
      if (!First()) return;
    }
    // Counted before anything is written, so a piece that goes past the limit never reaches the
    // disk: with 100 bytes announced and 80 received, a piece of 30 makes 110 and ends the upload.
    received_ += static_cast<std::int64_t>(request_.data().size());
    if (received_ > limit_) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID,
            total_size_ > 0 ? "more data arrived than the " + std::to_string(total_size_) + " bytes announced"
                            : std::string("the file is larger than 2048 MiB"));
      return;
    }
    // An upload that announced its size had its room judged at the start;
    // one that did not is judged as its data arrives, by the same rule.
    if (total_size_ == 0 && !RoomFor(static_cast<std::int64_t>(request_.data().size()))) return;
    // Written first and released after: until then the bytes stay counted as announced, so there
    // is no moment when another upload sees them neither as used disk nor as held.
    const bool written = Write(request_.data());
    Release(static_cast<std::int64_t>(request_.data().size()));
    // The piece is on its way to the disk: its bytes (up to the 4 MiB of a
    // message) are let go, not kept while the client takes its time with the
    // next one, so uploads that wait hold no memory of what they sent.
    std::string().swap(*request_.mutable_data());
    if (!written) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, "the core could not write the file (is the disk full?)");
      return;
    }
    // The next read starts after this piece is written, so an upload has one message in memory at
    // a time and a slow disk slows the client down.
    ReadNext();
  }

  // The last call gRPC makes on the reactor, and the one place where it is deleted. After a normal
  // reply Discard finds nothing left to do.
  void OnDone() override {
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

  // The first message: name, size and target checks; opens the temporary file.
  bool First() {
    // Copied before the first check, so that a refusal carries it too.
    response_->set_user_data(request_.user_data());
    file_name_ = request_.file_name();
    overwrite_ = request_.overwrite();
    total_size_ = request_.total_size();
    // The name must pass before it is joined to the folder below, as the path built from it is
    // where the file will land.
    if (const std::string refusal = library::NameRefusal(file_name_); !refusal.empty()) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, refusal);
      return false;
    }
    // Compared as unsigned so that one test covers both ends: a negative size such as -1 turns
    // into a huge number and is refused with the sizes that are too large.
    if (static_cast<std::uint64_t>(total_size_) > static_cast<std::uint64_t>(AudioFileService::kMaxUploadBytes)) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, "the file is larger than 2048 MiB");
      return false;
    }
    // A size of 0 means the client announced none, and the general maximum applies.
    limit_ = total_size_ == 0 ? AudioFileService::kMaxUploadBytes : total_size_;
    library::RemoveStaleUploads();
    const std::filesystem::path folder = library::Folder();
    target_ = folder / library::FromUtf8(file_name_);
    std::error_code error;
    // The status of the entry itself, its link not followed, so a link that points nowhere still
    // counts as a name already taken.
    const bool exists = std::filesystem::exists(std::filesystem::symlink_status(target_, error));
    // An early answer that spares the client from sending a file that would be refused. It does
    // not reserve the name; End decides again when the file is moved there.
    if (!overwrite_ && exists) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, file_name_ + " is already on this core");
      return false;
    }
    // Room for the whole file is judged and held before the temporary file exists. Without an
    // announced size this is left to each piece of data.
    if (total_size_ >= 1 && !RoomFor(total_size_)) return false;
    // In the library folder itself, so that the final move stays within one file system and can be
    // a rename.
    const std::filesystem::path temporary = folder / (std::string(library::kUploadPrefix) + LibraryUploadSuffix() + ".part");
    // A fresh file of its own: never an existing file or a link someone left.
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, library::kSharedFileMode);
    // The mode given to open is cut down by the process umask; this sets it in full.
    if (fd_ >= 0) ::fchmod(fd_, library::kSharedFileMode);
    if (fd_ < 0) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, "the core could not create " + library::ToUtf8(temporary));
      return false;
    }
    // Set once the file is open and known to be this upload's own: Discard removes whatever is
    // named here, and after a failed open that could be somebody else's file.
    temporary_ = temporary;
    return true;
  }

  // Whether writing `bytes` more leaves the library's disk the margin the
  // rest of the core writes in (its configuration, recordings, logs); a free
  // space that can't be told is no refusal. Replies when there is no room.
  // What other uploads announced and have not written yet counts as taken;
  // an announced size is held for this upload until it is written or ends.
  bool RoomFor(std::int64_t bytes) {
    {
      // Judging and holding happen under one lock; otherwise two uploads could both pass on the
      // same free bytes.
      const std::lock_guard lock(gRoomMutex);
      const std::int64_t free = library::FreeBytes();
      // Say 1000 units are free, the margin is 200 and others hold 500: an upload of 300 just
      // fits, since 300 + 200 + 500 is 1000. Once it holds its 300, a further upload of 1 comes to
      // 1001 and is refused. Subtracting held_ keeps an upload from counting its own share twice.
      // A negative free value means it could not be told.
      if (free < 0 || bytes + AudioFileService::kFreeSpaceMargin + gAnnouncedUnwritten - held_ <= free) {
        // Holds the size once, at the start of an upload that announced one. An upload without a
        // size passes here for each piece and holds nothing.
        if (total_size_ >= 1 && held_ == 0 && received_ == 0) {
          held_ = bytes;
          gAnnouncedUnwritten += bytes;
        }
        return true;
      }
    }
    // Replied after the lock is released: Reply goes through Discard to Release, which may take
    // the same mutex.
    Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, "not enough free disk space on the core for " + file_name_);
    return false;
  }

  // Gives back up to `bytes` of what this upload holds (all of it by default).
  void Release(std::int64_t bytes = std::numeric_limits<std::int64_t>::max()) {
    // held_ belongs to this upload, whose reactions run one after another, so it can be read
    // without the lock; the shared sum can't.
    if (held_ == 0) return;
    const std::lock_guard lock(gRoomMutex);
    // Capped at what is held, so the shared sum can't drop below what the other uploads hold, and
    // the default argument gives back everything.
    const std::int64_t given = std::min(bytes, held_);
    held_ -= given;
    gAnnouncedUnwritten -= given;
  }

  // Writes the whole piece or reports failure. A single write may take fewer bytes than asked, so
  // the loop goes on from where it stopped. An empty piece succeeds without a write.
  bool Write(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      // Interrupted by a signal before anything was written: tried again, not counted as a
      // failure.
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes is treated as a failure as well, since repeating it could loop forever.
      if (n <= 0) {
        write_failed_ = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Closes and removes the temporary file, if any is left.
  void Discard() {
    // Safe to call again: each step leaves a state in which its repetition does nothing. Both
    // Reply and OnDone rely on that.
    Release();
    CloseFile();
    if (temporary_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
    temporary_.clear();
  }

  // True when there was nothing to close. The descriptor is forgotten even if close failed,
  // because the number may already belong to another file and must not be closed twice.
  bool CloseFile() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

  // The end of the client's stream (or a cancelled call).
  void End() {
    // Checked before anything else: a cancelled call also ends the reads with ok false, and
    // without this test a broken-off upload could look like a finished one.
    if (context_->IsCancelled()) {
      // A cancelled call stores nothing.
      Discard();
      Finish(grpc::Status::CANCELLED);
      return;
    }
    if (first_) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, "no file was sent");
      return;
    }
    // Closed before the file is probed and moved. An error at close counts like a failed write,
    // since some file systems report a full disk only then.
    if (!CloseFile() || write_failed_) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, "the core could not write the file (is the disk full?)");
      return;
    }
    // More than announced was refused while reading, so a difference here means too little came.
    // Without an announced size a short file can't be recognised here, and the probe below is what
    // judges the content.
    if (total_size_ > 0 && received_ != total_size_) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, "the upload stopped after " + std::to_string(received_) +
                                                           " of " + std::to_string(total_size_) + " bytes");
      return;
    }
    // Probed under the temporary name, so a file that is not usable audio never appears in the
    // library under its own name.
    const library::ProbeResult probe = library::Probe(temporary_);
    if (!probe.error.empty()) {
      Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID, file_name_ + ": " + probe.error);
      return;
    }
    std::error_code error;
    std::string title = "Audio file uploaded";
    // The two branches differ in what they do with a taken name: without overwrite the move itself
    // must find the name free, with overwrite it may replace an entry that no player has loaded.
    if (!overwrite_) {
      // Taken in one step: of two uploads of one new name, the second is told.
      // On the disk before it has the name, so that a crash never leaves it
      // there cut short.
      if (const int failed = OrvexCoreUtilities::moveToFreeNameDurably(temporary_.string(), target_.string());
          failed != 0) {
        Reply(failed == EEXIST ? audio_worker::AUDIO_ACTION_STATUS_INVALID : audio_worker::AUDIO_ACTION_STATUS_FAIL,
              failed == EEXIST ? file_name_ + " is already on this core"
                               : "the core could not save " + file_name_ + ": " + std::strerror(failed));
        return;
      }
    } else {
      // Looks at the entry itself rather than a link's target, and decides between the titles
      // "uploaded" and "replaced" in the note.
      if (std::filesystem::exists(std::filesystem::symlink_status(target_, error))) {
        if (service_.InUse(target_)) {
          Reply(audio_worker::AUDIO_ACTION_STATUS_INVALID,
                file_name_ + " is loaded for playback; remove it from playback before replacing it");
          return;
        }
        title = "Audio file replaced";
      }
      // The rename replaces a link at the target itself, never what it points
      // to; after a crash the name holds the old file or every byte of the new.
      if (std::string move_error;
          !OrvexCoreUtilities::moveIntoPlaceDurably(temporary_.string(), target_.string(), &move_error)) {
        Reply(audio_worker::AUDIO_ACTION_STATUS_FAIL, "the core could not save " + file_name_ + ": " + move_error);
        return;
      }
    }
    // The temporary name is gone after the move; forgetting it leaves the Discard inside Reply
    // nothing to remove.
    temporary_.clear();
    // Described from its final place. In use is given as false: the name was either free or found
    // not loaded just above.
    DescribeLibraryFile(target_, false, response_->mutable_file());
    NoteLibraryChange(title, file_name_ + " by " + LibraryCallerName(caller_));
    Reply(audio_worker::AUDIO_ACTION_STATUS_SUCCESS, "");
  }

  // What a refused upload wrote is gone (its disk space free again) before
  // the client has the answer; OnDone, which gRPC calls after the answer
  // left, cleans up only after a call that ended without one.
  void Reply(AudioActionStatus status, const std::string& text) {
    // Discard comes before Finish for a second reason too: once Finish is called, OnDone may run
    // on another thread and delete this reactor, so Finish has to be the last statement.
    Discard();
    if (!text.empty()) LOG(WARNING) << "AudioFileService::UploadAudioFile refused: " << text;
    response_->set_status(status);
    response_->set_error(text);
    Finish(grpc::Status::OK);
  }

  // Held by reference for the InUse test, so the service has to outlive its uploads.
  const AudioFileService& service_;
  grpc::CallbackServerContext* context_;
  audio_worker::UploadAudioFileResponse* response_;
  const orvex::AuthPrincipal caller_;
  audio_worker::UploadAudioFileRequest request_;
  std::atomic<bool> read_handed_{false};
  int fd_ = -1;
  // Remembers a failed write, so that End can't accept a file with a gap.
  bool write_failed_ = false;
  std::filesystem::path temporary_;
  std::filesystem::path target_;
  std::string file_name_;
  bool overwrite_ = false;
  // The size the client announced; 0 when it announced none.
  std::int64_t total_size_ = 0;
  bool first_ = true;
  // The most bytes this upload may send, set by the first message.
  std::int64_t limit_ = 0;
  std::int64_t received_ = 0;
  std::int64_t held_ = 0;  // of gAnnouncedUnwritten, for this upload
};

}  // namespace

AudioFileService::AudioFileService(std::shared_ptr<AES67Worker> worker,
                                   std::shared_ptr<AudioChannelManager> channel_manager)
    : worker_(std::move(worker)), channel_manager_(std::move(channel_manager)) {}

// Returns the reason a location is refused, or an empty string when it is acceptable. It looks at
// where the location leads, not at whether the file there can be played; FileProblem covers that.
std::string AudioFileService::LocationProblem(const audio_worker::AudioFile& file) {
  if (file.file_location().empty()) return "its file location is empty";
  // Players read the audio library only: a relative location names a file
  // in it, an absolute one must lie in it with its links followed.
  if (!orvex::audiolibrary::InsideFolder(orvex::audiolibrary::LocationPath(file.file_location())))
    return "the file location \"" + file.file_location() + "\" is not inside the audio library " +
           orvex::audiolibrary::ToUtf8(orvex::audiolibrary::Folder());
  return {};
}

// Opens the file with the library's probe and compares channel counts. A requested count of 0
// accepts what the file has; a request for 2 against a file with 6 is a problem, and the text
// names both numbers. Empty means no problem.
std::string AudioFileService::FileProblem(const audio_worker::AudioFile& file) {
  const std::filesystem::path location = orvex::audiolibrary::LocationPath(file.file_location());
  const orvex::audiolibrary::ProbeResult probe = orvex::audiolibrary::Probe(location);
  if (!probe.error.empty()) return "\"" + file.file_location() + "\": " + probe.error;
  if (file.channel_count() != 0 && file.channel_count() != probe.channel_count)
    return "\"" + file.file_location() + "\" has " + std::to_string(probe.channel_count) + " channels, not the " +
           std::to_string(file.channel_count()) + " its channel_count asks for";
  return {};
}

// The one way a player is created, shared by the gRPC call and the start from stored
// configuration, so both apply the same location rule and gain range. A refused location answers
// INVALID, a player the worker did not take answers FAIL.
AudioActionStatus AudioFileService::SendAudioFileToWavFileStreamManager(
    const audio_worker::AudioFile& file, std::shared_ptr<AES67Worker> worker,
    std::shared_ptr<AudioChannelManager> /*channel_manager*/) {
  LOG(INFO) << "AudioFileService::SendAudioFileToWavFileStreamManager";
  if (const std::string problem = LocationProblem(file); !problem.empty()) {
    LOG(ERROR) << "AddAudioFiles: refusing player " << file.session_id() << ", " << problem;
    return audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  // Resolved by the same function LocationProblem used, so the path checked is the path the player
  // gets.
  const std::filesystem::path location = orvex::audiolibrary::LocationPath(file.file_location());
  // An absolute location can resolve to a different path than the one given. That is no error, but
  // it is logged, because the player then reads another path than the request shows.
  if (const std::filesystem::path given = orvex::audiolibrary::FromUtf8(file.file_location());
      given.is_absolute() && location != given) {
    LOG(INFO) << "AddAudioFiles: player " << file.session_id() << " reads " << orvex::audiolibrary::ToUtf8(location)
              << ", as its location \"" << file.file_location() << "\" lies in the audio library of another data folder";
  }
  LOG(INFO) << "Adding audio file stream: " << "file=" << file.file_location() << ", session_id=" << file.session_id()
            << ", repeat=" << file.repeat() << ", auto_play=" << file.auto_play();
  AudioFilesConfig config;
  config.session_id = file.session_id();
  // The player receives the resolved path, not the text of the request. InUse later compares the
  // location a player reports with library paths.
  config.file_location = orvex::audiolibrary::ToUtf8(location);
  config.repeat = file.repeat();
  config.auto_play = file.auto_play();
  // A gain out of range is brought to the nearest limit instead of refusing the player.
  config.gain = orvex::gain::clampDb<int>(file.gain(), "gain");
  config.duration = file.duration();
  config.start_time = file.start_time();
  config.channel_count = file.channel_count();
  if (worker != nullptr && worker->AddWavFileStream(config)) {
    LOG(INFO) << "Audio file stream added successfully for session_id: " << file.session_id();
    return audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  }
  LOG(ERROR) << "Failed to add audio file stream for session_id: " << file.session_id();
  return audio_worker::AUDIO_ACTION_STATUS_FAIL;
}

// Starts the players of a stored configuration by turning each record back into the request
// message, which takes it through the same checks as AddAudioFiles. True when all of them started,
// and for an empty list.
bool AudioFileService::ApplyConfig(const std::vector<AudioFilesConfig>& files, std::shared_ptr<AES67Worker> worker,
                                   std::shared_ptr<AudioChannelManager> channel_manager) {
  LOG(INFO) << "AudioFileService::ApplyConfig";
  bool all = true;
  for (const AudioFilesConfig& record : files) {
    audio_worker::AudioFile file;
    file.set_session_id(record.session_id);
    file.set_file_location(record.file_location);
    file.set_repeat(record.repeat);
    file.set_auto_play(record.auto_play);
    file.set_gain(record.gain);
    file.set_duration(record.duration);
    file.set_start_time(record.start_time);
    file.set_channel_count(record.channel_count);
    // The call stands left of the && on purpose: with all on the left, the first failure would
    // short-circuit and the remaining players would not be started.
    all = SendAudioFileToWavFileStreamManager(file, worker, channel_manager) ==
              audio_worker::AUDIO_ACTION_STATUS_SUCCESS &&
          all;
  }
  return all;
}

// Copies a player's settings into the API message. It returns false, with the message untouched,
// when either pointer is null; the caller then has to remove the entry it had already added.
bool AudioFileService::ExtractWavFileStreamToAudioFile(std::shared_ptr<WavFileStream> player,
                                                       audio_worker::AudioFile* file) {
  if (!player || file == nullptr) {
    LOG(ERROR) << "Null pointer passed to ExtractWavFileStreamToAudioFile";
    return false;
  }
  LOG(INFO) << "AudioFileService::ExtractWavFileStreamToAudioFile";
  file->set_session_id(player->session_id());
  file->set_file_location(player->file_location());
  // The configured repeat, whereas ExtractWavFileStreamPosition reports repeat(), the flag
  // SetAudioFileRepeat stores into.
  file->set_repeat(player->configured_repeat());
  file->set_auto_play(player->auto_play());
  file->set_gain(static_cast<std::int32_t>(player->GetGain()));
  file->set_duration(static_cast<std::int32_t>(player->duration()));
  file->set_start_time(player->pending_start_ns());
  file->set_channel_count(player->channel_count());
  // Not known to the player: the share is looked up in MeshShares under the player's session id,
  // where AddAudioFiles put it.
  file->set_intramesh_global(MeshShares::Instance().IsShared(kEntityTypeAudioFileChannel, player->session_id()));
  return true;
}

// The changing side of a player: where it is, whether it runs, and its gain and repeat at this
// moment. The values are read one after another while playback may go on, so position, time and
// percentage can be slightly apart. Logged at verbose level, as clients may ask for it often.
bool AudioFileService::ExtractWavFileStreamPosition(std::shared_ptr<WavFileStream> player,
                                                    audio_worker::AudioFilePosition* position) {
  if (!player || position == nullptr) {
    LOG(ERROR) << "Null pointer passed to ExtractWavFileStreamPosition";
    return false;
  }
  VLOG(1) << "AudioFileService::ExtractWavFileStreamPosition";
  position->set_session_id(player->session_id());
  position->set_current_time_ms(static_cast<std::uint32_t>(player->GetCurrentTimeMs()));
  position->set_total_duration_ms(static_cast<std::uint32_t>(player->GetTotalDurationMs()));
  position->set_current_sample(player->GetCurrentPosition());
  position->set_total_samples(player->GetTotalSamples());
  position->set_percentage_complete(player->GetPercentageComplete());
  position->set_is_playing(player->playing());
  position->set_is_paused(player->paused());
  position->set_current_gain_db(player->GetGain());
  position->set_repeat(player->repeat());
  return true;
}

// Adds players one by one and answers a status for each. A file refused by the request check gets
// INVALID without reaching the worker, and the loop goes on, so the statuses stay lined up with
// the files of the request.
grpc::ServerUnaryReactor* AudioFileService::AddAudioFiles(grpc::CallbackServerContext* context,
                                                          const audio_worker::AddAudioFilesRequest* request,
                                                          audio_worker::AddAudioFilesResponse* response) {
  LOG(INFO) << "AudioFileService::AddAudioFiles";
  response->set_user_data(request->user_data());
  for (const auto& file : request->files()) {
    if (!RequestCheck::Passes(file, "AddAudioFiles", "player " + std::to_string(file.session_id()))) {
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
      continue;
    }
    const AudioActionStatus status = SendAudioFileToWavFileStreamManager(file, worker_, channel_manager_);
    response->add_status(status);
    if (status != audio_worker::AUDIO_ACTION_STATUS_SUCCESS) {
      LOG(ERROR) << "Failed to add audio file: " << file.file_location() << " with session_id: " << file.session_id()
                 << ", status: " << static_cast<int>(status);
    } else {
      // Set after the player exists, and with false as well as true, so adding an id again without
      // the flag clears an earlier share.
      MeshShares::Instance().Set(kEntityTypeAudioFileChannel, file.session_id(), file.intramesh_global());
      LOG(INFO) << "Successfully added audio file: " << file.file_location() << " with session_id: "
                << file.session_id();
    }
  }
  return FinishFileCall(context);
}

grpc::ServerUnaryReactor* AudioFileService::RemoveAudioFiles(grpc::CallbackServerContext* context,
                                                             const audio_worker::RemoveAudioFilesRequest* request,
                                                             audio_worker::RemoveAudioFilesResponse* response) {
  LOG(INFO) << "AudioFileService::RemoveAudioFiles";
  response->set_user_data(request->user_data());
  for (const std::uint32_t id : request->session_ids()) {
    // The worker's result is passed through UnrestoredRemovals, and what that returns decides the
    // status. It is told of a failed removal too, including one that failed for lack of a worker.
    const bool ok = UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kAudioFile, id, worker_ != nullptr && worker_->RemoveWavFileStream(id));
    response->add_status(FileActionStatusOf(ok));
    if (ok) {
      LOG(INFO) << "Successfully removed audio file with session_id: " << id;
    } else {
      LOG(ERROR) << "Failed to remove audio file with session_id: " << id;
    }
  }
  return FinishFileCall(context);
}

grpc::ServerUnaryReactor* AudioFileService::AdjustLevelOfAudioChannels(
    grpc::CallbackServerContext* context, const audio_worker::AdjustLevelOfAudioChannelsRequest* request,
    audio_worker::AdjustLevelOfAudioChannelsResponse* response) {
  LOG(INFO) << "AudioFileService::AdjustLevelOfAudioChannels";
  response->set_user_data(request->user_data());
  for (const auto& level : request->levels()) {
    // Fetched anew for each level, so a player removed during the call is not found. The decltype
    // is never evaluated: it names the map's type to build an empty one, and a null worker is not
    // touched. The calls below use the same form.
    const auto players = worker_ != nullptr ? worker_->GetWavFileStreams() : decltype(worker_->GetWavFileStreams()){};
    const auto found = players.find(level.session_id());
    if (found == players.end() || !found->second) {
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
      LOG(ERROR) << "Audio file not found for gain adjustment, session_id: " << level.session_id();
      continue;
    }
    // The status says the player was found and given the gain; the value it settled on is in the
    // log line below.
    found->second->SetGain(static_cast<float>(level.gain()));
    response->add_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    // The level the player holds, which a request past its range does not.
    LOG(INFO) << "Adjusted gain for session_id: " << level.session_id() << " to " << found->second->GetGain()
              << " dB";
  }
  return FinishFileCall(context);
}

// Lists the players the worker holds now, which is separate from the files in the library folder:
// a library file that no player has loaded does not appear here. Without a worker the list is
// empty.
grpc::ServerUnaryReactor* AudioFileService::GetAudioFiles(grpc::CallbackServerContext* context,
                                                          const google::protobuf::Empty* /*request*/,
                                                          audio_worker::GetAudioFilesResponse* response) {
  LOG(INFO) << "AudioFileService::GetAudioFiles";
  const auto players = worker_ != nullptr ? worker_->GetWavFileStreams() : decltype(worker_->GetWavFileStreams()){};
  for (const auto& [id, player] : players) {
    // The entry is added first and filled in place; if the player turns out to be null it is taken
    // off again, so the answer holds no blank entries.
    audio_worker::AudioFile* file = response->add_files();
    if (!ExtractWavFileStreamToAudioFile(player, file)) {
      LOG(ERROR) << "Failed to extract WAV stream info for session_id: " << id;
      response->mutable_files()->RemoveLast();
    }
  }
  LOG(INFO) << "Returning " << response->files_size() << " active audio files";
  return FinishFileCall(context);
}

namespace {

// Play, pause, resume and stop: one worker call per id.
template <typename Response, typename Call>
void ControlEachPlayer(const google::protobuf::RepeatedField<std::uint32_t>& ids, Response* response, Call call,
                 const char* done, const char* failed) {
  // Each id gets its status in request order, and a failure does not stop the loop. An id given
  // twice is acted on twice and answered twice.
  for (const std::uint32_t id : ids) {
    const bool ok = call(id);
    response->add_status(FileActionStatusOf(ok));
    if (ok) {
      LOG(INFO) << done << id;
    } else {
      LOG(ERROR) << failed << id;
    }
  }
}

}  // namespace

grpc::ServerUnaryReactor* AudioFileService::PlayAudioFile(grpc::CallbackServerContext* context,
                                                          const audio_worker::PlayAudioFileRequest* request,
                                                          audio_worker::PlayAudioFileResponse* response) {
  LOG(INFO) << "AudioFileService::PlayAudioFile";
  response->set_user_data(request->user_data());
  // The null test sits inside the lambda, so without a worker each id still gets a FAIL status
  // instead of the response coming back short.
  ControlEachPlayer(request->session_id(), response,
              [this](std::uint32_t id) { return worker_ != nullptr && worker_->PlayWavFileStream(id); },
              "Started playback for session_id: ", "Failed to start playback for session_id: ");
  return FinishFileCall(context);
}

grpc::ServerUnaryReactor* AudioFileService::PauseAudioFile(grpc::CallbackServerContext* context,
                                                           const audio_worker::PauseAudioFileRequest* request,
                                                           audio_worker::PauseAudioFileResponse* response) {
  LOG(INFO) << "AudioFileService::PauseAudioFile";
  response->set_user_data(request->user_data());
  ControlEachPlayer(request->session_id(), response,
              [this](std::uint32_t id) { return worker_ != nullptr && worker_->PauseWavFileStream(id); },
              "Paused audio file with session_id: ", "Failed to pause audio file with session_id: ");
  return FinishFileCall(context);
}

grpc::ServerUnaryReactor* AudioFileService::ResumeAudioFile(grpc::CallbackServerContext* context,
                                                            const audio_worker::ResumeAudioFileRequest* request,
                                                            audio_worker::ResumeAudioFileResponse* response) {
  LOG(INFO) << "AudioFileService::ResumeAudioFile";
  response->set_user_data(request->user_data());
  ControlEachPlayer(request->session_id(), response,
              [this](std::uint32_t id) { return worker_ != nullptr && worker_->ResumeWavFileStream(id); },
              "Resume audio file with session_id: ", "Failed to resume audio file with session_id: ");
  return FinishFileCall(context);
}

grpc::ServerUnaryReactor* AudioFileService::StopAudioFile(grpc::CallbackServerContext* context,
                                                          const audio_worker::StopAudioFileRequest* request,
                                                          audio_worker::StopAudioFileResponse* response) {
  LOG(INFO) << "AudioFileService::StopAudioFile";
  response->set_user_data(request->user_data());
  ControlEachPlayer(request->session_id(), response,
              [this](std::uint32_t id) { return worker_ != nullptr && worker_->StopWavFileStream(id); },
              "Successfully stopped audio file with session_id: ", "Failed to stop audio file with session_id: ");
  return FinishFileCall(context);
}

// Moves each named player to a position given as a time, a sample or a percentage. Entries are
// handled in order, so for two entries with the same id the later one has the last word.
grpc::ServerUnaryReactor* AudioFileService::SeekAudioFile(grpc::CallbackServerContext* context,
                                                          const audio_worker::SeekAudioFileRequest* request,
                                                          audio_worker::SeekAudioFileResponse* response) {
  LOG(INFO) << "AudioFileService::SeekAudioFile";
  response->set_user_data(request->user_data());
  for (const auto& seek : request->positions()) {
    const auto players = worker_ != nullptr ? worker_->GetWavFileStreams() : decltype(worker_->GetWavFileStreams()){};
    const auto found = players.find(seek.session_id());
    if (found == players.end() || !found->second) {
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
      LOG(ERROR) << "Audio file not found for seek, session_id: " << seek.session_id();
      continue;
    }
    WavFileStream& player = *found->second;
    // Stays false unless one of the three seeks succeeds, so an entry without a position is
    // answered with FAIL.
    bool ok = false;
    // The three forms are a oneof in the message: a client that sets more than one has only the
    // last of them arrive, so no precedence is needed here.
    switch (seek.position_case()) {
      case audio_worker::SeekPosition::kTimeMs:
        LOG(INFO) << "Seeking to time " << seek.time_ms() << " ms for session_id: " << seek.session_id();
        ok = player.SeekToTime(seek.time_ms());
        break;
      case audio_worker::SeekPosition::kSamplePosition:
        LOG(INFO) << "Seeking to sample " << seek.sample_position() << " for session_id: " << seek.session_id();
        ok = player.SeekToPosition(seek.sample_position());
        break;
      case audio_worker::SeekPosition::kPercentage:
        LOG(INFO) << "Seeking to " << seek.percentage() << "% for session_id: " << seek.session_id();
        ok = player.SeekToPercentage(seek.percentage());
        break;
      default:
        LOG(ERROR) << "No seek position specified for session_id: " << seek.session_id();
        break;
    }
    response->add_status(FileActionStatusOf(ok));
    if (!ok) LOG(ERROR) << "Failed to seek audio file with session_id: " << seek.session_id();
  }
  return FinishFileCall(context);
}

// Reports positions for the ids asked for, or for all players when the request names none.
grpc::ServerUnaryReactor* AudioFileService::GetAudioFilePosition(
    grpc::CallbackServerContext* context, const audio_worker::GetAudioFilePositionRequest* request,
    audio_worker::GetAudioFilePositionResponse* response) {
  // Refused before any work is done, as an id may be repeated and each repetition adds an entry to
  // the answer. A null result means the number is acceptable.
  if (auto* refused = RefuseTooManyItems(context, "GetAudioFilePosition", "audio files", request->session_ids_size())) return refused;
  VLOG(1) << "AudioFileService::GetAudioFilePosition";
  response->set_user_data(request->user_data());
  // One snapshot serves the whole answer. The shared pointers in it keep each player alive until
  // the call is done, even if it is removed meanwhile.
  const auto players = worker_ != nullptr ? worker_->GetWavFileStreams() : decltype(worker_->GetWavFileStreams()){};
  const auto add = [response](std::uint32_t id, const std::shared_ptr<WavFileStream>& player) {
    audio_worker::AudioFilePosition* position = response->add_positions();
    if (!ExtractWavFileStreamPosition(player, position)) {
      LOG(ERROR) << "Failed to extract position info for session_id: " << id;
      response->mutable_positions()->RemoveLast();
    }
  };
  if (request->session_ids_size() > 0) {
    for (const std::uint32_t id : request->session_ids()) {
      const auto found = players.find(id);
      if (found == players.end()) {
        LOG(WARNING) << "Audio file not found for position query, session_id: " << id;
        // An unknown id gets an entry with nothing but its session id set, so the client can match
        // it to the request; its zeros are defaults, not a measured position.
        response->add_positions()->set_session_id(id);
        continue;
      }
      add(id, found->second);
    }
  } else {
    for (const auto& [id, player] : players) add(id, player);
  }
  VLOG(1) << "Returning position information for " << response->positions_size() << " audio files";
  return FinishFileCall(context);
}

// Switches repeat on or off for players that already exist, without loading them again. The
// players are looked up once for the whole request, and an unknown id is answered with FAIL.
grpc::ServerUnaryReactor* AudioFileService::SetAudioFileRepeat(grpc::CallbackServerContext* context,
                                                               const audio_worker::SetAudioFileRepeatRequest* request,
                                                               audio_worker::SetAudioFileRepeatResponse* response) {
  LOG(INFO) << "AudioFileService::SetAudioFileRepeat";
  response->set_user_data(request->user_data());
  const auto players = worker_ != nullptr ? worker_->GetWavFileStreams() : decltype(worker_->GetWavFileStreams()){};
  for (const auto& entry : request->files()) {
    const auto found = players.find(entry.session_id());
    if (found == players.end() || !found->second) {
      response->add_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
      LOG(ERROR) << "Audio file not found for repeat, session_id: " << entry.session_id();
      continue;
    }
    // repeat() hands out the player's own flag, and the new value is stored straight into it.
    found->second->repeat().store(entry.repeat());
    response->add_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    LOG(INFO) << "Set repeat " << entry.repeat() << " for session_id: " << entry.session_id();
  }
  return FinishFileCall(context);
}

// Whether some player has this file loaded, playing or not. Both sides are resolved before they
// are compared, so a player that reached the file through a link or a path with ".." in it is
// still recognised.
bool AudioFileService::InUse(const std::filesystem::path& path) const {
  std::error_code ignored;
  // The weak form also resolves a path whose last part does not exist.
  const auto resolved = std::filesystem::weakly_canonical(path, ignored);
  if (worker_ == nullptr) return false;
  // Each call walks the players and resolves their paths on the file system; GetAudioLibrary does
  // this once per listed file.
  for (const auto& [id, player] : worker_->GetWavFileStreams()) {
    if (!player) continue;
    std::error_code error;
    if (std::filesystem::weakly_canonical(library::FromUtf8(player->file_location()), error) == resolved) return true;
  }
  return false;
}

// Hands the call to a reactor of its own, which reads the stream and fills in the response; this
// method returns before the first byte is stored.
grpc::ServerReadReactor<audio_worker::UploadAudioFileRequest>* AudioFileService::UploadAudioFile(
    grpc::CallbackServerContext* context, audio_worker::UploadAudioFileResponse* response) {
  LOG(INFO) << "AudioFileService::UploadAudioFile";
  // Not a leak: the reactor deletes itself in OnDone.
  return new AudioUploadReader(*this, context, response);
}

// Lists the library folder together with its free space and the upload limit. The names are
// collected and sorted first, and the files are described afterwards, since describing one means
// opening and probing it.
grpc::ServerUnaryReactor* AudioFileService::GetAudioLibrary(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty* /*request*/,
                                                            audio_worker::GetAudioLibraryResponse* response) {
  LOG(INFO) << "AudioFileService::GetAudioLibrary";
  const std::filesystem::path folder = library::Folder();
  response->set_folder(library::ToUtf8(folder));
  response->set_free_bytes(library::FreeBytes());
  response->set_max_upload_bytes(kMaxUploadBytes);
  std::vector<std::filesystem::path> kept;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // The non-throwing forms are used throughout. If the folder can't be opened or reading it breaks
  // off, the loop ends and the answer holds what was found so far.
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = library::ToUtf8(it->path().filename());
    if (!library::ListedName(name)) continue;
    // An error of its own: the loop runs on the other one, and a single entry that can't be
    // examined must not end the listing.
    std::error_code type_error;
    // This test follows links, so a link to a regular file passes it and needs the next test as
    // well.
    if (!std::filesystem::is_regular_file(it->path(), type_error)) continue;
    // A link to a file elsewhere is not part of the library.
    if (LinksOutOfFolder(it->path())) continue;
    kept.push_back(it->path());
  }
  // A directory comes in no particular order. The names are compared byte by byte, so "B.wav"
  // stands before "a.wav".
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return library::ToUtf8(a.filename()) < library::ToUtf8(b.filename()); });
  for (const auto& path : kept) DescribeLibraryFile(path, InUse(path), response->add_files());
  return FinishFileCall(context);
}

// Deletes one library file after three checks: the name is one the library lists, a regular file
// is there and does not lead outside, and no player has it loaded. Each refusal is answered as
// INVALID; FAIL is left for a deletion the system did not carry out.
grpc::ServerUnaryReactor* AudioFileService::DeleteAudioLibraryFile(
    grpc::CallbackServerContext* context, const audio_worker::DeleteAudioLibraryFileRequest* request,
    audio_worker::DeleteAudioLibraryFileResponse* response) {
  LOG(INFO) << "AudioFileService::DeleteAudioLibraryFile";
  response->set_user_data(request->user_data());
  const std::string& name = request->file_name();
  // Fills in the response and finishes the call, so each use must be returned at once; a second
  // Finish on the same reactor is not allowed.
  const auto answer = [&](AudioActionStatus status, const std::string& text) {
    response->set_status(status);
    if (!text.empty()) response->set_error(text);
    return FinishFileCall(context);
  };
  // Any file the library lists can be deleted, also one copied in by hand
  // under a name an upload could not have; a name the listing never shows
  // (a path, a hidden or unfinished file) gets the naming rules' refusal.
  if (!library::ListedName(name)) return answer(audio_worker::AUDIO_ACTION_STATUS_INVALID, library::NameRefusal(name));
  // Built after the name check above, which keeps a name that is itself a path from being joined
  // to the folder.
  const std::filesystem::path path = library::Folder() / library::FromUtf8(name);
  std::error_code error;
  // A missing file, a directory and a link that leads outside get the same answer, in line with
  // the listing, which shows none of them.
  if (!std::filesystem::is_regular_file(path, error) || LinksOutOfFolder(path)) {
    return answer(audio_worker::AUDIO_ACTION_STATUS_INVALID, name + " is not on this core");
  }
  if (InUse(path)) {
    return answer(audio_worker::AUDIO_ACTION_STATUS_INVALID,
                  name + " is loaded for playback; remove it from playback first");
  }
  // remove takes away the entry itself: for a link within the library, the link goes and its
  // target stays.
  if (std::filesystem::remove(path, error) && !error) {
    NoteLibraryChange("Audio file deleted", name + " by " + LibraryCallerName(orvex::CallerOf(*context)));
    return answer(audio_worker::AUDIO_ACTION_STATUS_SUCCESS, "");
  }
  // remove also returns false without an error when the file had already gone by then; the text
  // then names no cause.
  return answer(audio_worker::AUDIO_ACTION_STATUS_FAIL,
                "the core could not delete " + name + (error ? ": " + error.message() : std::string()));
}

// Returns the service as a plain grpc::Service, so the code that registers it does not need the
// generated API. The worker may be null: the calls then find no players and report failure for
// each item.
std::unique_ptr<grpc::Service> MakeAudioFileService(std::shared_ptr<AES67Worker> worker,
                                                    std::shared_ptr<AudioChannelManager> channel_manager) {
  return std::make_unique<AudioFileService>(std::move(worker), std::move(channel_manager));
}

// Lets code without the service's class start the stored players; the result is that of
// ApplyConfig.
bool ApplyAudioFilesConfig(const std::vector<AudioFilesConfig>& files, std::shared_ptr<AES67Worker> worker,
                           std::shared_ptr<AudioChannelManager> channel_manager) {
  return AudioFileService::ApplyConfig(files, std::move(worker), std::move(channel_manager));
}
