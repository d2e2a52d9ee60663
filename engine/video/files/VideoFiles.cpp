/*
 * Keeps the table of loaded video files by session id and turns a configured record into a running
 * player with an optional sender. Loading checks, probes and opens the file without the mutex,
 * then does the table checks, the raw picture reservation, the building and the registration in
 * one stretch under it. Unloading takes the entry out under the mutex, destroys it outside, and
 * only then gives back its raw pictures and ends its channel's source. Playback calls and library
 * deletions or replacements take the same mutex, so they are ordered against loads and unloads.
 * Reconcile combines unloading and loading to match a whole list.
 */
#include "video/files/VideoFiles.h"

#include "common/ConfigurationGeneration.h"
#include "config/delta/RequestCheck.h"

#include <set>
#include <system_error>

#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"
#include "video/core/CodecRegistry.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/files/VideoLibrary.h"
#include "video/streams/VideoProto.h"
#include "video/streams/VideoStreams.h"

namespace orvex::video {
namespace {

constexpr int kSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr int kFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;
constexpr int kInvalid = audio_worker::AUDIO_ACTION_STATUS_INVALID;
// Each loaded file holds a player's thread, its channel's thread and its open
// file for as long as it is loaded.
constexpr std::size_t kMaxLoadedFiles = 64;

std::string TooManyFiles() { return "this core plays at most " + std::to_string(kMaxLoadedFiles) + " video files"; }

// Numbers outside this range are never cast to a Codec by PlanOf; they end as kUnknown, which
// ValidationError refuses.
bool KnownCodec(int codec) { return codec >= 1 && codec <= 7; }

// Why the codec can't be encoded (or decoded) here; empty when it can.
std::string Unavailable(Codec codec, bool encode) {
  const CodecCapability capability = CodecRegistry::Instance().Capability(codec);
  if (encode ? capability.can_encode : capability.can_decode) return {};
  std::string text = CodecName(codec) + std::string(" can't be ") + (encode ? "encoded" : "decoded") + " on this core";
  if (!capability.unavailable_reason.empty()) text += ": " + capability.unavailable_reason;
  return text;
}

// The codec a record sends (kUnknown when none) and whether the file's
// pictures must be transcoded for it.
struct SendPlan {
  Codec codec = Codec::kUnknown;
  bool transcode = false;
};

// An unset send codec means the file's own. A size counts only when both sides are given: for a
// 1920x1080 file, 1280x720 forces a transcode even with the codec unchanged, while 1280x0 is
// ignored and the pictures pass through.
SendPlan PlanOf(const audio_worker::VideoFile& file, const VideoFileInfo& info) {
  SendPlan plan;
  const bool send_set = KnownCodec(file.send_codec());
  const int chosen = send_set ? static_cast<int>(file.send_codec()) : static_cast<int>(info.codec);
  plan.codec = KnownCodec(chosen) ? static_cast<Codec>(chosen) : Codec::kUnknown;
  const auto& size = file.send_format();
  const bool resized = size.width() != 0 && size.height() != 0 &&
                       (size.width() != info.format.width || size.height() != info.format.height);
  plan.transcode = (send_set && static_cast<int>(file.send_codec()) != static_cast<int>(info.codec)) || resized;
  return plan;
}

}  // namespace

// Works on the same leg the sender is built from, so the reservation made in Load matches what is
// sent. The gaps are filled per field: a 1920x1080 file transcoded to raw with no sent format is
// counted at 1920x1080 with the file's own sampling and depth.
std::uint64_t VideoFiles::SenderRawPictureBytes(const audio_worker::VideoFile& file, const VideoFileInfo& info) {
  if (file.destination_addresses().empty()) return 0;
  const audio_worker::VideoOutboundStream leg = OutboundFor(file, info);
  if (leg.codec() != audio_worker::VIDEO_CODEC_ST2110_20_RAW) return 0;
  // The channel makes pictures of what the sent format names, the file's own where it names none.
  Format sent = FromProto(leg.format());
  if (sent.width == 0) sent.width = info.format.width;
  if (sent.height == 0) sent.height = info.format.height;
  if (sent.sampling == Sampling::kUnknown) sent.sampling = info.format.sampling;
  if (sent.bit_depth == 0) sent.bit_depth = info.format.bit_depth;
  return VideoStreams::RawPictureBytes(sent);
}

namespace {

// A file as it is kept: without its live status, and without what a newer
// client sent that this engine does not know, at any depth. Neither plays,
// and the stored file keeps neither, so a file compared with either would be
// loaded again after every restart.
audio_worker::VideoFile WithoutStatus(const audio_worker::VideoFile& file) {
  audio_worker::VideoFile copy = file;
  copy.DiscardUnknownFields();
  copy.clear_live_status();
  return copy;
}

}  // namespace

VideoFiles::Running::~Running() {
  // The sender is fed from the channel the player publishes into, so it goes first. The explicit
  // resets keep that order even if the members are declared in another one.
  outbound.reset();
  player.reset();
}

VideoFiles& VideoFiles::Instance() {
  static VideoFiles instance;
  return instance;
}

// Statics are destroyed in the reverse order of their construction. Touching these before this
// constructor finishes lets StopAll, run from the destructor, still call them.
VideoFiles::VideoFiles() {
  // The singletons the players and senders use outlive the registry.
  (void)VideoChannelRegistry::Instance();
  (void)CodecRegistry::Instance();
  (void)VideoStreams::Instance();
}

VideoFiles::~VideoFiles() { StopAll(); }

// Load hands this to each sender it makes. A later call serves the loads that follow and does not
// touch the senders already running.
void VideoFiles::UseConfig(orvex::ArcRwLock<orvex::SystemConfig> settings) {
  std::lock_guard hold(mutex_);
  settings_ = std::move(settings);
}

bool VideoFiles::CanDecode(Codec codec) { return CodecRegistry::Instance().Capability(codec).can_decode; }

audio_worker::VideoOutboundStream VideoFiles::OutboundFor(const audio_worker::VideoFile& file,
                                                          const VideoFileInfo& info) {
  audio_worker::VideoOutboundStream out;
  out.set_session_id(file.session_id());
  out.set_stream_name(file.stream_name());
  *out.mutable_destination_addresses() = file.destination_addresses();
  out.set_payload_type(file.payload_type());
  out.set_provisioned_at(file.provisioned_at());
  // The plan decides codec and format together. Passed-through pictures are described by the
  // probed format; transcoded ones by the record's format, whose zero fields stay zero here.
  const SendPlan plan = PlanOf(file, info);
  out.set_codec(static_cast<audio_worker::VideoCodec>(plan.codec));
  if (plan.transcode) {
    *out.mutable_format() = file.send_format();
  } else {
    ToProto(info.format, out.mutable_format());
  }
  out.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_FILE);
  out.mutable_source()->set_session_id(file.session_id());
  return out;
}

