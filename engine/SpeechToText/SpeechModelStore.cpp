/*
 * Keeps installed speech models on disk, one folder per model under a root, each with its files
 * and a model.json record. An install fills a staging folder under that root; Commit checks and
 * records what is there and renames it into place, and List reads the folders back and marks each
 * model ready or incompatible. DamagedFile hashes files in full and remembers the outcome, which
 * List takes into account. mutex_ guards the folders and reads_mutex_ the remembered reads; where
 * both are held, mutex_ is taken first. Commit, Delete and the checks return a problem as text,
 * empty when there is none.
 */
#include "SpeechToText/SpeechModelStore.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/delta/RequestCheck.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "speech_to_text.pb.h"
#include "system/DataFolder.h"
#include "system/TarGz.h"

namespace orvex::stt {

namespace {

namespace fs = std::filesystem;

// The record's name inside a model's folder. SafeFileName refuses it for a model file, so a
// received file can't stand in for the record.
constexpr char kMetadataFile[] = "model.json";
// Under the root, so that the move into place normally stays on one file system, and with a
// leading dot, which no model id may have, so List passes over it.
constexpr char kStagingFolder[] = ".staging";
// The installed model that an install with overwrite moves aside, as
// "." + id + this, until the new one is in place.
constexpr char kAsideSuffix[] = ".replaced";
// Digests are computed in reads of this size, so huge files need one buffer.
constexpr std::size_t kDigestRead = 1 << 20;
// Longest model id, in bytes.
constexpr std::size_t kMaxModelId = 100;
constexpr char kConditionPrefix[] = "speech-models/";

void RaiseUnusable(const std::string& id, const std::string& why) {
  SystemEventManager::Instance().Raise(SpeechModelStore::UnusableCondition(id), SystemEventManager::Severity::kWarning,
                                       SystemEventManager::Category::kSystem, "Speech model can't be used",
                                       "Speech model " + id + ": " + why +
                                           ". Nothing loads it until it is installed again.");
}

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the key into `out` when present; false when it holds another type.
template <typename T>
bool Take(const nlohmann::json& object, const char* key, T& out) {
  const auto it = object.find(key);
  // A key that is absent or null is no error: `out` keeps the default the caller gave it, so a
  // record without the key still reads.
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    // Floating-point numbers are refused here too, so 3.0 is not taken for 3.
    if (!it->is_number_integer()) return false;
    // A number beyond the field's type is damage: taken, it would wrap to
    // another value (another engine, a negative size).
    if (it->is_number_unsigned()) {
      // The parser stores whole numbers without a minus sign as unsigned, so this is the usual
      // path. For an int field, 4294967297 is above 2147483647 and refused; cast, it would come
      // out as 1.
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    } else if (const std::int64_t value = it->get<std::int64_t>();
               value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
      return false;
    }
  }
  out = it->get<T>();
  return true;
}

}  // namespace

// Commit moves folders through rename_, which a test can replace to make a move fail;
// ClearLeftovers calls fs::rename itself.
SpeechModelStore::SpeechModelStore(fs::path root)
    : root_(std::move(root)),
      rename_([](const fs::path& from, const fs::path& to, std::error_code& error) { fs::rename(from, to, error); }) {}

void SpeechModelStore::SetRenameForTesting(Rename rename) {
  std::lock_guard hold(mutex_);
  rename_ = std::move(rename);
}

fs::path SpeechModelStore::DefaultRoot() {
  const fs::path data = orvex::datafolder::Root();
  return data.empty() ? fs::path() : data / "speech-models";
}

