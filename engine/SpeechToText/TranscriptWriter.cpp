#include "SpeechToText/TranscriptWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/ProtoJson.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "speech_to_text.pb.h"
#include "system/DataFolder.h"
#include "system/TarGz.h"

namespace orvex::stt {

namespace {

namespace fs = std::filesystem;

// Longest base name kept from a transcriber's name.
constexpr std::size_t kMaxBaseNameBytes = 60;
constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;
// Suffix of the SubRip file's time reference.
constexpr const char* kSidecarSuffix = ".time.json";
// A transcript file lies at most this many parts below transcripts/: the
// depth a standby's listing walks.
constexpr std::size_t kMostPathParts = 7;
// The name of a writer's longest file: the id a claim may add to the base
// name, the stem's time and the sidecar's extension.
constexpr const char* kLongestStemTime = "_00000000T000000Z";
constexpr const char* kLongestExtension = ".srt.time.json";

// The folders and stems of the file sets open in this process. Writers of
// one name in one folder (two transcribers called alike, two party lines of
// one label) that start in the same second would otherwise append to the
// same files; the later one takes the next free second for its names.
// A stem with files on disk is taken as well: a set started again in the
// second of one that has closed (a stop and start, an update, the clock
// stepped back) would continue its files, its cues numbered from 1 again
// and timed from a reference the earlier cues were not, and its SubRip
// sidecar rewritten under them.
std::mutex& HeldMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& Held() {
  static std::set<std::string> held;
  return held;
}

// Whether a file of the set a stem names is on disk.
bool SetOnDisk(const fs::path& directory, const std::string& stem) {
  for (const char* extension : {".txt", ".jsonl", ".srt", ".vtt", ".srt.time.json"}) {
    std::error_code ec;
    if (fs::exists(directory / (stem + extension), ec)) return true;
  }
  return false;
}

// The first line of a file, read up to 4 KiB.
std::string FirstLine(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line(4096, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return line.substr(0, line.find('\n'));
}

std::optional<std::uint32_t> SessionOf(const nlohmann::json& header) {
  const auto found = header.find("session_id");
  if (found == header.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The transcriber or party line whose file set a stem names, as its headers
// say (the JSON lines start, the subtitle sidecar or the text heading); none
// when no file of the set says.
std::optional<std::uint32_t> SetOwner(const fs::path& directory, const std::string& stem) {
  for (const char* extension : {".jsonl", ".srt.time.json"}) {
    const fs::path path = directory / (stem + extension);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    std::string text;
    if (std::string(extension) == ".jsonl") {
      text = FirstLine(path);
    } else {
      std::ifstream in(path, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const nlohmann::json header = nlohmann::json::parse(text, nullptr, false);
    if (header.is_object())
      if (const auto owner = SessionOf(header)) return owner;
  }
  const fs::path text = directory / (stem + ".txt");
  std::error_code ec;
  if (!fs::is_regular_file(text, ec)) return std::nullopt;
  // "# Orvex transcript: <name> (transcriber <id>)"
  const std::string line = FirstLine(text);
  const std::string mark = " (transcriber ";
  const auto at = line.rfind(mark);
  if (line.rfind("# Orvex transcript: ", 0) != 0 || at == std::string::npos || line.back() != ')') return std::nullopt;
  const std::string digits = line.substr(at + mark.size(), line.size() - 1 - at - mark.size());
  if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return std::nullopt;
  const auto value = std::stoull(digits);
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A name or text as one line of the text and subtitle files: a control byte
// (a line break, a tab, a carriage return) is written as a space. Names and
// keywords come from the API and the stored configuration, texts from a
// recognizer or another core, and none of them may start a line of its own:
// one would be read as a further entry of the transcript, a blank one ends a
// subtitle cue, and a heading cut in two no longer says whose files these are.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return line;
}

// A text as the one line of a WebVTT cue: "&", "<" and ">" are markup there
// (a "<" opens a tag that runs to the next ">", and a "-->" would be read as
// a cue's timing), so players showed "x < y --> z" as "x  z". Each is written
// as its character reference, which players show as the character.
std::string CueLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : OneLine(text)) {
    switch (c) {
      case '&': line += "&amp;"; break;
      case '<': line += "&lt;"; break;
      case '>': line += "&gt;"; break;
      default: line.push_back(c);
    }
  }
  return line;
}

// Compact JSON; a text that is not UTF-8 is written with replacement characters.
std::string Compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Scores and times of another core's segments are whatever that core sent
// over the mesh: each is written at the nearest value the line can show.
std::string Percent(float fraction) {
  const float shown = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  return std::to_string(static_cast<int>(shown * 100.0f + 0.5f)) + "%";
}

// Unix milliseconds in nanoseconds, held to the years 64 bits hold (1677 to 2262).
std::int64_t UnixNs(std::int64_t unix_ms) {
  constexpr std::int64_t kNsPerMs = 1000000;
  std::int64_t ns = 0;
  if (!__builtin_mul_overflow(unix_ms, kNsPerMs, &ns)) return ns;
  return unix_ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// The media time from a reference to a segment's time, held to 64 bits.
std::int64_t MediaSince(std::int64_t media_ns, std::int64_t reference_ns) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(media_ns, reference_ns, &difference)) return difference;
  return media_ns < reference_ns ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<base>_YYYYMMDDTHHMMSSZ" followed by one of the writer's extensions.
bool IsOwnFile(const std::string& name, const std::string& base) {
  const std::string prefix = base + "_";
  if (name.size() < prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view stamp(name.data() + prefix.size(), 16);
  if (!IsDigits(stamp.substr(0, 8)) || stamp[8] != 'T' || !IsDigits(stamp.substr(9, 6)) || stamp[15] != 'Z') {
    return false;
  }
  std::string_view rest(name.data() + prefix.size() + 16, name.size() - prefix.size() - 16);
  return rest == ".txt" || rest == ".jsonl" || rest == ".srt" || rest == ".vtt" || rest == ".srt.time.json";
}

}  // namespace

TranscriptWriter::TranscriptWriter(TranscriptWriterOptions options)
    : options_(std::move(options)),
      name_(options_.directory, options_.base_name, options_.session_id, options_.transcriber_name) {
  options_.base_name = name_.name();
  std::vector<int>& formats = options_.formats;
  std::sort(formats.begin(), formats.end());
  formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
  std::erase_if(formats, [](int format) {
    return format < audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT || format > audio_worker::TRANSCRIPT_FILE_FORMAT_WEBVTT;
  });
  if (formats.empty()) formats.push_back(audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT);
}

TranscriptWriter::~TranscriptWriter() { Close(); }

fs::path TranscriptWriter::TranscriptsRoot() {
  fs::path root = datafolder::Root();
  if (root.empty()) return {};
  return root / "transcripts";
}

std::string TranscriptWriter::SafeBaseName(const std::string& name, std::uint32_t session_id) {
  std::string out;
  for (char ch : name) {
    if (out.size() >= kMaxBaseNameBytes) break;
    auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                      c == '_';
    if (kept) {
      out.push_back(ch);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && (out.back() == '-' || out.back() == '_')) out.pop_back();
  const auto first = out.find_first_not_of("-._");
  out = first == std::string::npos ? std::string() : out.substr(first);
  if (out.empty()) out = "transcriber-" + std::to_string(session_id);
  return out;
}

bool TranscriptWriter::ResolveDirectory(const std::string& directory, const std::string& name,
                                        std::uint32_t session_id, fs::path* out, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  const fs::path root = TranscriptsRoot();
  if (root.empty()) return fail("the data folder could not be found");
  const std::string folder = directory.empty() ? SafeBaseName(name, session_id) : directory;
  std::string normalized;
  std::string refusal;
  if (!targz::SafeRelativePath(folder, normalized, refusal) || normalized.empty()) {
    return fail("the transcript folder must be a relative path inside transcripts/: " +
                (refusal.empty() ? folder : refusal));
  }
  if (normalized.front() == '.') return fail("the transcript folder can't start with a dot");
  if (normalized.find("/.") != std::string::npos)
    return fail("no folder of the transcript folder can start with a dot");
  // Judged by the file the writer may make there with the longest name (its
  // base name with the id a claim adds, as TranscriptNameClaim does).
  const std::string longest = normalized + "/" + SafeBaseName(name, session_id) + "-" + std::to_string(session_id) +
                              kLongestStemTime + kLongestExtension;
  if (const std::string refusal = PathRefusal(longest); !refusal.empty())
    return fail("a standby could not copy the files of this transcript folder: " + refusal);
  if (out) *out = root / fs::path(std::u8string(normalized.begin(), normalized.end()));
  return true;
}

std::string TranscriptWriter::PathRefusal(const std::string& relative) {
  std::string normal;
  std::string error;
  if (!targz::SafeRelativePath(relative, normal, error) || normal.empty())
    return error.empty() ? "the transcript path isn't plain" : error;
  if (normal != relative) return "the transcript path isn't plain";
  // A name on disk in another encoding can't be named in the API: listed, it
  // would make the whole answer unreadable for the standby.
  if (ValidUtf8Text(relative) != relative) return "the transcript path isn't UTF-8";
  std::size_t count = 0;
  std::size_t start = 0;
  std::string last;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string part =
        relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part.front() == '.') return "the transcript path isn't plain";
    if (++count > kMostPathParts) return "the transcript path is too deep";
    last = part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::transform(last.begin(), last.end(), last.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string_view suffix : {".txt", ".jsonl", ".srt", ".vtt", ".srt.time.json"})
    if (last.size() > suffix.size() && last.ends_with(suffix)) return {};
  return "that isn't a transcript file";
}

TranscriptWriterOptions TranscriptWriter::FromSettings(const audio_worker::TranscriptOutputSettings& settings,
                                                       const fs::path& folder, const std::string& name,
                                                       std::uint32_t session_id) {
  TranscriptWriterOptions options;
  options.directory = folder;
  options.base_name = SafeBaseName(name, session_id);
  options.transcriber_name = name;
  options.session_id = session_id;
  options.formats.assign(settings.formats().begin(), settings.formats().end());
  options.split_duration_seconds = settings.split_duration_seconds();
  options.retention_days = settings.retention_days();
  options.max_total_bytes = settings.max_total_bytes();
  options.include_partials = settings.include_partials();
  return options;
}

std::string TranscriptWriter::FileStem(const std::string& base, std::int64_t unix_ns) {
  std::string stamp = Iso8601Utc(unix_ns);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const auto dot = stamp.find('.');
  if (dot != std::string::npos) stamp = stamp.substr(0, dot) + "Z";
  return base + "_" + stamp;
}

std::string TranscriptWriter::Extension(int format) {
  switch (format) {
    case audio_worker::TRANSCRIPT_FILE_FORMAT_JSONL: return ".jsonl";
    case audio_worker::TRANSCRIPT_FILE_FORMAT_SRT: return ".srt";
    case audio_worker::TRANSCRIPT_FILE_FORMAT_WEBVTT: return ".vtt";
    default: return ".txt";
  }
}

std::string TranscriptWriter::SubtitleTime(std::int64_t ns, char separator) {
  if (ns < 0) ns = 0;
  const long long hours = ns / (3600 * kNsPerSecond);
  const long long minutes = (ns / (60 * kNsPerSecond)) % 60;
  const long long seconds = (ns / kNsPerSecond) % 60;
  const long long millis = (ns / 1000000) % 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", hours, minutes, seconds, separator, millis);
  return text;
}

MediaTimeReference TranscriptWriter::Advance(const MediaTimeReference& reference, std::int64_t media_ns) {
  MediaTimeReference next = reference;
  const std::int64_t difference = media_ns - reference.media_ns;
  next.media_ns = media_ns;
  next.unix_ns = reference.unix_ns + difference;
  if (reference.sample_rate != 0) {
    const auto advanced = static_cast<__int128>(difference) * reference.sample_rate / kNsPerSecond;
    next.rtp_timestamp = reference.rtp_timestamp + static_cast<std::uint32_t>(static_cast<std::int64_t>(advanced));
  }
  return next;
}

bool TranscriptWriter::Start(const MediaTimeReference& reference, std::string* error) {
  if (open_) CloseFiles();
  if (!Open(reference, error)) return false;
  // Also a writer's first file set: files left by earlier writers of the
  // same base name age out, however rarely a writer starts.
  EnforceRetention();
  return true;
}

bool TranscriptWriter::Open(const MediaTimeReference& reference, std::string* error) {
  std::error_code ec;
  fs::create_directories(options_.directory, ec);
  if (ec) {
    if (error) *error = "could not create " + options_.directory.string() + ": " + ec.message();
    return false;
  }
  reference_ = reference;
  {
    const std::string folder = options_.directory.lexically_normal().generic_string() + "/";
    std::lock_guard hold(HeldMutex());
    for (std::int64_t unix_ns = reference.unix_ns;; unix_ns += kNsPerSecond) {
      stem_ = FileStem(options_.base_name, unix_ns);
      if (SetOnDisk(options_.directory, stem_)) continue;
      if (Held().insert(folder + stem_).second) break;
    }
    held_ = folder + stem_;
  }
  cue_counter_ = 0;
  for (int format : options_.formats) {
    fs::path path = options_.directory / (stem_ + Extension(format));
    std::ofstream stream(path, std::ios::app | std::ios::binary);
    if (!stream) {
      CloseFiles();
      if (error) *error = "could not open " + path.string();
      return false;
    }
    streams_.emplace(format, std::move(stream));
    paths_.emplace(format, std::move(path));
  }
  open_ = true;
  WriteHeaders();
  return true;
}

void TranscriptWriter::WriteHeaders() {
  const nlohmann::json time_reference = ToJson(reference_);
  for (auto& [format, stream] : streams_) {
    switch (format) {
      case audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT:
        stream << "# Orvex transcript: " << OneLine(options_.transcriber_name) << " (transcriber "
               << options_.session_id << ")\n"
               << "# Start " << Iso8601Utc(reference_.unix_ns) << " media_ns " << reference_.media_ns << " PTP "
               << (reference_.clock_identity.empty() ? std::string("unknown") : reference_.clock_identity)
               << " domain " << reference_.ptp_domain << (reference_.clock_locked ? " locked" : " unlocked") << "\n";
        break;
      case audio_worker::TRANSCRIPT_FILE_FORMAT_JSONL: {
        nlohmann::json header = {{"session_id", options_.session_id},
                                 {"time_reference", time_reference},
                                 {"transcriber", options_.transcriber_name},
                                 {"type", "start"}};
        stream << Compact(header) << "\n";
        break;
      }
      case audio_worker::TRANSCRIPT_FILE_FORMAT_SRT: {
        const fs::path& srt = paths_.at(format);
        nlohmann::json sidecar = {{"file", srt.filename().string()},
                                  {"session_id", options_.session_id},
                                  {"time_reference", time_reference},
                                  {"transcriber", options_.transcriber_name}};
        sidecar_pending_ = sidecar.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        WriteSidecar();
        break;
      }
      case audio_worker::TRANSCRIPT_FILE_FORMAT_WEBVTT:
        stream << "WEBVTT\n\nNOTE Orvex time reference " << Compact(time_reference) << "\n\n";
        break;
      default: break;
    }
    stream.flush();
    Written(format, stream);
  }
}

void TranscriptWriter::Written(int format, std::ofstream& stream) {
  if (stream) {
    failing_.erase(format);
    return;
  }
  // A volume that was full refuses an entry, and the stream would refuse
  // every later one, also once there is room again: the failure is told once
  // and the stream tries again with the next entry.
  stream.clear();
  if (failing_.insert(format).second) {
    LOG(WARNING) << "Transcriber " << options_.session_id << ": could not write " << paths_.at(format).string()
                 << "; is the disk full?";
  }
}

void TranscriptWriter::WriteSidecar() {
  if (sidecar_pending_.empty()) return;
  // Unlike the open files, whose streams keep what a full volume refused
  // and write it with their next entry, the sidecar is written at once and
  // closed: refused, it would stay empty, and the subtitles could no longer
  // be placed on the media clock.
  const fs::path path = paths_.at(audio_worker::TRANSCRIPT_FILE_FORMAT_SRT).string() + kSidecarSuffix;
  std::ofstream side(path, std::ios::trunc | std::ios::binary);
  side << sidecar_pending_;
  side.close();
  if (side) {
    sidecar_pending_.clear();
    sidecar_failing_ = false;
    return;
  }
  if (!std::exchange(sidecar_failing_, true))
    LOG(WARNING) << "Transcriber " << options_.session_id << ": could not write " << path.string()
                 << "; is the disk full?";
}

void TranscriptWriter::Write(const audio_worker::TranscriptSegment& segment) {
  if (!open_) return;
  const bool is_final = segment.is_final();
  if (is_final) {
    // Whole seconds are compared: the duration in nanoseconds would wrap
    // past about 292 years and split at every segment.
    if (options_.split_duration_seconds >= 1 &&
        MediaSince(segment.start_media_ns(), reference_.media_ns) / kNsPerSecond >= options_.split_duration_seconds) {
      const MediaTimeReference next = Advance(reference_, segment.start_media_ns());
      CloseFiles();
      std::string error;
      if (Open(next, &error)) {
        EnforceRetention();
      } else {
        LOG(WARNING) << "Transcriber " << options_.session_id << ": " << error;
        return;
      }
    }
    ++cue_counter_;
  }
  for (auto& [format, stream] : streams_) {
    const bool jsonl = format == audio_worker::TRANSCRIPT_FILE_FORMAT_JSONL;
    if (!is_final && !(jsonl && options_.include_partials)) continue;
    switch (format) {
      case audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT:
        stream << "[" << Iso8601Utc(UnixNs(segment.start_unix_ms())) << "] " << OneLine(segment.text());
        if (segment.has_confidence()) stream << "  (" << Percent(segment.confidence()) << ")";
        if (segment.translated()) {
          stream << "  [translated from "
                 << (segment.language().empty() ? std::string("?") : OneLine(segment.language())) << "]";
        }
        stream << "\n";
        break;
      case audio_worker::TRANSCRIPT_FILE_FORMAT_JSONL:
        stream << Compact({{"segment", ProtoToJson(segment)}, {"type", "segment"}}) << "\n";
        break;
      case audio_worker::TRANSCRIPT_FILE_FORMAT_SRT:
      case audio_worker::TRANSCRIPT_FILE_FORMAT_WEBVTT: {
        const bool srt = format == audio_worker::TRANSCRIPT_FILE_FORMAT_SRT;
        const char separator = srt ? ',' : '.';
        if (srt) WriteSidecar();
        if (srt) stream << cue_counter_ << "\n";
        stream << SubtitleTime(MediaSince(segment.start_media_ns(), reference_.media_ns), separator) << " --> "
               << SubtitleTime(MediaSince(segment.end_media_ns(), reference_.media_ns), separator) << "\n"
               << (srt ? OneLine(segment.text()) : CueLine(segment.text())) << "\n\n";
        break;
      }
      default: break;
    }
    stream.flush();
    Written(format, stream);
  }
}

void TranscriptWriter::Write(const audio_worker::KeywordHit& hit) {
  if (!open_) return;
  for (auto& [format, stream] : streams_) {
    if (format == audio_worker::TRANSCRIPT_FILE_FORMAT_TEXT) {
      stream << "[" << Iso8601Utc(UnixNs(hit.unix_ms())) << "] keyword \"" << OneLine(hit.keyword()) << "\" heard \""
             << OneLine(hit.heard()) << "\" (" << Percent(hit.score()) << ")\n";
    } else if (format == audio_worker::TRANSCRIPT_FILE_FORMAT_JSONL) {
      stream << Compact({{"keyword_hit", ProtoToJson(hit)}, {"type", "keyword"}}) << "\n";
    } else {
      continue;
    }
    stream.flush();
    Written(format, stream);
  }
}

void TranscriptWriter::Close() {
  if (!open_) return;
  CloseFiles();
  EnforceRetention();
}

std::string TranscriptWriter::CurrentPath() const {
  if (!open_ || paths_.empty()) return {};
  const std::u8string text = paths_.begin()->second.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<MediaTimeReference> TranscriptWriter::CurrentStart() const {
  if (!open_) return std::nullopt;
  return reference_;
}

void TranscriptWriter::CloseFiles() {
  // A last try for a sidecar the volume refused (a close, a split, a new start).
  WriteSidecar();
  for (auto& [format, stream] : streams_) stream.close();
  streams_.clear();
  paths_.clear();
  failing_.clear();
  sidecar_pending_.clear();
  sidecar_failing_ = false;
  open_ = false;
  if (!held_.empty()) {
    std::lock_guard hold(HeldMutex());
    Held().erase(held_);
    held_.clear();
  }
}

void TranscriptWriter::EnforceRetention() const {
  if (options_.retention_days < 1 && options_.max_total_bytes < 1) return;
  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
    std::uintmax_t size;
    // The time sidecar of a SubRip file, which goes with it; empty for none.
    fs::path sidecar;
    std::uintmax_t sidecar_size = 0;
  };
  // Removes a candidate, its sidecar after it; the bytes that went.
  const auto remove = [](const Candidate& candidate) -> std::optional<std::uintmax_t> {
    std::error_code ec;
    if (!fs::remove(candidate.path, ec) || ec) return std::nullopt;
    std::uintmax_t gone = candidate.size;
    if (!candidate.sidecar.empty() && fs::remove(candidate.sidecar, ec) && !ec) gone += candidate.sidecar_size;
    return gone;
  };
  // The open files, and the sidecar of an open SubRip file: written once as
  // its set opens, it is what the subtitle times count from.
  std::vector<std::string> open_names;
  std::uintmax_t open_bytes = 0;
  for (const auto& [format, path] : paths_) {
    std::vector<fs::path> files{path};
    if (format == audio_worker::TRANSCRIPT_FILE_FORMAT_SRT) files.emplace_back(path.string() + kSidecarSuffix);
    for (const fs::path& file : files) {
      open_names.push_back(file.filename().string());
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (!ec) open_bytes += size;
    }
  }
  // A set whose headers name another transcriber or party line is not this
  // writer's, though its name is: one of another name that reduces to the
  // same, written before this process gave each its own names.
  std::map<std::string, bool> others;
  const auto other_set = [&](const std::string& stem) {
    const auto [known, made] = others.try_emplace(stem, false);
    if (made) {
      const auto owner = SetOwner(options_.directory, stem);
      known->second = owner && *owner != options_.session_id;
    }
    return known->second;
  };
  std::map<std::string, Candidate> found;  // by file name
  std::error_code ec;
  for (fs::directory_iterator it(options_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (!IsOwnFile(name, options_.base_name)) continue;
    if (std::find(open_names.begin(), open_names.end(), name) != open_names.end()) continue;
    if (other_set(name.substr(0, options_.base_name.size() + 17))) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    found.emplace(name, Candidate{it->path(), modified, size, {}, 0});
  }
  // A sidecar goes with its subtitles, judged by their age (they are
  // written to for as long as the set is open, the sidecar only as it
  // opens); one whose subtitles are gone is judged alone.
  const std::string sidecar_suffix = std::string(".srt") + kSidecarSuffix;
  std::vector<Candidate> candidates;
  for (auto& [name, candidate] : found) {
    if (name.ends_with(sidecar_suffix)) {
      std::error_code srt_ec;
      const fs::path srt = options_.directory / name.substr(0, name.size() - std::strlen(kSidecarSuffix));
      if (!found.contains(srt.filename().string()) && !fs::exists(srt, srt_ec)) candidates.push_back(candidate);
      continue;
    }
    if (name.ends_with(".srt")) {
      if (const auto side = found.find(name + kSidecarSuffix); side != found.end()) {
        candidate.sidecar = side->second.path;
        candidate.sidecar_size = side->second.size;
      }
    }
    candidates.push_back(candidate);
  }
  if (options_.retention_days >= 1) {
    // Ages are compared in whole seconds: the limit itself, in the file
    // clock's nanoseconds, would wrap past about 292 years and make every
    // closed file look too old.
    const auto now = fs::file_time_type::clock::now();
    const std::int64_t limit_seconds = static_cast<std::int64_t>(options_.retention_days) * kSecondsPerDay;
    std::erase_if(candidates, [&](const Candidate& candidate) {
      if (candidate.modified >= now) return false;
      if (std::chrono::duration_cast<std::chrono::seconds>(now - candidate.modified).count() <= limit_seconds)
        return false;
      return remove(candidate).has_value();
    });
  }
  if (options_.max_total_bytes < 1) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
  std::uintmax_t total = open_bytes;
  for (const Candidate& candidate : candidates) total += candidate.size + candidate.sidecar_size;
  const auto cap = static_cast<std::uintmax_t>(options_.max_total_bytes);
  for (const Candidate& candidate : candidates) {
    if (total <= cap) break;
    if (const auto gone = remove(candidate)) total -= std::min(total, *gone);
  }
}

}  // namespace orvex::stt