// Runs from the cheap checks to the costly one: the record's fields and the name are judged before
// the file is probed. It takes no lock and looks at no loaded file, so duplicate ids and the file
// limit are left to Load.
std::string VideoFiles::ValidationError(const audio_worker::VideoFile& file, VideoFileInfo* info) {
  if (file.session_id() == 0) return "a video file needs a session id";
  // Texts and lists within what a listing carries, judged as a stored file is.
  if (std::string problem = RequestCheck::StoredProblem(file); !problem.empty()) return problem;
  // PathOf joins whatever it is given, so the name must pass first. The accepted bytes include no
  // slash and no leading dot, which keeps the path to one entry of the folder.
  if (std::string refusal = library::NameRefusal(file.file_name()); !refusal.empty()) return refusal;
  const std::filesystem::path path = library::PathOf(file.file_name());
  if (!library::IsLibraryEntry(path)) return file.file_name() + " is not in this core's video library";
  VideoFileInfo probed = ProbeVideoFile(path);
  if (!probed.error.empty()) return file.file_name() + ": " + probed.error;
  // Filled as soon as the probe succeeds, so a caller may get info along with a refusal from the
  // checks below.
  if (info != nullptr) *info = probed;
  const SendPlan plan = PlanOf(file, probed);
  if (plan.codec == Codec::kUnknown) return "choose VC-2, H.264, H.265, VP8, VP9, AV1 or ST 2110-20 to send";
  // Passing pictures through needs neither a decoder nor an encoder, so a file this core can't
  // decode can still be sent in its own codec. These checks come before the one for destinations,
  // so they also refuse a transcoding record that has none.
  if (plan.transcode) {
    if (std::string text = Unavailable(probed.codec, false); !text.empty())
      return text + ", so the file can only be sent as " + CodecName(probed.codec);
    if (std::string text = Unavailable(plan.codec, true); !text.empty()) return text;
  }
  if (file.destination_addresses().empty()) return {};
  // Pictures passed through are the file's own, which the probe has read and
  // the player sends as they are (an odd size, one no encoder takes): only a
  // format the sender's encoder is to make is judged as a sent format.
  audio_worker::VideoOutboundStream leg = OutboundFor(file, probed);
  if (!plan.transcode) leg.clear_format();
  return VideoStreams::ValidationError(leg);
}

