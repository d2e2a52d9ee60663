#include "failover/replication/RecordingReplication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "recordings/AudioRecording.h"
#include "recordings/AudioRecordingManager.h"
#include "recordings/RecordingFolders.h"
#include "files/library/AudioLibrary.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"
#include "video/recordings/RecordingFiles.h"
#include "video/recordings/VideoRecordings.h"

namespace recording_replication {
namespace {

namespace fs = std::filesystem;

// The deepest folder below a root that the walk still enters (the root's
// own entries are at depth 0): a file lies at most five components below it.
constexpr int kDeepestFolder = 3;
// The bytes of one message of a served range.
constexpr std::size_t kServedChunkBytes = 262144;

constexpr auto kListDeadline = std::chrono::seconds(20);
// The head of a followed copy fetched again after each append (the writer
// rewrites its header sizes there).
constexpr std::uint64_t kHeadBytes = 65536;
// Free space kept on the volume beyond what a copy still needs.
constexpr std::int64_t kSpareBytes = 1073741824;
constexpr char kPartial[] = ".partial";
constexpr char kFetching[] = ".fetching";

std::mutex predicate_mutex;
std::function<bool(const fs::path&)> predicate;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsSoundFile(const fs::path& path) {
  const std::string name = Lower(path.filename().string());
  return EndsWith(name, ".wav") || EndsWith(name, ".wv");
}

constexpr char kTimeSidecar[] = ".time.json";

// A recording's time sidecar ("take.wav.time.json"), which its recording
// rewrites whole at every new time reference while it writes the sound file.
bool IsTimeSidecar(const fs::path& path) {
  const std::string name = Lower(path.filename().string());
  return EndsWith(name, ".wav.time.json") || EndsWith(name, ".wv.time.json");
}

// The sound file a time sidecar belongs to.
fs::path SoundFileOf(const fs::path& sidecar) {
  const std::string name = sidecar.filename().string();
  return sidecar.parent_path() / name.substr(0, name.size() - std::char_traits<char>::length(kTimeSidecar));
}

// The root's components are a proper prefix of the path's.
bool Within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return p != path.end();
}

// Calls visit with each regular file directly in the video recordings folder
// (links followed for the folder itself, never for its entries).
void VisitVideoFolder(const fs::path& folder, const std::function<void(const fs::path&)>& visit) {
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) return;
  fs::directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code entry_error;
    if (entries->symlink_status(entry_error).type() == fs::file_type::regular && !entry_error) visit(entries->path());
  }
}

bool VideoNameAccepted(const std::string& name) { return orvex::video::recordings::NameRefusal(name).empty(); }

