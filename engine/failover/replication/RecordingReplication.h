#pragma once

// Recording replication. The serving side: which folders hold the audio
// recordings a core's configuration names, which recording files lie in them
// and in the video recordings folder (and whether they are still being
// written), and whether a path another core asks for may be sent; it only
// reads the file system, and the in-progress check is its one state,
// installed once by the engine. The copying side, run by a standby: byte
// ranges of a remote file, one copy pass over the active's recordings, and
// the copies of files still being written turned into final files at
// take-over.

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "intermesh_configuration.grpc.pb.h"
#include "intermesh_configuration.pb.h"

class AudioRecordingManager;

namespace audio_worker {
class GetFullConfigurationResponse;
class MeshState;
}  // namespace audio_worker

namespace grpc {
class ClientContext;
class ServerContext;
class Status;
template <class W>
class ServerWriterInterface;
}  // namespace grpc

namespace recording_replication {

// The result of one copy pass of recordings or transcript files.
struct ReplicationReport {
  // Files now complete under their final name.
  std::int32_t copied = 0;
  // Files appended to that are not complete yet.
  std::int32_t following = 0;
  // Files that could not be copied in this pass.
  std::int32_t failed = 0;
  // Bytes received in this pass.
  std::uint64_t bytes = 0;
  // The last failure of the pass (or of the listing call); empty when none.
  std::string error;
};

using Stub = audio_worker::IntermeshConfigurationService::StubInterface;
// Given each call's context just before the call and null once it returned,
// so that a stopping thread can cancel the call in flight.
using ContextCallback = std::function<void(grpc::ClientContext*)>;
// One unary call on a context of its own with the deadline, handed to
// on_context around the call.
grpc::Status UnaryCall(std::chrono::milliseconds deadline, const ContextCallback& on_context,
                       const std::function<grpc::Status(grpc::ClientContext&)>& call);

// The configuration copy the mesh state holds of a core; none when it has
// none or it can't be read.
std::optional<audio_worker::GetFullConfigurationResponse> ConfigurationCopy(const audio_worker::MeshState& state,
                                                                            std::int32_t core);

// The recording root of a configured file_path (a folder, a sound file or a
// name template); empty when it has none.
std::filesystem::path RootOf(const std::string& file_path);
// The sorted roots of the configuration's audio recordings, none within another.
std::vector<std::filesystem::path> AudioRoots(const audio_worker::GetFullConfigurationResponse& configuration);
// Calls visit with each regular file below the root (a folder by its own
// status): links are neither listed nor followed, a folder deeper than
// deepest_folder (the root's own entries at depth 0) is not entered, and a
// walk error ends the walk.
void VisitPlainFiles(const std::filesystem::path& root, int deepest_folder,
                     const std::function<void(const std::filesystem::path&)>& visit);
// A sound file (".wav", ".wv") or its time sidecar, not hidden.
bool IsRecordingFile(const std::filesystem::path& path);
// Empty when the requested path may be served, else why not.
std::string PathRefusal(const std::string& text, const std::vector<std::filesystem::path>& roots);
// The check whether a file is being written now; empty until installed.
void SetInProgress(std::function<bool(const std::filesystem::path&)> predicate);
bool InProgress(const std::filesystem::path& path);
// The engine's check: a video recorder writes the file, or an audio
// recording of the manager (when there is one) has it open.
bool BeingWritten(const AudioRecordingManager* recordings, const std::filesystem::path& path);
// The audio recordings under the roots (a root that is a link to a folder
// walked through it, a folder two roots reach walked once; links below a
// root neither listed nor followed, at most four folders deep), then the
// video recordings of the folder. A time sidecar is in progress while its
// sound file is.
std::vector<audio_worker::MeshRecordingFile> List(const std::vector<std::filesystem::path>& roots,
                                                  const std::filesystem::path& video_folder);

// What one page of a listing a standby copies holds at most, encoded: well
// short of the 4 MiB a client takes in one message by default, so that a
// folder of any number of files is listed page by page instead of failing
// every pass.
inline constexpr std::size_t kMostListingBytes = 1024 * 1024;

// Adds the entries from `from` on to the page's repeated field while they fit
// in most_bytes encoded (one at least, on an empty page), counting in bytes
// what the page holds; gives where it stopped.
template <typename Iterator, typename Field>
Iterator FillPage(Iterator from, Iterator end, Field& page, std::size_t& bytes, std::size_t most_bytes) {
  for (; from != end; ++from) {
    // An entry of a repeated field: its tag byte, its length and itself.
    const std::size_t size = from->ByteSizeLong();
    const std::size_t entry = 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
    if (page.size() > 0 && bytes + entry > most_bytes) break;
    bytes += entry;
    *page.Add() = *from;
  }
  return from;
}

// The page of the files (as List gives them) after the request's last file:
// the audio recordings by path, then the video recordings by name.
audio_worker::ListMeshRecordingsResponse ListingPage(std::vector<audio_worker::MeshRecordingFile> files,
                                                     const audio_worker::ListMeshRecordingsRequest& after,
                                                     std::size_t most_bytes = kMostListingBytes);

// Sends bytes offset.. of the file (to its end when length is 0, at most
// length bytes otherwise) in chunks, the file's whole size in the first
// message; a file that can't be opened is NOT_FOUND "can't read <what>".
grpc::Status ServeRange(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
                        const std::string& what, grpc::ServerContext& context,
                        grpc::ServerWriterInterface<audio_worker::FetchMeshFileResponse>& writer);

// Whether the lower-cased file name ends ".wav".
bool IsWav(const std::filesystem::path& path);
// Whether a file of this kind is copied while it is still being written:
// sound files and their time sidecars (a sidecar whole each time, as its
// recording rewrites it whole), and WebM or Matroska video (an MP4 only once
// finished).
bool FollowsWhileWritten(const std::filesystem::path& path, bool video);

// Whether a folder's volume has room for that many more bytes (a number a
// peer gives, so of any size) with 1 GiB to spare; true when its free space
// can't be told.
bool RoomFor(const std::filesystem::path& folder, std::uint64_t bytes);

// How long one range call may take unless its caller says otherwise.
inline constexpr std::chrono::seconds kRangeDeadline{3600};

// Copies bytes offset.. of the remote file the request template selects (to
// its end when length is 0) into target from position start on. True only
// when the call ended OK, within the deadline, and exactly the expected
// bytes arrived: length, or for length 0 the remote size of the first
// message minus offset, refused before a byte is written when the target's
// volume has no room for them. The remote size is given back when asked for
// (0 when no message came).
bool FetchRange(Stub& stub, const audio_worker::FetchMeshFileRequest& request_template, std::uint64_t offset,
                std::uint64_t length, const std::filesystem::path& target, std::uint64_t start,
                const std::atomic<bool>& stop, const ContextCallback& on_context, std::uint64_t& written,
                std::string& error, std::uint64_t* remote_size = nullptr,
                std::chrono::seconds deadline = kRangeDeadline);
// Makes the RIFF and data sizes of a WAV file agree with its length (whole
// blocks only; a trailing part block is cut off).
bool RepairWavHeader(const std::filesystem::path& path, std::string* error = nullptr);
// One copy pass of the active's recordings into the same paths here (video
// recordings into video_folder): finished files fetched whole, files being
// written followed in ".partial" copies.
ReplicationReport Sync(Stub& stub, std::int32_t core_id, const std::vector<std::filesystem::path>& roots,
                       const std::filesystem::path& video_folder, const std::atomic<bool>& stop,
                       const ContextCallback& on_context);
// At take-over: ".partial" copies become final files (WAV headers repaired;
// a WAV copy whose header can't be repaired stays partial), ".fetching"
// leftovers are deleted, under the roots as List walks them.
// Gives the count of partial copies kept.
int FinalizePartials(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& video_folder);

}  // namespace recording_replication