// Counts distinct ids because the table is keyed by id: 65 records of which two share an id make
// 64 and are accepted.
std::string VideoFiles::CountError(const google::protobuf::RepeatedPtrField<audio_worker::VideoFile>& files) {
  std::set<std::uint32_t> ids;
  for (const auto& file : files) ids.insert(file.session_id());
  if (ids.size() > kMaxLoadedFiles) return TooManyFiles();
  return {};
}

int VideoFiles::Start(const audio_worker::VideoFile& file, std::string& error) {
  // The name counts as in use from before the probe until the file is
  // registered or refused.
  {
    std::lock_guard hold(mutex_);
    // A count rather than a flag, because two Starts may name the same file at once: it goes to 2,
    // and the first to finish leaves 1, so the name stays in use for the other.
    ++loading_[file.file_name()];
  }
  // Load locks the mutex itself, and it is not recursive, so it must be free here.
  const int status = Load(file, error);
  std::lock_guard hold(mutex_);
  // Load has already put a successful file into running_ by now, so the name passes from one table
  // to the other without a moment in which UsesFile misses it.
  if (const auto it = loading_.find(file.file_name()); it != loading_.end() && --it->second == 0) loading_.erase(it);
  return status;
}

void VideoFiles::SetOpenedHook(std::function<void(const audio_worker::VideoFile&)> hook) {
  std::lock_guard hold(mutex_);
  opened_hook_ = std::move(hook);
}

int VideoFiles::Load(const audio_worker::VideoFile& file, std::string& error) {
  // Declared before the lock below, so it is destroyed after it: the generation changes once the
  // mutex is free.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  VideoFileInfo info;
  if (std::string refusal = ValidationError(file, &info); !refusal.empty()) {
    error = std::move(refusal);
    return kInvalid;
  }
  std::string open_error;
  // Opened before the mutex is taken, so a slow disk does not hold up the playback and status
  // calls of other files.
  std::unique_ptr<IVideoDemuxer> reader = OpenVideoFile(library::PathOf(file.file_name()), open_error);
  if (!reader) {
    error = file.file_name() + ": " + open_error;
    return kFail;
  }
  std::function<void(const audio_worker::VideoFile&)> opened;
  {
    std::lock_guard hold(mutex_);
    // Copied out so that it runs without the mutex; a hook may then call methods of this class
    // that lock it.
    opened = opened_hook_;
  }
  if (opened) opened(file);
  // Held from here to the return, so the checks for a duplicate id and for room still hold when
  // the entry is added. Two Starts of one id may both get this far; the second finds the first
  // one's entry and is refused.
  std::lock_guard hold(mutex_);
  if (!settings_) {
    error = "video files are not ready yet";
    return kFail;
  }
  if (running_.contains(file.session_id())) {
    error = "video file " + std::to_string(file.session_id()) + " is already loaded";
    return kInvalid;
  }
  if (running_.size() >= kMaxLoadedFiles) {
    error = TooManyFiles();
    return kInvalid;
  }
  const bool sends = !file.destination_addresses().empty();
  const audio_worker::VideoOutboundStream leg = OutboundFor(file, info);
  if (sends) {
    // Checked before the raw pictures are taken. No refusal follows the taking, so no return path
    // has to give them back.
    if (std::string problem = VideoStreams::SocketRoomProblem(leg); !problem.empty()) {
      error = std::move(problem);
      return kFail;
    }
  }
  // Booked under the channel name, which Stop and StopAll use to give it back. A compressed sender
  // books 0 bytes.
  if (sends && !VideoStreams::Instance().TakeRawPictures(FileChannelName(file.session_id()),
                                                         SenderRawPictureBytes(file, info))) {
    error = VideoStreams::RawPictureRefusal();
    return kInvalid;
  }
  Running running;
  running.file = WithoutStatus(file);
  const std::shared_ptr<VideoChannel> channel =
      VideoChannelRegistry::Instance().Acquire(FileChannelName(file.session_id()));
  // The player takes over the open reader. Its clock is the 90 kHz count cut to 32 bits, which
  // wraps after 2^32 / 90000, about 47,722 seconds or 13.3 hours, as RTP timestamps do.
  running.player = std::make_unique<VideoFilePlayer>(std::move(reader), channel, file.repeat(),
                                                     [] { return static_cast<std::uint32_t>(PtpNow90k()); });
  // Made before Play, so the sender already exists when the player begins to publish.
  if (sends) running.outbound = std::make_unique<VideoOutboundStream>(leg, channel, *settings_);
  if (file.auto_play()) running.player->Play();
  std::string line = "VideoFiles: loaded " + file.file_name() + " (" + info.container + ", " + CodecName(info.codec) +
                     ") as " + FileChannelName(file.session_id());
  if (running.outbound) line += " with " + std::to_string(file.destination_addresses_size()) + " destination(s)";
  LOG(INFO) << line;
  // Always inserts, as the id was found absent under this same lock. The log line is built first
  // because the move empties running.
  running_.emplace(file.session_id(), std::move(running));
  error.clear();
  return kSuccess;
}