std::uint64_t ReadLittle(const char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void WriteLittle32(std::fstream& file, std::uint64_t position, std::uint32_t value) {
  const std::array<char, 4> bytes{static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                                  static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
  file.seekp(static_cast<std::streamoff>(position));
  file.write(bytes.data(), bytes.size());
}

std::uint64_t SizeOrZero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

bool IsRegular(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular && !error;
}

fs::path WithSuffix(const fs::path& path, const char* suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

// An audio recording's copy is made (or kept) with the mode the recorder
// gives the recording, shared with the owner's group, so that after a
// take-over the group reads the copies as it read the recordings; a video
// recording's copy is made as its recorder makes the file.
void ShareCopy(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, RecordingFolders::kFileMode);
  if (fd < 0) return;  // the fetch says why it can't write
  ::fchmod(fd, RecordingFolders::kFileMode);
  ::close(fd);
}

bool HasDotDot(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

fs::path RootOf(const std::string& file_path) {
  // A relative path is written inside the storage folder's recordings, so it counts there.
  const fs::path storage = OrvexCoreUtilities::getOrvexFilePath("recordings");
  const auto stored = [&](const std::string& text) {
    const fs::path path = orvex::audiolibrary::FromUtf8(text);
    return path.is_absolute() ? path : storage / path;
  };
  fs::path candidate;
  if (file_path.empty()) {
    candidate = storage;
  } else if (const auto brace = file_path.find('{'); brace != std::string::npos) {
    const std::string prefix = file_path.substr(0, brace);
    // A template that opens with a placeholder is relative: its files lie
    // in the recordings folder itself, as for any other relative template.
    if (prefix.empty()) {
      candidate = storage;
    } else if (prefix.back() == '/' || prefix.back() == '\\') {
      if (prefix.size() == 1) return {};
      candidate = stored(prefix.substr(0, prefix.size() - 1));
    } else {
      candidate = stored(prefix).parent_path();
    }
  } else {
    candidate = stored(file_path);
    if (IsSoundFile(candidate)) candidate = candidate.parent_path();
  }
  std::error_code error;
  fs::path root = fs::absolute(candidate, error);
  if (error) return {};
  root = root.lexically_normal();
  if (root.filename().empty() && !root.relative_path().empty()) root = root.parent_path();
  if (root.empty() || root.relative_path().empty() || HasDotDot(root)) return {};
  return root;
}

std::vector<fs::path> AudioRoots(const audio_worker::GetFullConfigurationResponse& configuration) {
  std::vector<fs::path> found;
  for (const auto& recording : configuration.audio_recordings()) {
    fs::path root = RootOf(recording.file_path());
    if (!root.empty() && std::find(found.begin(), found.end(), root) == found.end()) found.push_back(std::move(root));
  }
  std::vector<fs::path> roots;
  for (const fs::path& root : found)
    if (std::none_of(found.begin(), found.end(), [&](const fs::path& other) { return Within(root, other); }))
      roots.push_back(root);
  std::sort(roots.begin(), roots.end());
  return roots;
}

namespace {

// The regular files below a folder that the caller judged one: links are
// neither listed nor followed, a folder deeper than deepest_folder is not entered.
void WalkPlainFiles(const fs::path& root, int deepest_folder, const std::function<void(const fs::path&)>& visit) {
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::file_status own = walk->symlink_status(error);
    if (error) break;
    if (own.type() == fs::file_type::symlink) {
      walk.disable_recursion_pending();
      continue;
    }
    if (own.type() == fs::file_type::directory) {
      if (walk.depth() > deepest_folder) walk.disable_recursion_pending();
      continue;
    }
    if (own.type() == fs::file_type::regular) visit(walk->path());
  }
}

// The recording roots a walk enters, in their order, under the paths the
// configuration gives them: a root that is a folder or a link to one. The
// recorder writes through a root that is a link (the data folder's
// "recordings" moved to a larger disk and linked back, an allowed folder
// that is a link) and its files are served through it, so they are listed
// and kept at take-over as well. Links below a root are still never
// followed. A folder that two roots reach (one a link to the other, or into
// it) is walked once, by the outermost root, the first of equal ones, so
// that no file is listed under two paths.
std::vector<fs::path> WalkedRoots(const std::vector<fs::path>& roots) {
  std::vector<std::pair<fs::path, fs::path>> folders;
  for (const fs::path& root : roots) {
    std::error_code error;
    if (root.empty() || !fs::is_directory(root, error) || error) continue;
    fs::path real = fs::canonical(root, error);
    if (!error) folders.emplace_back(root, std::move(real));
  }
  std::vector<fs::path> walked;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const fs::path& real = folders[i].second;
    bool reached = false;
    for (std::size_t j = 0; j < folders.size() && !reached; ++j)
      reached = j != i && (Within(real, folders[j].second) || (j < i && real == folders[j].second));
    if (!reached) walked.push_back(folders[i].first);
  }
  return walked;
}

}  // namespace

void VisitPlainFiles(const fs::path& root, int deepest_folder, const std::function<void(const fs::path&)>& visit) {
  std::error_code error;
  if (root.empty() || fs::symlink_status(root, error).type() != fs::file_type::directory || error) return;
  WalkPlainFiles(root, deepest_folder, visit);
}

bool IsRecordingFile(const fs::path& path) {
  const std::string name = Lower(path.filename().string());
  if (name.starts_with(".")) return false;
  for (const char* suffix : {".wav", ".wv", ".wav.time.json", ".wv.time.json"})
    if (EndsWith(name, suffix)) return true;
  return false;
}

std::string PathRefusal(const std::string& text, const std::vector<fs::path>& roots) {
  if (text.empty()) return "no recording path";
  const fs::path path = orvex::audiolibrary::FromUtf8(text);
  if (!path.has_root_directory()) return "the recording path isn't absolute";
  const bool dotted =
      std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == "." || part == ".."; });
  if (dotted || path.lexically_normal().compare(path) != 0) return "the recording path isn't plain";
  if (!IsRecordingFile(path)) return "that isn't a recording file";
  if (std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return Within(path, root); })) return {};
  return "that file isn't in a recording folder of this core's configuration";
}

