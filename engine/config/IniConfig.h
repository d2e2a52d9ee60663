#pragma once

// The machinery every settings file is read and saved through: typed reading of
// an INI document with a report of refused values, and the merge of running
// values into the file on disk at save time.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/ConfigValueError.h"
#include "config/ConfigValueParsers.h"
#include "config/IniDocument.h"
#include "config/Secret.h"

namespace orvex::config {

// A key of a settings file; the views point at constant texts.
struct KeyId {
  std::string_view section;
  std::string_view key;
  friend auto operator<=>(const KeyId&, const KeyId&) = default;
};

// "[section] key".
std::string keyName(KeyId id);

// One key as a schema writes it.
struct KeyValue {
  KeyId key;
  std::string value;
  std::optional<KeyId> fallback;  // the name the key used to have
  bool secret = false;
  // The file takes this text also when it holds the same value written
  // otherwise (a path of the data folder given in full): see dataFolderPathValue.
  bool written_form = false;
};

// A key's value as a schema writes it: not secret, without a former name.
inline KeyValue plainValue(std::string_view section, std::string_view key, std::string value) {
  return KeyValue{KeyId{section, key}, std::move(value), std::nullopt, false};
}

// A file of the data folder's own, written relative to it (dataFolderPathText):
// one the file names in full is written so at its next save, so that a copy of
// the data folder at another path names its own files.
inline KeyValue dataFolderPathValue(std::string_view section, std::string_view key, std::string value) {
  KeyValue kv = plainValue(section, key, std::move(value));
  kv.written_form = true;
  return kv;
}

// True when nothing is at the path (a settings file not written yet); false
// when something is there or its state cannot be read.
inline bool fileIsAbsent(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return true;
  return !ec && status.type() == std::filesystem::file_type::none;
}

// The error of a settings reader whose shared cell could not be made.
inline constexpr const char* kAllocationFailed = "the settings cell could not be allocated";

// A flag as settings files spell it.
inline std::string flagText(bool value) { return value ? "true" : "false"; }

struct ParseReport {
  std::map<KeyId, ConfigValueError> problems;
  std::set<KeyId> migrated;  // read from their fallback name
};

enum class ReadError { Missing = 0, Unreadable = 1 };

struct FileText {
  // How the file was found; an empty or damaged file is read from
  // "<file>.prev" when that holds settings.
  enum class Found { AsItIs, EmptiedPreviousInUse, EmptiedNoGoodPrevious, DamagedPreviousInUse };
  std::string text;
  ini::IniDocument document;
  Found found = Found::AsItIs;
  // DamagedPreviousInUse: the damaged text found at the path, kept aside as
  // "<file>.damaged" before the kept generation is written back over it, and
  // how it was found damaged ("it holds NUL bytes, ...").
  std::string damaged;
  std::string damage;
  // The modification time of the file read, in nanoseconds.
  std::int64_t modifiedNs = 0;
};

// The largest settings file read; a larger one is unreadable (and so never
// saved over).
inline constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;
// Longer values are cut in log lines, with their length.
inline constexpr std::size_t kMaxLoggedValueBytes = 256;
// The longest text a setting takes from the API. A list of addresses, STUN
// servers or folders is far shorter; every text of a file at this length
// still leaves the file within kMaxSettingsFileBytes, so what is stored is
// read again at the next start (a longer one made the whole file unreadable).
inline constexpr std::size_t kMaxSettingsValueBytes = 16384;

// Why the text given to the setting `name` cannot be stored in its settings
// file: the refusal ("<name> '<text>' <reason>", the text left out when
// `shown` is false, as for a secret, and always when too long), empty when it
// can be.
std::string unkeptRefusal(std::string_view name, std::string_view text, bool shown = true);

// Reads a regular file of at most kMaxSettingsFileBytes; anything else at the
// path (a FIFO, a device, a folder, a larger file) is Unreadable, with an ERROR
// that says why. A dangling link is Missing. A file holding nothing but
// whitespace beside a "<file>.prev" that holds settings is read from that
// text instead (Found::EmptiedPreviousInUse); beside one that does not, as it
// is (Found::EmptiedNoGoodPrevious). A file holding a NUL byte is no settings
// text (filled with zeros by a crash, or saved as UTF-16): beside a good
// "<file>.prev" it is read from that (Found::DamagedPreviousInUse), else it is
// Unreadable, never read as a file without settings. So is a file whose bytes
// differ from what the engine's last save wrote though its modification time
// is still that save's ("<file>.sum" records both): cut short or changed by a
// fault of the disk, not edited. A file written since (another modification
// time), or without a whole record, is read as it is.
std::expected<FileText, ReadError> readIniFile(const std::filesystem::path& path);
// The file a path finally names once every symbolic link is followed (it need
// not exist); the path itself when it is no link.
std::filesystem::path linkTarget(const std::filesystem::path& path);
// The text, or its first kMaxLoggedValueBytes followed by "... (N bytes)".
std::string clipped(std::string_view text);

// Six significant digits at most, no trailing zeros (0.5, 1000, 1e-07); a value
// those would round is written with as many digits as read it back exactly.
std::string formatValue(double value);
// "(hidden)" for a secret key, else the text in single quotes.
std::string shown(const KeyValue& kv, std::string_view text);
// The key's raw text in the document, else its fallback's, else empty.
std::string rawValue(const ini::IniDocument& document, const KeyValue& kv);

void logValues(std::string_view name, const std::vector<KeyValue>& list);
void logInvalid(std::string_view name, const ini::IniDocument& document, const ParseReport& report,
                const std::vector<KeyValue>& list);
// WARNING lines for a file that is not UTF-8 text, for its first lines that
// are neither a setting, a comment nor a section header, and for its first
// values that are not UTF-8 (read with their bad bytes replaced); and the
// WARNING conditions "settings/emptied/<file>" and "settings/damaged/<file>"
// for a file found empty or damaged beside a ".prev" (cleared when the file
// reads as it is). A line naming a secret key of the list is shown up to that
// name: what follows may be its value, written without a separator
// ("turn_password hunter2").
void logTextProblems(std::string_view name, const std::string& path, const FileText& file,
                     const std::vector<KeyValue>& list);
void logMergeReadFailed(std::string_view name, const std::string& path);
void logReadFailedUsingDefaults(std::string_view name, const std::string& path);
// A file that would be created with what the engine settings file moves into
// it is not, while that file is there but cannot be read.
void logNotCreatedWhileUnreadable(std::string_view name, const std::string& path, const std::string& engineFile);
// The condition of a settings file that could not be read, by its file name
// ("settings/unreadable/web_panel.ini").
std::string unreadableCondition(const std::string& path);
// After a load: raises that condition as an ALARM, naming the file and its
// text before the last save ("<file>.prev") when there is one, while the file
// could not be read and the engine runs on defaults; clears it once the file
// loads.
void reportUnreadable(const std::string& path, bool unreadable);
void logCreating(std::string_view name, const std::string& path);
void logSaveAfterLoadFailed(std::string_view name, const std::string& path, bool created);

// What the engine says about the settings files' text (its names, ports and
// panel certificates) is judged again whenever one of them is saved, so that a
// problem put right through the API stops being shown. The handler runs on the
// saving thread, after the file is written, while the saver may hold its
// settings cell: it must not take a settings lock. An empty handler removes it.
void setSavedHandler(std::function<void()> handler);
// Runs the saved handler, when there is one.
void settingsSaved();

// Merges the current values into the file on disk (or a new document when
// there is none) by comparing each key's current, baseline and disk value, and
// writes the file atomically when its text changes. The three lists are
// index-aligned.
bool mergeAndWrite(std::string_view name, const std::string& path, const FileText* disk,
                   const ParseReport& report, const std::vector<KeyValue>& current,
                   const std::vector<KeyValue>& baseline, const std::vector<KeyValue>& diskValues,
                   std::span<const KeyId> obsoleteKeys, std::span<const KeyId> movedOutKeys);

// Typed reading of one document into a record. A missing or empty key leaves
// the target alone; a refused text leaves it alone and is entered in the report.
class DocumentReader {
 public:
  DocumentReader(const ini::IniDocument& document, ParseReport& report)
      : document_(document), report_(report) {}

