#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace audio_worker {
class CustomSpeechModel;
class SpeechModel;
class SpeechModelCatalogEntry;
class SpeechModelFile;
}  // namespace audio_worker

namespace orvex::stt {

// The speech models installed on this core: one folder per model below the
// root, named by the model id, holding "model.json" and the model's files.
// Files of a transfer or upload arrive in ".staging/<name>" and the whole
// folder is moved into place by one rename. Every answer is read from disk.
class SpeechModelStore {
 public:
  explicit SpeechModelStore(std::filesystem::path root);

  static std::filesystem::path DefaultRoot();
  static bool ValidModelId(const std::string& id);
  // Normalised relative name of a model file, through `out` when given.
  static bool SafeFileName(const std::string& name, std::string* out);
  // Lower-case hexadecimal SHA-256 of the file, or empty with the reason.
  static std::string Sha256File(const std::filesystem::path& file, std::string* error);
  static std::string MetadataJson(const audio_worker::SpeechModel& model);
  static bool ParseMetadata(const std::string& text, audio_worker::SpeechModel* model);
  static audio_worker::SpeechModel FromCustom(const audio_worker::CustomSpeechModel& custom, bool from_catalog);
  static audio_worker::SpeechModel FromCatalog(const audio_worker::SpeechModelCatalogEntry& entry);
  // Why this core cannot use a model of this engine and kind (numbers a newer
  // core or a hand edit may name); empty when it knows both.
  static std::string UnknownKindProblem(const audio_worker::SpeechModel& model);
  // A record that names one file twice (as sent, or once its name is
  // normalised: "a.bin" and "./a.bin"); empty when each file is named once.
  static std::string RepeatedFileProblem(const audio_worker::SpeechModel& model);
  // A record whose texts or lists are past what a listing of the models
  // carries (names and texts held as every stored record's are, at most
  // kMaxLanguages languages and kMaxFiles files); empty when it fits.
  static std::string SizeProblem(const audio_worker::SpeechModel& model);
  // Every judgement of a record before it is taken, by an upload, a download
  // (catalog, custom or another core's) or an install: the first of
  // UnknownKindProblem, RepeatedFileProblem and SizeProblem.
  static std::string RecordProblem(const audio_worker::SpeechModel& model);
  // The most files a model holds, and the most languages it names.
  static constexpr int kMaxFiles = 256;
  static constexpr int kMaxLanguages = 256;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path Folder(const std::string& id) const;
  // Every installed model, read from disk. A model that can't be used
  // (its record unreadable, a file missing, cut short, grown or found
  // damaged) is shown by a condition as well, "speech-models/<id>/unusable",
  // raised by the listing that finds it and by DamagedFile, and cleared by
  // the listing that finds it usable again or gone, by its deletion and by
  // its install.
  std::vector<audio_worker::SpeechModel> List() const;
  // The condition that shows a model that can't be used.
  static std::string UnusableCondition(const std::string& id);
  std::optional<audio_worker::SpeechModel> Get(const std::string& id) const;
  bool Exists(const std::string& id) const;
  // Bytes available on the root's volume (the nearest existing ancestor), or -1.
  std::int64_t FreeBytes() const;
  // Room a model's files leave on the volume beyond themselves.
  static constexpr std::int64_t kSpaceMargin = 64LL * 1024 * 1024;
  // For a file arriving with no size known ahead: once `received` reaches
  // `*next_check` (then moved 4 MiB on), the free space is read, and the reason
  // to stop is given when less than the margin is left; empty otherwise.
  std::string OutOfRoom(std::int64_t received, std::int64_t* next_check) const;
  std::filesystem::path NewStaging(const std::string& name) const;
  // Checks the staged files against the record, writes "model.json" and moves
  // the staging folder into place; empty on success, else the reason. The
  // staging folder is the caller's to remove on failure.
  std::string Commit(const std::filesystem::path& staging, const audio_worker::SpeechModel& model, bool overwrite);
  // Checks one listed file in the staging folder: its name, presence, listed
  // size and listed digest; on success the entry holds the normalised name,
  // the measured size and digest. Empty on success, else the reason.
  static std::string CheckStagedFile(const std::filesystem::path& staging, audio_worker::SpeechModelFile* file);
  // The record as Commit installs it: every regular file received in the
  // staging folder that it does not list joins its files, in name order.
  // What is tested before an install is then what is installed.
  static audio_worker::SpeechModel WithStagedFiles(const std::filesystem::path& staging,
                                                   const audio_worker::SpeechModel& model);
  std::string Delete(const std::string& id);
  // Whether the listed files of an installed model still hold the bytes
  // their record lists, read whole against its SHA-256 before a model
  // library loads the folder: a file damaged where it lies keeps its size,
  // and the libraries end the process on some such files (one flipped bit in
  // a transducer's model type does). Each file is read once while it stays
  // the same file (device, inode, size, change times); one found damaged
  // makes the listing show its model incompatible with the reason for as
  // long. Empty when every file holds its bytes (or a record lists no
  // digest), else the reason.
  std::string DamagedFile(const audio_worker::SpeechModel& model) const;
  // Which file a path names now: while these stay, its bytes are the ones
  // read before (short of a write that keeps both times, which only a tool
  // setting them back makes). Empty when it cannot be looked at.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static std::optional<FileIdentity> Identity(const std::filesystem::path& path);

  // What an engine ended in the middle of a transfer or an install left
  // behind, put right: every staging folder is removed (each transfer and
  // upload has one of its own, which no later one reuses, so a cut-off
  // download would otherwise hold its bytes for good), and a model moved
  // aside for its replacement comes back when the replacement never arrived,
  // else goes. Only while nothing arrives: once at start, before the first
  // transfer.
  struct Leftovers {
    int staging_removed = 0;
    int models_restored = 0;
    int replaced_removed = 0;
  };
  Leftovers ClearLeftovers();

  // The folder renames of Commit; tests make one fail.
  using Rename = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::error_code& error)>;
  void SetRenameForTesting(Rename rename);

 private:
  // Where Commit keeps the installed model while its replacement moves in.
  std::filesystem::path AsideFolder(const std::string& id) const;

  // A model file as DamagedFile last read it, and what it found.
  struct FileRead {
    FileIdentity identity;
    std::string problem;
  };
  // What DamagedFile found of a file that is still as it was read; empty
  // when it was not read or has changed since.
  std::string KnownDamage(const std::filesystem::path& path) const;

  const std::filesystem::path root_;
  Rename rename_;
  mutable std::mutex mutex_;
  // Taken alone or inside mutex_, never the other way round; no file is read
  // while it is held.
  mutable std::mutex reads_mutex_;
  mutable std::map<std::filesystem::path, FileRead> reads_;
};

}  // namespace orvex::stt
