#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "system/StoredFile.h"

// A store kept as a snapshot written whole (a StoredFile, with its previous
// generation and sidecar) and a journal beside it of the changes made since:
// one change costs one appended record and one sync, whatever the size of the
// store, and the snapshot is rewritten now and then (compact) from the state
// in memory, which starts a new journal.
//
// The journal: a header line, then records, each "<length> <digest>\n", the
// bytes, "\n" (the digest: the first 16 hex digits of the bytes' SHA-256). The
// store decides what a record says; its records must be idempotent (a whole
// record put or removed), so that a journal replayed over a snapshot that
// already holds it (a stop between the snapshot's write and the new journal)
// gives the same state.
//
// A read takes the snapshot as StoredFile does, then the journal's records in
// order. A last record cut short (an append that a stop interrupted before it
// was synced, so never answered) is cut off, with a warning. A record damaged
// anywhere else, or refused by the store's check, ends the read there: the
// records before it are taken, the journal is kept aside byte for byte as
// "<journal>.refused-<time>", and the read says so; a journal kept aside is
// reported at every start until it is removed from the folder. Beside a
// snapshot that could not be read the journal is left unread.
//
// The store calls it under its own lock, except the snapshot's write of a
// compaction (writeSnapshotIf), which it makes outside it. Its files (the snapshot, its
// previous generation and sidecar, the journal) change only under a lock of
// its own as well, so that a copy of them taken meanwhile (copyAll, for the
// data folder's archive) is always a pair that belongs together: a snapshot
// with the journal written over it, never one from before a compaction with
// the journal from after it.
class JournaledFile {
 public:
  using FileAccess = StoredFile::FileAccess;

  // One file of a store as a copy found it.
  struct CopiedFile {
    std::filesystem::path path;
    bool present = false;  // false: the store holds no such file now
    bool tooLarge = false;  // larger than the copy's cap; data is empty
    bool unreadable = false;  // there, but the engine may not read it; not present
    std::string data;
    std::uint32_t mode = 0;  // permission bits
    std::int64_t modifiedSeconds = 0;
  };

  enum class JournalOutcome {
    kMissing,     // no journal: the snapshot is the whole state
    kGood,        // every record read
    kCutShort,    // the last record was cut short and is cut off
    kRefused,     // a damaged record ended the read; the journal is kept aside
    kUnreadable,  // the journal is there but could not be read
  };

  struct Read {
    StoredFile::Read snapshot;
    JournalOutcome journal = JournalOutcome::kMissing;
    // The records in the order they were appended.
    std::vector<std::string> records;
    // What was wrong with the journal (kCutShort, kRefused, kUnreadable).
    std::string damage;
    // Where a refused journal is kept; empty when it could not be moved aside.
    std::string keptAs;
    // Journals refused at earlier starts and still in the folder.
    std::vector<std::string> earlierRefused;

    // True when the journal's read is to be raised as an alarm: the engine
    // started without some of the changes it held.
    bool journalAlarm() const;
    std::string journalTitle(const std::string& what) const;
    std::string journalDetail() const;
  };

  // Checks one record: empty when it can be replayed, else why not.
  using RecordCheck = std::function<std::string(std::string_view record)>;

  JournaledFile(std::string snapshotPath, std::string journalPath, FileAccess access, bool inPlaceFallback);
  ~JournaledFile();
  JournaledFile(const JournaledFile&) = delete;
  JournaledFile& operator=(const JournaledFile&) = delete;

  // Reads the snapshot and the journal as described above. Logs what it finds.
  // missing: what a snapshot that is not there while its sidecar lists it is
  // (a store that must never be read as empty once written puts its previous
  // generation back; one removed by hand to start afresh is nothing stored).
  Read read(const StoredFile::Check& snapshotCheck, const RecordCheck& recordCheck,
            StoredFile::WhenMissing missing = StoredFile::WhenMissing::kNothingStored);

  // Keeps, from now on, the journal written over the previous generation as
  // "<journal>.prev" whenever the snapshot is written again, so that the
  // previous generation with it gives the state the snapshot held: a store
  // whose snapshot is found damaged takes it from there. Set before the first write.
  void keepPreviousJournal();
  std::string previousJournalPath() const { return journalPath_ + ".prev"; }
  // The whole records of "<journal>.prev" in order, up to the first that is
  // not whole or that the check refuses; none when there is no such file.
  std::vector<std::string> readPreviousJournal(const RecordCheck& recordCheck) const;

  enum class Append {
    kDone,       // appended and synced
    kNoJournal,  // there is no journal to append to (none yet, or it was removed): write a snapshot
    kFailed,     // not written; the journal is as it was
  };
  // Appends one record and syncs it to the device before it returns kDone.
  // Unsynced (`sync` false), it reaches the device with the next record's
  // sync or with the next writeSnapshotIf, whichever comes first.
  Append append(std::string_view record, std::string* error = nullptr, bool sync = true);