void SetInProgress(std::function<bool(const fs::path&)> check) {
  std::lock_guard hold(predicate_mutex);
  predicate = std::move(check);
}

bool InProgress(const fs::path& path) {
  std::function<bool(const fs::path&)> check;
  {
    std::lock_guard hold(predicate_mutex);
    check = predicate;
  }
  return check && check(path);
}

bool BeingWritten(const AudioRecordingManager* recordings, const fs::path& path) {
  if (orvex::video::VideoRecordings::Instance().Writing(path)) return true;
  if (recordings == nullptr) return false;
  // Judged by the open file, not by the state: a recording makes its file
  // before it shows itself recording.
  for (const auto& [id, recording] : recordings->GetAudioRecordings())
    if (recording->writes(path)) return true;
  return false;
}

std::vector<audio_worker::MeshRecordingFile> List(const std::vector<fs::path>& roots, const fs::path& video_folder) {
  std::vector<audio_worker::MeshRecordingFile> files;
  std::set<fs::path> seen;
  for (const fs::path& root : WalkedRoots(roots))
    WalkPlainFiles(root, kDeepestFolder, [&](const fs::path& found) {
      const fs::path path = found.lexically_normal();
      if (!seen.insert(path).second || !IsRecordingFile(path)) return;
      // A path that is not UTF-8 (a file copied in under another encoding)
      // can't be named in the API: in the listing it would make the whole
      // answer unreadable for the standby, so it is left out.
      std::string text = orvex::audiolibrary::ToUtf8(path);
      if (ValidUtf8Text(text) != text) return;
      std::error_code error;
      const auto size = fs::file_size(path, error);
      if (error) return;
      audio_worker::MeshRecordingFile& file = files.emplace_back();
      file.set_path(std::move(text));
      file.set_size(size);
      // A sidecar changes as long as its recording runs: a copy taken then
      // would lack the time references that come later.
      file.set_in_progress(IsSoundFile(path) ? InProgress(path) : IsTimeSidecar(path) && InProgress(SoundFileOf(path)));
    });
  VisitVideoFolder(video_folder, [&](const fs::path& path) {
    const std::string name = orvex::audiolibrary::ToUtf8(path.filename());
    if (!VideoNameAccepted(name)) return;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return;
    audio_worker::MeshRecordingFile& file = files.emplace_back();
    file.set_video_name(name);
    file.set_size(size);
    file.set_in_progress(InProgress(path));
  });
  return files;
}

audio_worker::ListMeshRecordingsResponse ListingPage(std::vector<audio_worker::MeshRecordingFile> files,
                                                     const audio_worker::ListMeshRecordingsRequest& after,
                                                     std::size_t most_bytes) {
  const auto audio_end = std::stable_partition(files.begin(), files.end(),
                                               [](const auto& file) { return file.video_name().empty(); });
  std::sort(files.begin(), audio_end, [](const auto& a, const auto& b) { return a.path() < b.path(); });
  std::sort(audio_end, files.end(), [](const auto& a, const auto& b) { return a.video_name() < b.video_name(); });
  auto next = files.begin();
  if (!after.after_video_name().empty()) {
    next = std::upper_bound(audio_end, files.end(), after.after_video_name(),
                            [](const std::string& name, const auto& file) { return name < file.video_name(); });
  } else if (!after.after_path().empty()) {
    next = std::upper_bound(files.begin(), audio_end, after.after_path(),
                            [](const std::string& path, const auto& file) { return path < file.path(); });
  }
  audio_worker::ListMeshRecordingsResponse page;
  std::size_t bytes = 0;
  next = FillPage(next, files.end(), *page.mutable_files(), bytes, most_bytes);
  page.set_more(next != files.end());
  return page;
}

grpc::Status UnaryCall(std::chrono::milliseconds deadline, const ContextCallback& on_context,
                       const std::function<grpc::Status(grpc::ClientContext&)>& call) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  if (on_context) on_context(&context);
  grpc::Status status = call(context);
  if (on_context) on_context(nullptr);
  return status;
}

std::optional<audio_worker::GetFullConfigurationResponse> ConfigurationCopy(const audio_worker::MeshState& state,
                                                                            std::int32_t core) {
  const auto found = state.cores().find(core);
  audio_worker::GetFullConfigurationResponse configuration;
  if (found == state.cores().end() || !configuration.ParseFromString(found->second.configuration()))
    return std::nullopt;
  return configuration;
}