// Unloads the file; StopPlayback only rewinds it. False means no such file was loaded, and nothing
// is released then.
bool VideoFiles::Stop(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  {
    Running taken;
    {
      std::lock_guard hold(mutex_);
      const auto it = running_.find(session_id);
      if (it == running_.end()) return false;
      // taken is still empty here. The defaulted move assignment works in member order, so over a
      // filled Running it would destroy the old player before the old sender.
      taken = std::move(it->second);
      running_.erase(it);
    }
  }  // the sender, then the player, go here, outside the lock
  // Given back only after the sender is gone, so the pictures it held stay counted until then.
  VideoStreams::Instance().GiveRawPictures(FileChannelName(session_id));
  // Streams, recordings and panels watching the file keep its channel and its
  // name for a reload; a channel nobody watches ends with its thread.
  VideoChannelRegistry::Instance().EndSource(FileChannelName(session_id));
  return true;
}

void VideoFiles::StopAll() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, Running> taken;
  {
    std::lock_guard hold(mutex_);
    // Empties the table in one step, so other calls see no loaded files while the old ones are
    // being taken down outside the lock.
    taken.swap(running_);
  }
  while (!taken.empty()) {
    // Copied because the erase destroys the key, and the id is still needed for the two releases.
    // Erasing one entry at a time releases each file's share right after its own sender and player
    // end.
    const std::uint32_t id = taken.begin()->first;
    taken.erase(taken.begin());
    VideoStreams::Instance().GiveRawPictures(FileChannelName(id));
    VideoChannelRegistry::Instance().EndSource(FileChannelName(id));
  }
}

// Takes the mutex step by step rather than throughout, as Stop and Start lock it themselves.
// Unloading comes first so that its places and raw picture bytes are free for the loads: with 64
// files loaded, exchanging one for a new id works only in this order.
bool VideoFiles::Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::VideoFile>& files) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, std::string> wanted;
  // Records are compared as serialized bytes with both sides stripped the same way, so any changed
  // field, even repeat alone, unloads the file and loads it anew.
  for (const auto& file : files) wanted[file.session_id()] = WithoutStatus(file).SerializeAsString();
  // Files returns copies, so Stop may erase from the table during the loop.
  for (const auto& loaded : Files(false)) {
    const auto it = wanted.find(loaded.session_id());
    if (it == wanted.end() || it->second != loaded.SerializeAsString()) Stop(loaded.session_id());
  }
  bool all = true;
  for (const auto& file : files) {
    {
      std::lock_guard hold(mutex_);
      // An unchanged file is left alone and keeps its position and play state.
      if (running_.contains(file.session_id())) continue;
    }
    std::string error;
    // One file that fails does not keep the later ones from loading; it only turns the result
    // false.
    if (Start(file, error) != kSuccess) {
      LOG(ERROR) << "VideoFiles: " << file.session_id() << " did not load: " << error;
      all = false;
    }
  }
  return all;
}

// Listed by ascending session id, the order of the map. The mutex stays held while the players and
// senders are asked, so none can be destroyed meanwhile.
std::vector<audio_worker::VideoFile> VideoFiles::Files(bool with_status) const {
  std::lock_guard hold(mutex_);
  std::vector<audio_worker::VideoFile> files;
  files.reserve(running_.size());
  for (const auto& [id, running] : running_) {
    // The record as loaded; the live values go into this copy only, which keeps the kept record
    // comparable in Reconcile.
    audio_worker::VideoFile file = running.file;
    if (with_status) {
      const VideoFilePlayer::Status status = running.player->status();
      auto* live = file.mutable_live_status();
      live->set_playing(status.playing);
      live->set_paused(status.paused);
      live->set_position_ms(status.position_ms);
      live->set_loops(status.loops);
      live->set_pictures(status.pictures);
      live->set_last_error(status.last_error);
      live->set_duration_ms(status.duration_ms);
      live->set_repeat(status.repeat);
      if (running.outbound) running.outbound->FillStatus(live->mutable_outbound());
    }
    files.push_back(std::move(file));
  }
  return files;
}

