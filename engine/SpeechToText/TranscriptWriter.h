#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SpeechToText/TranscriptNameClaim.h"
#include "timing/MediaTimeReference.h"

namespace audio_worker {
class KeywordHit;
class TranscriptOutputSettings;
class TranscriptSegment;
}  // namespace audio_worker

namespace orvex::stt {

struct TranscriptWriterOptions {
  std::filesystem::path directory;  // from ResolveDirectory
  std::string base_name;            // from SafeBaseName
  std::string transcriber_name;
  std::uint32_t session_id = 0;
  std::vector<int> formats;              // TranscriptFileFormat values
  std::int64_t split_duration_seconds = 0;  // below 1: never split
  std::int32_t retention_days = 0;          // below 1: no age limit
  std::int64_t max_total_bytes = 0;         // below 1: no size cap
  bool include_partials = false;            // partial segments too (JSON lines only)
};

// The transcript of one transcriber or party line on disk, in up to four
// formats at once (text, JSON lines, SubRip with a time sidecar, WebVTT), all
// below "transcripts" of the data folder. Every file set starts with the media
// time reference its subtitle times count from; files are split by duration
// and old ones removed by age and total size. One thread at a time.
class TranscriptWriter {
 public:
  explicit TranscriptWriter(TranscriptWriterOptions options);
  ~TranscriptWriter();
  // Not moved: the open stem it holds is its own.
  TranscriptWriter(TranscriptWriter&&) = delete;
  TranscriptWriter& operator=(TranscriptWriter&&) = delete;
  TranscriptWriter(const TranscriptWriter&) = delete;
  TranscriptWriter& operator=(const TranscriptWriter&) = delete;

  static std::filesystem::path TranscriptsRoot();
  // The folder below transcripts/ that holds the party lines' files, one
  // folder per line: theirs alone.
  static constexpr const char* kPartyLinesFolder = "party-lines";
  static std::string SafeBaseName(const std::string& name, std::uint32_t session_id);
  // The folder below transcripts/ a transcriber or party line writes to. It
  // is refused when a file the writer may make in it is one a standby could
  // not copy (PathRefusal): the transcript would then stay on this core alone.
  static bool ResolveDirectory(const std::string& directory, const std::string& name, std::uint32_t session_id,
                               std::filesystem::path* out, std::string* error);
  // Empty when the path, relative to transcripts/ with "/" between its
  // parts, names a transcript file that may be listed, served and copied to
  // a standby; else why not. The one rule for the files a writer makes and
  // those that replication lists, serves and writes.
  static std::string PathRefusal(const std::string& relative);
  static TranscriptWriterOptions FromSettings(const audio_worker::TranscriptOutputSettings& settings,
                                              const std::filesystem::path& folder, const std::string& name,
                                              std::uint32_t session_id);
  static std::string FileStem(const std::string& base, std::int64_t unix_ns);
  static std::string Extension(int format);
  static std::string SubtitleTime(std::int64_t ns, char separator);
  static MediaTimeReference Advance(const MediaTimeReference& reference, std::int64_t media_ns);

  // Opens a new file set at the reference (closing an open one first).
  bool Start(const MediaTimeReference& reference, std::string* error);
  void Write(const audio_worker::TranscriptSegment& segment);
  void Write(const audio_worker::KeywordHit& hit);
  void Close();
  // Path of the first open file in format order; empty when none is open.
  std::string CurrentPath() const;
  // The time reference the open files count from (it moves on with every
  // split); none when no file is open.
  std::optional<MediaTimeReference> CurrentStart() const;

  const TranscriptWriterOptions& options() const { return options_; }

 private:
  bool Open(const MediaTimeReference& reference, std::string* error);
  void WriteHeaders();
  // After an entry of the format: a failed write is told once, and tried
  // again with the next entry.
  void Written(int format, std::ofstream& stream);
  // Writes the SubRip file's time sidecar, whole, while it is pending; a
  // failure is told once and tried again before the next subtitle.
  void WriteSidecar();
  void CloseFiles();
  void EnforceRetention() const;

  TranscriptWriterOptions options_;
  // The base name in the folder, the writer's for as long as it lives (see
  // TranscriptNameClaim); destroyed after the destructor's last retention.
  TranscriptNameClaim name_;
  MediaTimeReference reference_;
  std::string stem_;
  // The folder and stem this writer holds while its files are open (empty
  // when none): no two writers of the process hold the same.
  std::string held_;
  std::map<int, std::ofstream> streams_;
  std::map<int, std::filesystem::path> paths_;
  std::set<int> failing_;  // formats whose last write failed
  // The sidecar's text while it is not on disk (the volume refused it).
  std::string sidecar_pending_;
  bool sidecar_failing_ = false;
  std::int64_t cue_counter_ = 0;
  bool open_ = false;
};

}  // namespace orvex::stt
