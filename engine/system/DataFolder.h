#pragma once

// The engine's data folder as a whole: export as one archive, a restore staged
// from an uploaded archive, and a reset to defaults. Nothing in the data
// folder is replaced while the engine runs: a restore is written into a
// staging folder inside it and a reset is only recorded by a marker file; both
// take effect when ApplyPending runs, first thing at the next start.
//
// Errors are returned as lower-case sentence fragments without a final full
// stop, empty on success. Each operation exists in two forms: one on Root()
// and one on a given folder (used by the first, and by tests).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::datafolder {

// Names at the top of the data folder that belong to these operations. Every
// name beginning with ".orvex-" is reserved for the core.
inline constexpr std::string_view kReservedPrefix = ".orvex-";
inline constexpr std::string_view kRestoreStagingFolder = ".orvex-restore-staging";
inline constexpr std::string_view kRestoreStagedFolder = ".orvex-restore-staged";
// A staged restore being removed (applied, replaced or discarded). It is moved
// here first, so a crash never leaves half of it under the staged name.
inline constexpr std::string_view kRestoreRetiredFolder = ".orvex-restore-retired";
inline constexpr std::string_view kRemoveSpeechModelsMarker = ".orvex-remove-speech-models";
inline constexpr std::string_view kResetPendingMarker = ".orvex-reset-pending";
// An archive being uploaded, received here before it is staged.
inline constexpr std::string_view kRestoreUploadFile = ".orvex-restore-upload";
inline constexpr std::string_view kSpeechModelsFolder = "speech-models";
inline constexpr std::string_view kAudioFilesFolder = "audio-files";
inline constexpr std::string_view kLocalSocket = "grpc.sock";
// The staged update package (up to 512 MiB) and the install state that must
// outlive a restart: the core's own, so never exported, restored or reset.
inline constexpr std::string_view kUpdatesFolder = "updates";
// The settings files at the top of the data folder. The engine reads and
// saves each through a symbolic link where it is one (a host's configuration
// tooling keeping it elsewhere), so the export takes such a link's file.
inline constexpr std::string_view kSettingsFiles[] = {"audio_mixing_engine.ini", "web_panel.ini", "intramesh.ini"};
// The list of speech models inside an exported archive; never a file of the
// data folder.
inline constexpr std::string_view kSpeechModelsManifest = "speech-models-manifest.json";

// Counts of an export or a restore staging.
struct Summary {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t file_bytes = 0;
  // Export: reserved, unreadable and special items left out. Restore: members
  // with reserved names that were not staged.
  std::uint64_t skipped = 0;
  // Export: the files among skipped that could not be read and the folders
  // that could not be opened, these with a '/' at the end (paths relative to
  // the data folder, the first kMaxNamedUnreadable of them), and their count.
  std::vector<std::string> unreadable;
  std::uint64_t unreadable_count = 0;
  static constexpr std::size_t kMaxNamedUnreadable = 100;
  // The manifest written into the export, or the one found in the upload.
  std::string speech_models_manifest;
};

// The steps of ApplyPending, reported to an observer after each one.
enum class ApplyStep {
  kStagingRemoved,       // an unfinished staging folder (and upload) is gone
  kEntryRemoved,         // one top-level entry wiped
  kWiped,                // the wipe is complete
  kFileRestored,         // one staged file copied into place
  kRestoreCopied,        // every staged item is in place and flushed
  kSpeechModelsRemoved,  // the models were removed as the upload asked
  kStagedRetired,        // the staged folder was moved aside for removal
  kDone,                 // the pending change is complete
};
using ApplyObserver = std::function<void(ApplyStep)>;

// The data folder (the storage folder, created when needed); empty when it
// cannot be determined.
std::filesystem::path Root();

// Records a reset to defaults for the next start and cancels a staged restore.
std::string ScheduleReset();
std::string ScheduleReset(const std::filesystem::path& root);
bool ResetScheduled();
bool ResetScheduled(const std::filesystem::path& root);
bool RestoreStaged();
bool RestoreStaged(const std::filesystem::path& root);
// Empty when the restore in `restore` (the staged restore, or a staging folder
// that is to replace it) fits the disk of the data folder once the data
// folder's own files are gone (what a restore removes before it copies), with
// a reserve for the start after it; otherwise why not.
std::string RestoreSpaceProblem(const std::filesystem::path& root, const std::filesystem::path& restore);
// Removes the staged restore and the speech-models marker.
std::string DiscardStagedRestore();
std::string DiscardStagedRestore(const std::filesystem::path& root);

// Applies a scheduled reset or else a staged restore; logs what it did. Every
// step can be interrupted by a crash: the next call finishes or repeats the
// change from the folder's state. A restore that could not put every staged
// item in place keeps the staged copy and is repeated by the next call.
// Empty when nothing was pending or the change is complete; otherwise what
// was left undone, for the run to show (the log alone does not reach the
// client that asked for the change).
std::string ApplyPending();
std::string ApplyPending(const std::filesystem::path& root, const ApplyObserver& afterStep = {});

// Packs the data folder but its reserved names into one gzip-compressed ustar
// archive, with "speech-models-manifest.json" in place of the speech models.
std::string BuildArchive(std::string& archive, Summary& summary);
std::string BuildArchive(const std::filesystem::path& root, std::string& archive, Summary& summary);

// Checks an uploaded archive completely and stages it for the next start;
// with the flag set the installed speech models are removed then too. The
// archive is read as a stream (it must be seekable: it is read twice), so
// the memory used does not grow with its size. A crash at any moment leaves
// the next start one whole restore staged, this one or the one before it,
// and the models removed only where the restore staged asked for it;
// afterStep is called after each change of what the next start finds.
using StageObserver = std::function<void()>;
std::string StageRestore(std::istream& archive, Summary& summary, bool removeSpeechModels);
std::string StageRestore(const std::filesystem::path& root, std::istream& archive, Summary& summary,
                         bool removeSpeechModels, const StageObserver& afterStep = {});
// An archive held in memory.
std::string StageRestore(const std::filesystem::path& root, std::string_view archive, Summary& summary,
                         bool removeSpeechModels, const StageObserver& afterStep = {});

}  // namespace orvex::datafolder