// An id is used as a folder name, so it must be a single path part: no slash passes, and the ban
// on a leading dot shuts out ".", "..", the staging folder and the aside folders.
// whisper-tiny.en-q5_1 passes; ../x does not.
bool SpeechModelStore::ValidModelId(const std::string& id) {
  if (id.empty() || id.size() > kMaxModelId || id.front() == '-' || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Accepts a name only when SafeRelativePath passes it, and gives back the normalized form, which
// the callers use as the path from then on. `out` is written last and only on success, so it may
// be the same string as `name`, as it is in ParseMetadata.
bool SpeechModelStore::SafeFileName(const std::string& name, std::string* out) {
  std::string normalized;
  std::string error;
  if (!orvex::targz::SafeRelativePath(name, normalized, error)) return false;
  if (normalized.empty() || normalized.front() == '.' || normalized == kMetadataFile) return false;
  if (out) *out = normalized;
  return true;
}

// Returns 64 lower-case hex digits, or an empty string with `error` set when the digest can't be
// made. An empty file still has a digest, so an empty result means failure and nothing else.
std::string SpeechModelStore::Sha256File(const fs::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "could not read " + file.string();
    return {};
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    if (error) *error = "SHA-256 is unavailable";
    return {};
  }
  std::vector<char> buffer(kDigestRead);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  // The last read is usually short and sets the fail state along with end of file, so fail() would
  // be true after a normal read as well; only bad() tells a real read error.
  if (in.bad()) {
    if (error) *error = "could not read " + file.string();
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

// Writes the stored fields only: state, error and used_by are left out, as List works out state
// and error afresh.
std::string SpeechModelStore::MetadataJson(const audio_worker::SpeechModel& model) {
  // nlohmann's default object keeps its keys sorted, which is the file's order.
  nlohmann::json files = nlohmann::json::array();
  for (const auto& file : model.files()) {
    files.push_back({{"name", file.name()},
                     {"sha256", file.sha256()},
                     {"size_bytes", file.size_bytes()},
                     {"url", file.url()}});
  }
  nlohmann::json languages = nlohmann::json::array();
  for (const auto& language : model.languages()) languages.push_back(language);
  const nlohmann::json object = {{"display_name", model.display_name()},
                                 {"engine", static_cast<int>(model.engine())},
                                 {"files", std::move(files)},
                                 {"from_catalog", model.from_catalog()},
                                 {"installed_unix_ms", model.installed_unix_ms()},
                                 {"kind", static_cast<int>(model.kind())},
                                 {"languages", std::move(languages)},
                                 {"memory_bytes", model.memory_bytes()},
                                 {"model_id", model.model_id()},
                                 {"size_bytes", model.size_bytes()},
                                 {"streaming", model.streaming()},
                                 {"supports_translation", model.supports_translation()}};
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw.
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `model` is written only at the very end, so on false it is as the caller left it. A missing key
// is allowed and reads as empty, 0 or false.
bool SpeechModelStore::ParseMetadata(const std::string& text, audio_worker::SpeechModel* model) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and so
  // fails the next test.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false, false);
  if (!object.is_object()) return false;
  // A key holding a value of the wrong type makes the whole file unreadable,
  // so a half-read record never reaches a transcriber.
  std::string display_name, model_id;
  int engine = 0, kind = 0;
  bool from_catalog = false, streaming = false, supports_translation = false;
  std::int64_t installed = 0, memory = 0, size = 0;
  if (!Take(object, "display_name", display_name) || !Take(object, "engine", engine) ||
      !Take(object, "from_catalog", from_catalog) || !Take(object, "installed_unix_ms", installed) ||
      !Take(object, "kind", kind) || !Take(object, "memory_bytes", memory) || !Take(object, "model_id", model_id) ||
      !Take(object, "size_bytes", size) || !Take(object, "streaming", streaming) ||
      !Take(object, "supports_translation", supports_translation))
    return false;
  audio_worker::SpeechModel parsed;
  parsed.set_display_name(display_name);
  // An engine or kind number this core doesn't know is kept, not refused: List then shows the
  // model as incompatible with that reason instead of as an unreadable record.
  parsed.set_engine(static_cast<audio_worker::SpeechEngine>(engine));
  parsed.set_from_catalog(from_catalog);
  parsed.set_installed_unix_ms(installed);
  parsed.set_kind(static_cast<audio_worker::SpeechModelKind>(kind));
  parsed.set_memory_bytes(memory);
  parsed.set_model_id(model_id);
  parsed.set_size_bytes(size);
  parsed.set_streaming(streaming);
  parsed.set_supports_translation(supports_translation);
  if (const auto it = object.find("languages"); it != object.end() && it->is_array()) {
    for (const auto& language : *it)
      if (language.is_string()) parsed.add_languages(language.get<std::string>());
  }
  if (const auto it = object.find("files"); it != object.end() && it->is_array()) {
    std::set<std::string> listed;
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      std::string name, sha256, url;
      std::int64_t file_size = 0;
      if (!Take(entry, "name", name) || !Take(entry, "sha256", sha256) || !Take(entry, "size_bytes", file_size) ||
          !Take(entry, "url", url))
        return false;
      // Every file was written inside the model's folder under a name this
      // store accepts; a name reaching elsewhere is damage, not a model file.
      if (!SafeFileName(name, &name)) return false;
      // A record an earlier install wrote with a file listed twice holds that
      // file once, and the model's size counts it once.
      if (!listed.insert(name).second) {
        // A record of size 300 that lists one file of 100 twice comes to 200. The max keeps a
        // wrong total from going below zero.
        parsed.set_size_bytes(std::max<std::int64_t>(0, parsed.size_bytes() - file_size));
        continue;
      }
      auto* file = parsed.add_files();
      file->set_name(name);
      file->set_sha256(sha256);
      file->set_size_bytes(file_size);
      file->set_url(url);
    }
  }
  // A record past the limits would make every listing of the models too
  // large to read: it is damage, as a number past its field is.
  if (!SizeProblem(parsed).empty()) return false;
  *model = std::move(parsed);
  return true;
}

// Leaves memory_bytes unset, and the total size and install time to Commit. An empty display name
// falls back to the id, and a kind left unknown is taken as transcription.
audio_worker::SpeechModel SpeechModelStore::FromCustom(const audio_worker::CustomSpeechModel& custom,
                                                       bool from_catalog) {
  audio_worker::SpeechModel model;
  model.set_model_id(custom.model_id());
  model.set_display_name(custom.display_name().empty() ? custom.model_id() : custom.display_name());
  model.set_engine(custom.engine());
  model.set_kind(custom.kind() == audio_worker::SPEECH_MODEL_KIND_UNKNOWN ? audio_worker::SPEECH_MODEL_KIND_TRANSCRIPTION
                                                                         : custom.kind());
  *model.mutable_languages() = custom.languages();
  model.set_streaming(custom.streaming());
  model.set_supports_translation(custom.supports_translation());
  *model.mutable_files() = custom.files();
  model.set_from_catalog(from_catalog);
  return model;
}

// The copied files carry the catalog's sizes and digests, which CheckStagedFile later holds the
// received files to. The catalog's download total isn't copied: Commit sums what was really
// received.
audio_worker::SpeechModel SpeechModelStore::FromCatalog(const audio_worker::SpeechModelCatalogEntry& entry) {
  audio_worker::SpeechModel model;
  model.set_model_id(entry.model_id());
  model.set_display_name(entry.display_name());
  model.set_engine(entry.engine());
  model.set_kind(entry.kind());
  *model.mutable_languages() = entry.languages();
  model.set_streaming(entry.streaming());
  model.set_supports_translation(entry.supports_translation());
  model.set_memory_bytes(entry.memory_bytes());
  *model.mutable_files() = entry.files();
  model.set_from_catalog(true);
  return model;
}

std::string SpeechModelStore::UnknownKindProblem(const audio_worker::SpeechModel& model) {
  if (!audio_worker::SpeechEngine_IsValid(model.engine()))
    return "this core does not know speech engine " + std::to_string(model.engine());
  if (!audio_worker::SpeechModelKind_IsValid(model.kind()))
    return "this core does not know speech model kind " + std::to_string(model.kind());
  return {};
}

// Compares normalized names, so two spellings that come to one path count as the same file. Listed
// twice, it would be hashed once per entry and counted twice in the model's size.
std::string SpeechModelStore::RepeatedFileProblem(const audio_worker::SpeechModel& model) {
  std::set<std::string> seen;
  for (const auto& file : model.files()) {
    std::string name;
    // A name that is not safe is refused as such where it is judged.
    if (!SafeFileName(file.name(), &name)) continue;
    if (!seen.insert(name).second) return "the model lists " + name + " twice";
  }
  return {};
}

std::string SpeechModelStore::SizeProblem(const audio_worker::SpeechModel& model) {
  // A client takes a reply of 4 MiB by default: records named without bounds
  // (a display name of megabytes, thousands of files) would make every
  // listing of the models fail for every client, though each install
  // succeeded. The texts are held as every stored record's are; a model may
  // name more languages than a stored list holds (Whisper knows 99).
  if (std::string problem = RequestCheck::NameProblem("display_name", model.display_name()); !problem.empty())
    return problem;
  if (model.languages_size() > kMaxLanguages)
    return "the model lists " + std::to_string(model.languages_size()) + " languages, over the limit of " +
           std::to_string(kMaxLanguages);
  for (int i = 0; i < model.languages_size(); ++i)
    if (std::string problem = RequestCheck::NameProblem("languages[" + std::to_string(i) + "]", model.languages(i));
        !problem.empty())
      return problem;
  if (model.files_size() > kMaxFiles)
    return "the model has " + std::to_string(model.files_size()) + " files, over the limit of " +
           std::to_string(kMaxFiles);
  for (int i = 0; i < model.files_size(); ++i) {
    const auto& file = model.files(i);
    const std::string path = "files[" + std::to_string(i) + "]";
    if (std::string problem = RequestCheck::NameProblem(path + ".name", file.name()); !problem.empty()) return problem;
    if (std::string problem = RequestCheck::TextProblem(path + ".url", file.url()); !problem.empty()) return problem;
    if (std::string problem = RequestCheck::TextProblem(path + ".sha256", file.sha256()); !problem.empty())
      return problem;
  }
  return {};
}

// The first problem found is the one returned. Commit calls this before it reads the files, so a
// record that can't be accepted is refused before gigabytes are hashed.
std::string SpeechModelStore::RecordProblem(const audio_worker::SpeechModel& model) {
  if (std::string unknown = UnknownKindProblem(model); !unknown.empty()) return unknown;
  if (std::string repeated = RepeatedFileProblem(model); !repeated.empty()) return repeated;
  return SizeProblem(model);
}

fs::path SpeechModelStore::Folder(const std::string& id) const { return root_ / fs::path(id); }

// Builds the list from disk on each call and, as a side effect, brings the raised conditions in
// line with it: one for each incompatible model, the others under the prefix cleared. mutex_ is
// held throughout, so a model is not looked for between the two moves of Commit.
std::vector<audio_worker::SpeechModel> SpeechModelStore::List() const {
  std::lock_guard hold(mutex_);
  std::vector<audio_worker::SpeechModel> models;
  std::error_code error;
  if (!fs::is_directory(root_, error)) {
    SystemEventManager::Instance().ClearAllExcept(kConditionPrefix, {});
    return models;
  }
  fs::directory_iterator it(root_, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code status_error;
    if (!fs::is_directory(it->path(), status_error) || status_error) continue;
    const std::string id = it->path().filename().string();
    // Passes over the staging and aside folders, whose names start with a dot, and folders put
    // there by hand under names that can't be ids.
    if (!ValidModelId(id)) continue;
    audio_worker::SpeechModel model;
    std::ifstream in(it->path() / kMetadataFile, std::ios::binary);
    const std::string text = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    // Reading through the stream buffer leaves the stream's end and fail flags alone, so `in`
    // still tells whether the file was opened.
    if (in && ParseMetadata(text, &model)) {
      // The folder's name wins over the id in the record, so a folder copied or renamed by hand is
      // listed under the id by which Folder finds it.
      model.set_model_id(id);
      model.set_state(audio_worker::SPEECH_MODEL_STATE_READY);
      if (std::string unknown = UnknownKindProblem(model); !unknown.empty()) {
        model.set_state(audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
        model.set_error(std::move(unknown));
      }
      for (const auto& file : model.files()) {
        if (!model.error().empty()) break;
        const fs::path path = it->path() / fs::path(file.name());
        std::error_code file_error;
        if (!fs::is_regular_file(path, file_error)) {
          model.set_state(audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
          model.set_error("missing file " + file.name());
          break;
        }
        // A file cut short or grown since its install (a copy by hand
        // stopped halfway, a damaged disk) is no longer the file whose size
        // and digest were checked: a model library would read it as a
        // shorter model. The size is one look at the file; the digest
        // (gigabytes) is left to the copies that fetch it.
        if (file.size_bytes() < 1) continue;
        const auto actual = static_cast<std::int64_t>(fs::file_size(path, file_error));
        if (file_error) {
          model.set_state(audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
          model.set_error("could not read " + file.name());
        } else if (actual != file.size_bytes()) {
          model.set_state(audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
          model.set_error(file.name() + " is " + std::to_string(actual) + " bytes, expected " +
                          std::to_string(file.size_bytes()));
        } else if (std::string damage = KnownDamage(path); !damage.empty()) {
          // Read whole before a load and found damaged, and unchanged since.
          model.set_state(audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
          model.set_error(std::move(damage));
        }
      }
    } else {
      // An unreadable record still gives an entry, so the model can be seen and then deleted or
      // installed again.
      model = audio_worker::SpeechModel();
      model.set_model_id(id);
      model.set_display_name(id);
      model.set_state(audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE);
      model.set_error("model.json is missing or unreadable");
    }
    models.push_back(std::move(model));
  }
  // A directory is read in no fixed order; sorting gives the same list each time.
  std::sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.model_id() < b.model_id(); });
  std::set<std::string> unusable;
  for (const auto& model : models) {
    if (model.state() != audio_worker::SPEECH_MODEL_STATE_INCOMPATIBLE) continue;
    RaiseUnusable(model.model_id(), model.error());
    unusable.insert(UnusableCondition(model.model_id()));
  }
  // Drops warnings for models repaired or removed by hand since the last listing, which neither
  // Commit nor Delete had a chance to clear.
  SystemEventManager::Instance().ClearAllExcept(kConditionPrefix, unusable);
  return models;
}

std::string SpeechModelStore::UnusableCondition(const std::string& id) {
  return std::string(kConditionPrefix) + id + "/unusable";
}

// Goes through a full List, so it has the same cost and side effects and takes mutex_ on the way.
std::optional<audio_worker::SpeechModel> SpeechModelStore::Get(const std::string& id) const {
  if (!ValidModelId(id)) return std::nullopt;
  for (auto& model : List())
    if (model.model_id() == id) return std::move(model);
  return std::nullopt;
}

// True for a model with a damaged record as well, since only the folder is looked at. It takes no
// lock, so the answer can be out of date; Commit looks again under mutex_.
bool SpeechModelStore::Exists(const std::string& id) const {
  std::error_code error;
  return ValidModelId(id) && fs::is_directory(Folder(id), error);
}

// The root may not exist before the first install, and fs::space needs a path that does, so this
// climbs to the nearest existing parent: for /data/speech-models with only /data there, /data is
// asked. Returns -1 when the space can't be told.
std::int64_t SpeechModelStore::FreeBytes() const {
  fs::path at = root_;
  while (!at.empty()) {
    std::error_code error;
    if (fs::exists(at, error) && !error) break;
    const fs::path parent = at.parent_path();
    at = parent == at ? fs::path() : parent;
  }
  // A relative root of which no part exists runs out of parents; it would be made under the
  // current directory.
  if (at.empty()) at = fs::current_path();
  std::error_code error;
  const fs::space_info space = fs::space(at, error);
  return error ? -1 : static_cast<std::int64_t>(space.available);
}

// Looks at the disk at most once per 4 MiB received, with `next_check` kept by the caller between
// calls. With it at 0, a call at 0 bytes looks and sets it to 4194304, and calls below that return
// at once. Free space that can't be told does not stop the transfer.
std::string SpeechModelStore::OutOfRoom(std::int64_t received, std::int64_t* next_check) const {
  constexpr std::int64_t kCheckEvery = 4LL * 1024 * 1024;
  if (received < *next_check) return {};
  *next_check = received + kCheckEvery;
  const std::int64_t left = FreeBytes();
  if (left == -1 || left >= kSpaceMargin) return {};
  return "not enough disk space: stopped with " + std::to_string(left / (1024 * 1024)) + " MiB free";
}

fs::path SpeechModelStore::NewStaging(const std::string& name) const { return root_ / kStagingFolder / name; }

// stat follows links, so this is the identity of the file a link leads to. The change time is kept
// beside the modification time because a program can set the latter back, while the former moves
// with such a change too.
std::optional<SpeechModelStore::FileIdentity> SpeechModelStore::Identity(const fs::path& path) {
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return std::nullopt;
  FileIdentity read;
  read.device = static_cast<std::uint64_t>(seen.st_dev);
  read.inode = static_cast<std::uint64_t>(seen.st_ino);
  read.size = static_cast<std::int64_t>(seen.st_size);
  read.modified_ns = static_cast<std::int64_t>(seen.st_mtim.tv_sec) * 1'000'000'000 + seen.st_mtim.tv_nsec;
  read.changed_ns = static_cast<std::int64_t>(seen.st_ctim.tv_sec) * 1'000'000'000 + seen.st_ctim.tv_nsec;
  return read;
}

// Answers from remembered reads and never hashes, as List calls it with mutex_ held. Empty means
// that no damage is known, not that the file was checked.
std::string SpeechModelStore::KnownDamage(const fs::path& path) const {
  {
    std::lock_guard hold(reads_mutex_);
    const auto it = reads_.find(path);
    if (it == reads_.end() || it->second.problem.empty()) return {};
  }
  // The stat runs with the lock released, so the entry may have been replaced meanwhile; it is
  // looked up again and compared afterwards.
  const auto now = Identity(path);
  std::lock_guard hold(reads_mutex_);
  const auto it = reads_.find(path);
  if (!now || it == reads_.end() || !(it->second.identity == *now)) return {};
  return it->second.problem;
}

// Reads each file that has a digest in full, unless an earlier read saw the same identity, in
// which case that outcome stands. The first call for a model is therefore slow, and later ones
// cost about one stat per unchanged file. Returns the first problem found.
std::string SpeechModelStore::DamagedFile(const audio_worker::SpeechModel& model) const {
  if (!ValidModelId(model.model_id())) return "invalid model id";
  for (const auto& file : model.files()) {
    if (file.sha256().empty()) continue;  // nothing to hold it to
    std::string name;
    if (!SafeFileName(file.name(), &name)) return "refused file name: " + file.name();
    const fs::path path = Folder(model.model_id()) / fs::path(name);
    // Taken before the hashing and compared after it, so that an outcome is remembered only for a
    // file that stayed the same in between.
    const auto before = Identity(path);
    if (!before) return "missing file " + name;
    {
      std::lock_guard hold(reads_mutex_);
      if (const auto it = reads_.find(path); it != reads_.end() && it->second.identity == *before) {
        if (!it->second.problem.empty()) {
          RaiseUnusable(model.model_id(), it->second.problem);
          return it->second.problem;
        }
        continue;
      }
    }
    FileRead read{*before, {}};
    std::string digest_error;
    const std::string digest = Sha256File(path, &digest_error);
    if (digest.empty()) return digest_error;  // unreadable now: not remembered
    if (file.size_bytes() >= 1 && before->size != file.size_bytes()) {
      read.problem = name + " is " + std::to_string(before->size) + " bytes, expected " + std::to_string(file.size_bytes());
    } else if (digest != file.sha256()) {
      read.problem = name + " does not match its SHA-256; it was corrupted or changed";
    }
    // Written to while it was read: what was read is no one file's.
    const auto after = Identity(path);
    if (!after || !(*after == *before)) return name + " changed while it was checked";
    {
      std::lock_guard hold(reads_mutex_);
      // Good reads are remembered too, with an empty problem; the next call then skips the file.
      reads_[path] = read;
    }
    if (!read.problem.empty()) {
      LOG(WARNING) << "Speech models: " << model.model_id() << ": " << read.problem;
      RaiseUnusable(model.model_id(), read.problem);
      return read.problem;
    }
  }
  return {};
}

// Checks one received file and, when it passes, writes the normalized name, the measured digest
// and the real size into `file`. A file that came without a digest or size thus has both in the
// record, for later checks to use.
std::string SpeechModelStore::CheckStagedFile(const fs::path& staging, audio_worker::SpeechModelFile* file) {
  std::string name;
  if (!SafeFileName(file->name(), &name)) return "refused file name: " + file->name();
  const fs::path path = staging / fs::path(name);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return "missing file " + name;
  const auto actual = static_cast<std::int64_t>(fs::file_size(path, error));
  // The size comes first because it costs one look, while the digest reads the whole file. A size
  // below 1 means none was given.
  if (file->size_bytes() >= 1 && actual != file->size_bytes())
    return name + " is " + std::to_string(actual) + " bytes, expected " + std::to_string(file->size_bytes());
  std::string digest_error;
  const std::string digest = Sha256File(path, &digest_error);
  if (digest.empty()) return digest_error;
  if (!file->sha256().empty() && file->sha256() != digest)
    return name + " does not match its SHA-256; it was corrupted or changed";
  file->set_name(name);
  file->set_sha256(digest);
  file->set_size_bytes(actual);
  return {};
}

fs::path SpeechModelStore::AsideFolder(const std::string& id) const { return root_ / ("." + id + kAsideSuffix); }

// Puts right what a stopped process left behind. It removes each staging folder it finds,
// including one still being filled, so it belongs before installs begin. The counts cover what
// succeeded; a failed removal or move is left for the next run.
SpeechModelStore::Leftovers SpeechModelStore::ClearLeftovers() {
  std::lock_guard hold(mutex_);
  Leftovers left;
  std::error_code error;
  // Listed first, removed after: a folder is not changed while it is read.
  std::vector<fs::path> staged;
  for (fs::directory_iterator it(root_ / kStagingFolder, error); !error && it != fs::directory_iterator();
       it.increment(error))
    staged.push_back(it->path());
  for (const fs::path& folder : staged) {
    std::error_code removed;
    fs::remove_all(folder, removed);
    if (!removed) ++left.staging_removed;
  }
  std::vector<std::string> asides;
  error.clear();
  for (fs::directory_iterator it(root_, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Without the closing zero the suffix is 9 characters. For ".a.replaced", 11 long, the id is
    // the 11 - 1 - 9 = 1 character after the dot: "a".
    constexpr std::size_t kSuffix = sizeof(kAsideSuffix) - 1;
    if (name.size() <= kSuffix + 1 || name.front() != '.' || !name.ends_with(kAsideSuffix)) continue;
    const std::string id = name.substr(1, name.size() - 1 - kSuffix);
    if (ValidModelId(id)) asides.push_back(id);
  }
  for (const std::string& id : asides) {
    std::error_code status;
    // With no folder under the id, Commit stopped between its two moves and the old model is the
    // only one, so it goes back. If the folder exists, the aside copy is no longer needed.
    // symlink_status counts a dangling link as present.
    if (!fs::exists(fs::symlink_status(Folder(id), status))) {
      std::error_code renamed;
      fs::rename(AsideFolder(id), Folder(id), renamed);
      if (!renamed) ++left.models_restored;
    } else {
      std::error_code removed;
      fs::remove_all(AsideFolder(id), removed);
      if (!removed) ++left.replaced_removed;
    }
  }
  return left;
}

// Returns a copy of the record with the unlisted files added by name alone; CheckStagedFile fills
// in their digests and sizes.
audio_worker::SpeechModel SpeechModelStore::WithStagedFiles(const fs::path& staging,
                                                           const audio_worker::SpeechModel& model) {
  audio_worker::SpeechModel record = model;
  // Every file received is the model's: one the record does not list (an
  // upload may send more files than its first message names, or list none)
  // joins the record, so the listing, the size and a copy to another core
  // all hold it.
  std::set<std::string> listed;
  for (const auto& file : record.files()) {
    std::string name;
    if (SafeFileName(file.name(), &name)) listed.insert(name);
  }
  std::error_code error;
  fs::recursive_directory_iterator it(staging, fs::directory_options::none, error);
  std::vector<std::string> found;
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code file_error;
    if (it->is_symlink(file_error) && it->is_directory(file_error)) it.disable_recursion_pending();
    if (!it->is_regular_file(file_error)) continue;
    found.push_back(fs::relative(it->path(), staging, file_error).generic_string());
  }
  // Sorted so that the record doesn't depend on the order the directory gives.
  std::sort(found.begin(), found.end());
  // The record itself is no model file (a retried install finds the one
  // its first attempt wrote).
  for (const auto& name : found)
    if (name != kMetadataFile && !listed.contains(name)) record.add_files()->set_name(name);
  return record;
}

// Installs what is in `staging`. The slow part, checking and hashing, is done before mutex_ is
// taken, so listings are not held up by it. When a check or the final move fails, the staging
// folder is left where it is, for a retry or for the caller to remove.
std::string SpeechModelStore::Commit(const fs::path& staging, const audio_worker::SpeechModel& model, bool overwrite) {
  const std::string& id = model.model_id();
  if (!ValidModelId(id)) return "invalid model id: " + id;
  // Judged with the files received beside the listed ones, as it is installed.
  audio_worker::SpeechModel record = WithStagedFiles(staging, model);
  if (std::string problem = RecordProblem(record); !problem.empty()) return problem;
  if (record.files().empty()) return "no files were received";
  std::int64_t total = 0;
  for (auto& file : *record.mutable_files()) {
    if (std::string failed = CheckStagedFile(staging, &file); !failed.empty()) return failed;
    total += file.size_bytes();
  }
  record.set_size_bytes(total);
  record.set_installed_unix_ms(NowUnixMs());
  record.clear_state();
  record.clear_error();
  record.clear_used_by();
  {
    // Written into staging, so the record and the files appear together with one rename and List
    // never meets a new model without its record.
    std::ofstream out(staging / kMetadataFile, std::ios::binary | std::ios::trunc);
    out << MetadataJson(record) << '\n';
    out.flush();
    // Writes are buffered, so a full disk may show only at the flush; the stream is tested after
    // it.
    if (!out) return "could not write model.json";
  }

  std::lock_guard hold(mutex_);
  const fs::path target = Folder(id);
  std::error_code error;
  // The old model is moved aside, not removed, until the new one is in place:
  // a failed install then puts it back instead of leaving no model at all.
  fs::path aside;
  if (fs::exists(fs::symlink_status(target, error))) {
    // Decided under the lock, so of two installs of one id without overwrite the second is
    // refused.
    if (!overwrite) return "a model called " + id + " is already installed";
    // Beside the models, under a name that is never a model id.
    aside = AsideFolder(id);
    // A folder left here by an earlier run would block the move, as a rename can't replace a
    // folder that has contents.
    fs::remove_all(aside, error);
    rename_(target, aside, error);
    if (error) return "could not replace " + id + ": " + error.message();
  }
  fs::create_directories(root_, error);
  // A failure to make the root shows up in the rename below, so only that one is reported.
  error.clear();
  rename_(staging, target, error);
  if (error) {
    const std::string reason = "could not install " + id + ": " + error.message();
    if (!aside.empty()) {
      std::error_code ignored;
      // The caller hears why the install failed, not how the return move went. Should that fail
      // too, the old model stays aside, where ClearLeftovers can restore it.
      rename_(aside, target, ignored);
    }
    return reason;
  }
  // The new model is in place, so failing to remove the old one does not fail the install;
  // ClearLeftovers takes away what remains.
  if (!aside.empty()) fs::remove_all(aside, error);
  SystemEventManager::Instance().Clear(UnusableCondition(id));
  return {};
}

std::string SpeechModelStore::Delete(const std::string& id) {
  if (!ValidModelId(id)) return "invalid model id";
  std::lock_guard hold(mutex_);
  const fs::path folder = Folder(id);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder, error))) return "no model called " + id;
  fs::remove_all(folder, error);
  // The removal may have stopped partway, so the condition is not cleared here; the next List
  // judges what is left.
  if (error) return "could not delete " + id + ": " + error.message();
  SystemEventManager::Instance().Clear(UnusableCondition(id));
  return {};
}

}  // namespace orvex::stt
