#pragma once

// The serving side of recording replication: which folders hold the audio
// recordings a core's configuration names, which recording files lie in them
// and in the video recordings folder (and whether they are still being
// written), and whether a path another core asks for may be sent. Only reads
// the file system; the in-progress check is the one state, installed once by
// the engine.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "intermesh_configuration.pb.h"

class AudioRecordingManager;

namespace audio_worker {
class GetFullConfigurationResponse;
}  // namespace audio_worker

namespace recording_replication {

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
// The engine's check: a video recorder writes the file, or a recording or
// paused audio recording of the manager (when there is one) has it open.
bool BeingWritten(const AudioRecordingManager* recordings, const std::filesystem::path& path);
// The audio recordings under the roots (links neither listed nor followed,
// at most four folders deep), then the video recordings of the folder.
std::vector<audio_worker::MeshRecordingFile> List(const std::vector<std::filesystem::path>& roots,
                                                  const std::filesystem::path& video_folder);

}  // namespace recording_replication