// Files without destinations have no sender and add nothing, so the result can be shorter than
// that of Files.
std::vector<audio_worker::VideoOutboundStream> VideoFiles::OutboundLegs() const {
  std::lock_guard hold(mutex_);
  std::vector<audio_worker::VideoOutboundStream> legs;
  for (const auto& [id, running] : running_)
    if (running.outbound) legs.push_back(running.outbound->config());
  return legs;
}

// Runs the operation with the mutex held, so Stop can't take the player away under it. The
// operation must be short and must not call back into this class, which would lock the mutex
// twice.
template <typename Operation>
bool VideoFiles::WithPlayer(std::uint32_t session_id, Operation operation) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  const auto it = running_.find(session_id);
  if (it == running_.end()) return false;
  operation(*it->second.player);
  return true;
}

bool VideoFiles::Play(std::uint32_t session_id) {
  return WithPlayer(session_id, [](VideoFilePlayer& player) { player.Play(); });
}
bool VideoFiles::Pause(std::uint32_t session_id) {
  return WithPlayer(session_id, [](VideoFilePlayer& player) { player.Pause(); });
}
bool VideoFiles::StopPlayback(std::uint32_t session_id) {
  return WithPlayer(session_id, [](VideoFilePlayer& player) { player.Stop(); });
}
bool VideoFiles::Seek(std::uint32_t session_id, std::int64_t position_ms) {
  return WithPlayer(session_id, [position_ms](VideoFilePlayer& player) { player.Seek(position_ms); });
}
// Changes the player but not the kept record: Files reports the new value in the live status,
// while Reconcile still compares the value the file was loaded with.
bool VideoFiles::SetRepeat(std::uint32_t session_id, bool repeat) {
  return WithPlayer(session_id, [repeat](VideoFilePlayer& player) { player.SetRepeat(repeat); });
}

bool VideoFiles::UsesFile(const std::string& file_name) const {
  std::lock_guard hold(mutex_);
  return UsesFileLocked(file_name);
}

// Names under way are looked at first, then the loaded files one by one. Both compare bytes, so
// "A.mp4" and "a.mp4" are different names.
bool VideoFiles::UsesFileLocked(const std::string& file_name) const {
  if (loading_.contains(file_name)) return true;
  for (const auto& [id, running] : running_)
    if (running.file.file_name() == file_name) return true;
  return false;
}

VideoFiles::LibraryChange VideoFiles::RemoveLibraryFile(const std::string& file_name, std::error_code& error) {
  std::lock_guard hold(mutex_);
  // Start needs this mutex to mark its name. It has either marked it already and is seen here, or
  // it marks it after the removal and its check finds no file.
  if (UsesFileLocked(file_name)) return LibraryChange::kInUse;
  // Removing a name that isn't there returns false without an error, so kFailed with a clear error
  // means there was nothing to delete.
  if (!std::filesystem::remove(library::PathOf(file_name), error) || error) return LibraryChange::kFailed;
  return LibraryChange::kDone;
}

VideoFiles::LibraryChange VideoFiles::ReplaceLibraryFile(const std::filesystem::path& from,
                                                         const std::string& file_name, bool& replaced,
                                                         std::string& error) {
  const std::filesystem::path to = library::PathOf(file_name);
  std::lock_guard hold(mutex_);
  std::error_code status_error;
  // Looks at the entry itself without following a link, so a link whose target is gone still
  // counts as replaced.
  const auto type = std::filesystem::symlink_status(to, status_error).type();
  replaced = type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
  // Only an existing entry can be in use here; a Start under way for a name with nothing behind it
  // does not hold up the move. replaced is already set when this returns.
  if (replaced && UsesFileLocked(file_name)) return LibraryChange::kInUse;
  return ::OrvexCoreUtilities::moveIntoPlaceDurably(from.string(), to.string(), &error) ? LibraryChange::kDone
                                                                                     : LibraryChange::kFailed;
}

}  // namespace orvex::video