  std::optional<std::string> find(KeyId key, std::optional<KeyId> fallback = std::nullopt);

  void readBool(KeyId key, bool& target, std::optional<KeyId> fallback = std::nullopt) {
    readParsed(key, &parseBoolean, target, fallback);
  }

  // target: an integer of any width, a std::chrono duration, or an optional
  // integer, which becomes set.
  template <typename T>
  void readInteger(KeyId key, std::int64_t min, std::int64_t max, T& target,
                   std::optional<KeyId> fallback = std::nullopt) {
    auto text = find(key, fallback);
    if (!text) return;
    auto parsed = parseInteger(*text, min, max);
    if (!parsed) {
      refuse(key, parsed.error());
      return;
    }
    assignInteger(target, *parsed);
  }

  template <typename Parser, typename T>
  void readParsed(KeyId key, Parser parser, T& target,
                  std::optional<KeyId> fallback = std::nullopt) {
    auto text = find(key, fallback);
    if (!text) return;
    store(key, parser(*text), target);
  }

  template <typename V, typename T>
  void store(KeyId key, const std::expected<V, ConfigValueError>& parsed, T& target) {
    if (!parsed) {
      refuse(key, parsed.error());
      return;
    }
    target = *parsed;
  }

  template <typename T>
  void readText(KeyId key, T& target, std::optional<KeyId> fallback = std::nullopt) {
    if (auto text = find(key, fallback)) target = *text;
  }