bool IsWav(const fs::path& path) { return EndsWith(Lower(path.filename().string()), ".wav"); }

bool FollowsWhileWritten(const fs::path& path, bool video) {
  if (!video) return IsSoundFile(path) || IsTimeSidecar(path);
  const std::string name = Lower(path.filename().string());
  return EndsWith(name, ".webm") || EndsWith(name, ".mkv");
}

grpc::Status ServeRange(const fs::path& path, std::uint64_t offset, std::uint64_t length, const std::string& what,
                        grpc::ServerContext& context,
                        grpc::ServerWriterInterface<audio_worker::FetchMeshFileResponse>& writer) {
  std::ifstream file(path, std::ios::binary);
  const grpc::Status cant_read(grpc::StatusCode::NOT_FOUND, "can't read " + what);
  if (!file) return cant_read;
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (end < 0) return cant_read;
  const auto size = static_cast<std::uint64_t>(end);
  const std::uint64_t start = std::min<std::uint64_t>(offset, size);
  std::uint64_t left = size - start;
  if (length != 0 && length < left) left = length;
  file.seekg(static_cast<std::streamoff>(start));

  std::vector<char> buffer(kServedChunkBytes);
  bool first = true;
  while (!context.IsCancelled()) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kServedChunkBytes));
    std::size_t got = 0;
    if (wanted > 0) {
      file.read(buffer.data(), static_cast<std::streamsize>(wanted));
      got = static_cast<std::size_t>(file.gcount());
    }
    if (!first && got == 0) break;
    audio_worker::FetchMeshFileResponse message;
    message.set_data(buffer.data(), got);
    if (first) message.set_size(size);
    first = false;
    if (!writer.Write(message)) break;
    left -= got;
    if (got < wanted || left == 0) break;
  }
  return grpc::Status::OK;
}

bool RoomFor(const fs::path& folder, std::uint64_t bytes) {
  const std::int64_t free = orvex::video::recordings::FreeBytes(folder);
  if (free < 0) return true;
  // Compared without a sum that could wrap past the largest size.
  const auto room = static_cast<std::uint64_t>(free);
  return room >= static_cast<std::uint64_t>(kSpareBytes) && bytes <= room - static_cast<std::uint64_t>(kSpareBytes);
}

bool FetchRange(Stub& stub, const audio_worker::FetchMeshFileRequest& request_template, std::uint64_t offset,
                std::uint64_t length, const fs::path& target, std::uint64_t start, const std::atomic<bool>& stop,
                const ContextCallback& on_context, std::uint64_t& written, std::string& error,
                std::uint64_t* remote_size, std::chrono::seconds deadline) {
  written = 0;
  if (remote_size != nullptr) *remote_size = 0;
  const std::string cant_write = "can't write " + orvex::audiolibrary::ToUtf8(target);
  std::error_code exists_error;
  // Never written through a link: the copy would land wherever it points.
  if (fs::is_symlink(fs::symlink_status(target, exists_error))) {
    error = cant_write;
    return false;
  }
  if (!fs::exists(target, exists_error)) std::ofstream(target, std::ios::binary);
  std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) {
    error = cant_write;
    return false;
  }
  file.seekp(static_cast<std::streamoff>(start));

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  if (on_context) on_context(&context);
  audio_worker::FetchMeshFileRequest request = request_template;
  request.set_offset(offset);
  request.set_length(length);
  const auto reader = stub.FetchMeshFile(&context, request);

  std::uint64_t expected = length;
  bool first = true;
  bool stopped_early = false;
  audio_worker::FetchMeshFileResponse message;
  while (reader->Read(&message)) {
    if (first) {
      first = false;
      if (remote_size != nullptr) *remote_size = message.size();
      if (length == 0) {
        expected = message.size() > offset ? message.size() - offset : 0;
        // A whole file is as large as its sender says: judged against the
        // room here, as the copy passes judge the sizes they ask for.
        if (!RoomFor(target.parent_path(), expected)) {
          error = "not enough free space for its " + std::to_string(expected) + " bytes";
          stopped_early = true;
          break;
        }
      }
    }
    // No more than was asked is written: the free space was judged for that many bytes.
    const std::uint64_t room = expected - written;
    const bool overlong = message.data().size() > room;
    const std::size_t taken = overlong ? static_cast<std::size_t>(room) : message.data().size();
    file.write(message.data().data(), static_cast<std::streamsize>(taken));
    if (!file) {
      error = cant_write;
      stopped_early = true;
      break;
    }
    written += taken;
    if (overlong) {
      error = "sent more than the " + std::to_string(expected) + " bytes asked for";
      stopped_early = true;
      break;
    }
    if (stop.load()) {
      error = "cancelled";
      stopped_early = true;
      break;
    }
  }
  // Whatever stopped reading early ends the call too, so that finishing it doesn't wait for the rest.
  if (stopped_early) context.TryCancel();
  file.flush();
  if (!file && !stopped_early) {
    error = cant_write;
    stopped_early = true;
  }
  const grpc::Status status = reader->Finish();
  if (on_context) on_context(nullptr);
  if (stopped_early) return false;
  if (!status.ok()) {
    error = status.error_message();
    return false;
  }
  // A sender that can't read on ends its stream with OK: only the byte count tells a cut copy.
  if (written != expected) {
    error = "got " + std::to_string(written) + " of " + std::to_string(expected) + " bytes";
    return false;
  }
  return true;
}