  // Writes the snapshot (StoredFile::write), then starts an empty journal.
  // False when the snapshot could not be written (the journal then stays as it
  // was, so nothing is lost); a journal that could not be started anew is
  // logged and the old one kept, which a later read replays harmlessly.
  bool compact(std::string_view snapshot, std::string* error = nullptr);

  // A compaction that writes the snapshot beside the appends, in three steps:
  // the store appends a record that says which snapshot the state so far
  // becomes, then writes that snapshot with writeSnapshotIf (the journal stays
  // open to appends meanwhile), then starts the journal anew with
  // restartJournal and the records appended since, written over the new
  // snapshot. A stop between any two steps leaves a snapshot with a journal
  // that gives the whole state. Every write of the snapshot (these, compact,
  // writeWhole, clear) and every read moves the generation on, so a step of a
  // compaction another write overtook does nothing.
  std::uint64_t snapshotGeneration() const;
  enum class Background {
    kWritten,  // the snapshot is in place
    kStale,    // another write or a read came since the generation was taken; nothing written
    kFailed,   // not written; the snapshot is as it was
  };
  // Syncs the journal first, then writes the snapshot.
  Background writeSnapshotIf(std::uint64_t generation, std::string_view snapshot, std::string* error = nullptr);
  // Replaces the journal with one holding these records, synced; false (the
  // journal as it was) when the generation moved on or the write failed.
  bool restartJournal(std::uint64_t generation, const std::vector<std::string>& records, std::string* error = nullptr);
  // Starts the journal with these records, synced, over the snapshot as it
  // is (none was written): "<journal>.prev" stays, as it still leads from the
  // previous generation to that snapshot. False (the journal as it was) when
  // the generation moved on or the write failed.
  bool beginJournal(std::uint64_t generation, const std::vector<std::string>& records, std::string* error = nullptr);

  // Writes the snapshot whole (StoredFile::write) and removes the journal: the
  // snapshot holds every change. False when it could not be written (the
  // journal then stays).
  bool writeWhole(std::string_view snapshot, std::string* error = nullptr);

  // Empties the snapshot and forgets its previous generation (StoredFile::clear)
  // and removes the journal: the store was cleared on purpose.
  bool clear(std::string* error = nullptr);

  // Removes the journal once the snapshot holds everything (a clean stop),
  // so the folder holds only the snapshot's files.
  bool removeJournal();

  // The files of every store of this process (snapshot, previous generation,
  // sidecar, journal), each store's read at one moment between its changes;
  // a file over maxFileBytes is marked tooLarge.
  static std::vector<CopiedFile> copyAll(std::uint64_t maxFileBytes);

  // The bytes of records appended since the last snapshot.
  std::uint64_t journalBytes() const { return journalBytes_; }
  const std::string& snapshotPath() const { return snapshotPath_; }
  const std::string& journalPath() const { return journalPath_; }

  // The SHA-256 of the bytes in lower-case hex (a record's digest is its first 16 digits).
  static std::string digest(std::string_view bytes);

  // The text of a record as the journal holds it (for tests that damage one).
  static std::string recordText(std::string_view record);

 private:
  bool startJournal(std::string* error);
  // Under both locks, before the snapshot is written: the journal synced
  // (what it holds reaches the device before the snapshot it leads to).
  bool syncJournalLocked(std::string* error) const;
  // Under both locks, after the snapshot was written and before the journal
  // is started again or removed: the journal becomes "<journal>.prev" (a
  // second name of the same file, so the journal itself stays until it is
  // replaced); with no journal, "<journal>.prev" goes, as nothing lies
  // between the previous generation and the snapshot.
  void keepJournalAsPreviousLocked();
  bool removeJournalLocked();
  // Under both locks: the journal replaced by one holding the records; after a
  // snapshot's write, the journal it replaces is kept as "<journal>.prev" first.
  bool replaceJournalLocked(std::uint64_t generation, const std::vector<std::string>& records, bool afterSnapshot,
                            std::string* error);
  void copyInto(std::uint64_t maxFileBytes, std::vector<CopiedFile>& files) const;

  const std::string snapshotPath_;
  const std::string journalPath_;
  const FileAccess access_;
  const bool inPlaceFallback_;
  std::uint64_t journalBytes_ = 0;
  // An append failed and its bytes could not be cut off again: the next change writes a snapshot.
  bool journalSuspect_ = false;
  // Held while the snapshot is written or read (before files_): a
  // compaction's write holds it alone, so appends go on meanwhile.
  mutable std::mutex snapshot_;
  // Held while the store's files change or are copied.
  mutable std::mutex files_;
  // Under both: moved on by every write of the snapshot and every read.
  std::uint64_t generation_ = 0;
  bool keepPrevious_ = false;
};