  void readPath(KeyId key, std::optional<std::filesystem::path>& target) {
    readParsed(key, &parseFilePath, target);
  }
  // A file of the data folder's own (see parseDataFolderFilePath).
  void readDataFolderPath(KeyId key, std::optional<std::filesystem::path>& target) {
    readParsed(key, &parseDataFolderFilePath, target);
  }

  void readSecret(KeyId key, std::optional<Secret>& target,
                  std::optional<KeyId> fallback = std::nullopt) {
    if (auto text = find(key, fallback)) target = Secret(*text);
  }

  // 0 clears the port (no port); 1-65535 sets it.
  void readOptionalPort(KeyId key, std::optional<std::uint16_t>& target);
  // Refuses a value that is not greater than 0 with OutOfRange.
  void readPositiveReal(KeyId key, double& target);

  void refuse(KeyId key, ConfigValueError error) { report_.problems[key] = error; }
  const ini::IniDocument& document() const { return document_; }
  ParseReport& report() { return report_; }

 private:
  template <typename T>
  static void assignInteger(T& target, std::int64_t value) {
    if constexpr (requires { typename T::rep; typename T::period; }) {
      target = T(value);  // a std::chrono duration in its own unit
    } else if constexpr (requires { typename T::value_type; }) {
      target = static_cast<typename T::value_type>(value);
    } else {
      target = static_cast<T>(value);
    }
  }

  const ini::IniDocument& document_;
  ParseReport& report_;
};

// One settings file bound to its schema S, which supplies:
//   using Record = ...; static constexpr std::string_view kName;
//   static std::vector<KeyValue> keyValues(const Record&);
//   static Record parseDocument(const ini::IniDocument&, Record base, ParseReport&);
//   static std::span<const KeyId> obsoleteKeys();  (or a vector)
template <typename S>
class IniFile {
 public:
  using Record = typename S::Record;

  struct Parsed {
    FileText file;
    Record data;
    ParseReport report;
  };

  IniFile(std::string path, Record baseline)
      : path_(std::move(path)), baseline_(std::move(baseline)) {}

  static std::expected<Parsed, ReadError> read(const std::string& path, const Record& base) {
    auto file = readIniFile(path);
    if (!file) return std::unexpected(file.error());
    Parsed parsed{std::move(*file), Record{}, ParseReport{}};
    parsed.data = S::parseDocument(parsed.file.document, base, parsed.report);
    return parsed;
  }

  // Merges the record into the file; movedOutKeys now live in another file and
  // are taken out of this one.
  bool save(const Record& record, std::span<const KeyId> movedOutKeys = {}) {
    auto disk = read(path_, baseline_);
    if (!disk && disk.error() == ReadError::Unreadable) {
      logMergeReadFailed(S::kName, path_);
      return false;
    }
    const std::vector<KeyValue> current = S::keyValues(record);
    const std::vector<KeyValue> base = S::keyValues(baseline_);
    const std::vector<KeyValue> onDisk = disk ? S::keyValues(disk->data) : base;
    static const ParseReport kEmptyReport;
    const bool ok = mergeAndWrite(S::kName, path_, disk ? &disk->file : nullptr,
                                  disk ? disk->report : kEmptyReport, current, base, onDisk,
                                  S::obsoleteKeys(), movedOutKeys);
    if (ok) {
      baseline_ = record;
      settingsSaved();
    }
    return ok;
  }

  const std::string& path() const { return path_; }
  const Record& baseline() const { return baseline_; }

 private:
  std::string path_;
  Record baseline_;
};

// What a settings file's load produces: the record to run with and, unless the
// engine runs on values held in memory only, the file object that saves it.
template <typename S>
struct LoadResult {
  typename S::Record data;
  std::optional<IniFile<S>> file;
};

}  // namespace orvex::config