bool RepairWavHeader(const fs::path& path, std::string* error) {
  const auto fail = [error](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  std::error_code size_error;
  const std::uint64_t size = fs::file_size(path, size_error);
  if (size_error) return fail(size_error.message());
  std::uint64_t data_position = 0;
  std::uint64_t data_length = 0;
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) return fail("can't open the file");
    std::vector<char> head(kHeadBytes);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    const auto got = static_cast<std::uint64_t>(file.gcount());
    file.clear();
    if (got < 12 || std::string_view(head.data(), 4) != "RIFF" || std::string_view(head.data() + 8, 4) != "WAVE")
      return fail("not a WAV file");
    std::uint64_t block_align = 0;
    bool found = false;
    for (std::uint64_t chunk = 12; chunk + 8 <= got;) {
      const std::string_view id(head.data() + chunk, 4);
      const std::uint64_t chunk_size = ReadLittle(head.data() + chunk + 4, 4);
      if (id == "data") {
        data_position = chunk;
        found = true;
        break;
      }
      if (id == "fmt " && chunk + 22 <= got) block_align = ReadLittle(head.data() + chunk + 20, 2);
      chunk += 8 + chunk_size + (chunk_size % 2);
    }
    if (!found) return fail("no data chunk");
    data_length = size > data_position + 8 ? size - data_position - 8 : 0;
    data_length = std::min<std::uint64_t>(data_length, 4294967287ULL - data_position);
    if (block_align != 0) data_length -= data_length % block_align;
    WriteLittle32(file, 4, static_cast<std::uint32_t>(data_position + data_length));
    WriteLittle32(file, data_position + 4, static_cast<std::uint32_t>(data_length));
    file.flush();
    if (!file) return fail("can't write the header");
  }
  if (data_position + 8 + data_length < size) {
    std::error_code cut_error;
    fs::resize_file(path, data_position + 8 + data_length, cut_error);
  }
  return true;
}

ReplicationReport Sync(Stub& stub, std::int32_t core_id, const std::vector<fs::path>& roots,
                       const fs::path& video_folder, const std::atomic<bool>& stop, const ContextCallback& on_context) {
  ReplicationReport report;
  // The listing page by page, each after the last file of the one before; an
  // active that pages nothing answers all in one, without `more`.
  std::vector<audio_worker::MeshRecordingFile> files;
  audio_worker::ListMeshRecordingsRequest listing_request;
  listing_request.set_core_id(core_id);
  while (!stop.load()) {
    audio_worker::ListMeshRecordingsResponse listing;
    const grpc::Status listed_status = UnaryCall(kListDeadline, on_context, [&](grpc::ClientContext& context) {
      return stub.ListMeshRecordings(&context, listing_request, &listing);
    });
    if (!listed_status.ok()) {
      report.error = listed_status.error_message();
      return report;
    }
    if (!listing.more() || listing.files_size() == 0) {
      for (auto& file : *listing.mutable_files()) files.push_back(std::move(file));
      break;
    }
    const audio_worker::MeshRecordingFile& last = *listing.files().rbegin();
    const bool onward = last.video_name().empty()
                            ? listing_request.after_video_name().empty() && last.path() > listing_request.after_path()
                            : last.video_name() > listing_request.after_video_name();
    if (last.video_name().empty()) {
      listing_request.set_after_path(last.path());
    } else {
      listing_request.set_after_video_name(last.video_name());
    }
    for (auto& file : *listing.mutable_files()) files.push_back(std::move(file));
    if (!onward) break;
  }
  // A sound file's time sidecar is copied before it, and a sound file whose
  // sidecar could not be copied in this pass waits for the next: a sound
  // file's copy never holds more than the size it was listed with, so the
  // audio the standby holds (and keeps at a take-over) never runs past the
  // time references it holds.
  const auto sound_of = [](const audio_worker::MeshRecordingFile& file) {
    const std::string& path = file.path();
    if (!file.video_name().empty() || !IsTimeSidecar(orvex::audiolibrary::FromUtf8(path))) return path;
    return path.substr(0, path.size() - std::char_traits<char>::length(kTimeSidecar));
  };
  std::stable_sort(files.begin(), files.end(), [&](const auto& a, const auto& b) {
    if (a.video_name().empty() != b.video_name().empty()) return a.video_name().empty();
    if (!a.video_name().empty()) return false;
    const std::string sound_a = sound_of(a);
    const std::string sound_b = sound_of(b);
    if (sound_a != sound_b) return sound_a < sound_b;
    return sound_a != a.path() && sound_b == b.path();
  });
  std::set<std::string> sidecar_failed;
  for (const audio_worker::MeshRecordingFile& listed : files) {
    if (stop.load()) break;
    const int failed_before = report.failed;
    if (listed.video_name().empty() && sidecar_failed.contains(listed.path())) continue;
    [&] {
      audio_worker::FetchMeshFileRequest request;
      request.set_core_id(core_id);
      const bool video = !listed.video_name().empty();
      fs::path final_path;
      if (!video) {
        if (const std::string refusal = PathRefusal(listed.path(), roots); !refusal.empty()) {
          LOG(WARNING) << "RecordingReplication: skipped " << listed.path() << ": " << refusal;
          return;
        }
        final_path = orvex::audiolibrary::FromUtf8(listed.path());
        request.set_recording_path(listed.path());
      } else {
        if (!VideoNameAccepted(listed.video_name()) || video_folder.empty()) return;
        final_path = video_folder / orvex::audiolibrary::FromUtf8(listed.video_name());
        request.set_video_recording_name(listed.video_name());
      }
      std::error_code error;
      if (fs::exists(fs::symlink_status(final_path, error))) return;
      if (listed.in_progress() && !FollowsWhileWritten(final_path, video)) return;
      const fs::path partial = WithSuffix(final_path, kPartial);
      // A link in the partial copy's place is no copy of this engine's: it
      // goes (the link, not what it points to), and the copy starts afresh.
      if (fs::is_symlink(fs::symlink_status(partial, error))) fs::remove(partial, error);
      // A sidecar is rewritten whole, not appended to: it is fetched whole each
      // pass while its recording runs (its copy so far the partial one), and
      // whole once more when it has finished.
      const bool whole = !video && IsTimeSidecar(final_path);
      std::uint64_t held = IsRegular(partial) ? SizeOrZero(partial) : 0;
      if (held > listed.size() || (whole && !listed.in_progress() && held != 0)) {
        fs::remove(partial, error);
        held = 0;
      }
      if (listed.in_progress() && held >= listed.size() && !whole) return;
      const std::string name = orvex::audiolibrary::ToUtf8(final_path.filename());
      if (video) {
        fs::create_directories(final_path.parent_path(), error);
      } else {
        // The folders the recorder would have made, with its modes.
        RecordingFolders::CreateSharedFolders(final_path.parent_path());
      }
      if (!RoomFor(final_path.parent_path(), listed.size() - held)) {
        ++report.failed;
        report.error = "not enough free space for " + name;
        return;
      }
      std::uint64_t written = 0;
      std::string fetch_error;
      if (whole && listed.in_progress()) {
        const fs::path fetching = WithSuffix(final_path, kFetching);
        fs::remove(fetching, error);
        ShareCopy(fetching);
        const bool fetched = FetchRange(stub, request, 0, 0, fetching, 0, stop, on_context, written, fetch_error);
        report.bytes += written;
        if (fetched && OrvexCoreUtilities::moveIntoPlaceDurably(fetching.string(), partial.string(), &fetch_error)) {
          ++report.following;
          return;
        }
        fs::remove(fetching, error);
        ++report.failed;
        report.error = name + ": " + fetch_error;
        return;
      }
      if (!listed.in_progress() && held == 0) {
        const fs::path fetching = WithSuffix(final_path, kFetching);
        fs::remove(fetching, error);
        if (!video) ShareCopy(fetching);
        const bool fetched = FetchRange(stub, request, 0, 0, fetching, 0, stop, on_context, written, fetch_error);
        report.bytes += written;
        if (fetched && SizeOrZero(fetching) == listed.size()) {
          if (OrvexCoreUtilities::moveIntoPlaceDurably(fetching.string(), final_path.string(), &fetch_error)) {
            ++report.copied;
            return;
          }
        }
        fs::remove(fetching, error);
        ++report.failed;
        report.error = name + ": " + (fetch_error.empty() ? "the size changed" : fetch_error);
        return;
      }
      std::uint64_t remote_size = 0;
      if (!video) ShareCopy(partial);
      bool fetched = FetchRange(stub, request, held, listed.size() - held, partial, held, stop, on_context, written,
                                fetch_error, &remote_size);
      report.bytes += written;
      if (fetched && held != 0) {
        // The writer rewrites its header as it goes: take the active's current head again.
        fetched = FetchRange(stub, request, 0, std::min(listed.size(), kHeadBytes), partial, 0, stop, on_context,
                             written, fetch_error, &remote_size);
        report.bytes += written;
      }
      if (!fetched) {
        ++report.failed;
        report.error = name + ": " + fetch_error;
        return;
      }
      // Final only when the copy holds every byte the active's file had at the last fetch.
      const std::uint64_t copy_size = SizeOrZero(partial);
      if (!listed.in_progress() && copy_size == listed.size() && copy_size == remote_size) {
        std::string move_error;
        if (OrvexCoreUtilities::moveIntoPlaceDurably(partial.string(), final_path.string(), &move_error)) {
          ++report.copied;
          return;
        }
        ++report.failed;
        report.error = name + ": " + move_error;
        return;
      }
      ++report.following;
    }();
    const std::string sound = sound_of(listed);
    if (report.failed > failed_before && sound != listed.path()) sidecar_failed.insert(sound);
  }
  return report;
}

int FinalizePartials(const std::vector<fs::path>& roots, const fs::path& video_folder) {
  // Collected first: the walk must not see the renames and deletions.
  std::vector<std::pair<fs::path, bool>> found;
  std::set<fs::path> seen;
  for (const fs::path& root : WalkedRoots(roots))
    WalkPlainFiles(root, kDeepestFolder, [&](const fs::path& path) {
      const fs::path normal = path.lexically_normal();
      if (seen.insert(normal).second) found.emplace_back(normal, false);
    });
  VisitVideoFolder(video_folder, [&](const fs::path& path) { found.emplace_back(path, true); });

  int kept = 0;
  for (const auto& [path, video] : found) {
    const std::string name = path.filename().string();
    const bool fetching = EndsWith(name, kFetching);
    if (!fetching && !EndsWith(name, kPartial)) continue;
    const std::size_t suffix = std::char_traits<char>::length(fetching ? kFetching : kPartial);
    const fs::path target = path.parent_path() / name.substr(0, name.size() - suffix);
    const bool recording = video ? VideoNameAccepted(orvex::audiolibrary::ToUtf8(target.filename()))
                                 : IsRecordingFile(target);
    if (!recording) continue;
    std::error_code error;
    if (fetching) {
      fs::remove(path, error);
      continue;
    }
    if (fs::exists(fs::symlink_status(target, error))) {
      LOG(WARNING) << "RecordingReplication: kept " << path.string() << ": " << target.string() << " already exists";
      continue;
    }
    std::string repair_error;
    // A copy whose header can't be made to agree with its length (cut before
    // its data began, or not a WAV at all) is no recording anyone could play:
    // it stays aside under its partial name rather than be listed as one.
    if (IsWav(target) && !RepairWavHeader(path, &repair_error)) {
      LOG(WARNING) << "RecordingReplication: couldn't fix the WAV header of " << path.string() << ": "
                   << repair_error << "; it is left as it is";
      continue;
    }
    std::string move_error;
    if (!OrvexCoreUtilities::moveIntoPlaceDurably(path.string(), target.string(), &move_error)) {
      LOG(WARNING) << "RecordingReplication: couldn't finish " << target.string() << ": " << move_error;
      continue;
    }
    LOG(INFO) << "RecordingReplication: kept the copied part of " << target.string()
              << " that the old active was writing";
    ++kept;
  }
  return kept;
}

}  // namespace recording_replication
