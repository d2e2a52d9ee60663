#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/OrvexCoreUtilities.h"

// A file of state the engine writes whole (the stored configuration, the
// users, the NMOS ids, the key stores), kept so that a damaged copy is never
// read as a shorter or an empty one.
//
// Beside "<name>" live "<name>.prev", the generation before the current one,
// and "<name>.sum", the SHA-256 digests and sizes of the two and the
// modification times the engine gave their files (with a digest of its own, so
// a damaged sidecar is known as such). A write keeps the current
// file as the previous generation only when it matches its digest, so a file
// damaged on disk never displaces the good one. Every step is an atomic
// replace, and at each moment "<name>" and "<name>.prev" each match one of the
// digests the sidecar lists.
//
// A read takes the current file when it matches its digest (or, without a
// sidecar, as a file of an older engine, when it passes the caller's check)
// and the caller's check accepts it. A file that differs from its digest but
// was written since (its modification time is none the engine gave it), is
// not blank and passes the check is taken as edited by hand; one whose bytes
// changed without a write (a fault of the disk) is damaged. Otherwise the current file is renamed
// aside byte for byte, as "<name>.damaged-<time>" when the previous generation
// is good (that generation is then put back in its place), or as
// "<name>.refused-<time>" when none is. A refused file kept aside is reported
// at every start until it is removed from the folder.
class StoredFile {
 public:
  using FileAccess = OrvexCoreUtilities::FileAccess;

  enum class Outcome {
    kMissing,     // no file: nothing was stored yet (or it was removed)
    kGood,        // the current file, as written
    kRestored,    // the current file was damaged; the previous generation replaced it
    kRefused,     // the current file was damaged and there is no good generation
    kUnreadable,  // the file is there but could not be read (permissions, I/O); write nothing over it
  };

  // What a read found, with the texts of the condition a caller raises.
  struct Read {
    std::string path;
    Outcome outcome = Outcome::kMissing;
    // The good generation's bytes (kGood, kRestored); the damaged bytes (kRefused).
    std::string content;
    // Why the current file was not taken (kRestored, kRefused, kUnreadable).
    std::string damage;
    // Where the damaged file is kept; empty when it could not be moved aside.
    std::string keptAs;
    // The previous generation: its path (kRestored), or why it could not be used (kRefused).
    std::string previous;
    // Refused files kept aside at earlier starts and still in the folder.
    std::vector<std::string> earlierRefused;
    // The read itself rewrote the checksum sidecar: it recorded a hand edit's digest.
    bool sidecarRewritten = false;
    // kRestored for a file that was not there at all (WhenMissing::kRestoreListed).
    bool wasMissing = false;

    // True when the read is to be raised as a condition.
    bool needsCondition() const;
    // An alarm when the engine starts without what the file held.
    bool alarm() const;
    // The condition's title and detail; `what` names the store ("The stored configuration").
    std::string title(const std::string& what) const;
    // `since` says what the engine started with beyond the good generation
    // (changes it could take from elsewhere); empty when nothing.
    std::string detail(const std::string& since = {}) const;
  };

  // Checks the content of one generation: empty when it can be used, else why
  // not, as words that follow the file's path ("is not JSON (at byte 12)").
  using Check = std::function<std::string(std::string_view content)>;

  // What a read makes of a file that is not there while its sidecar lists
  // what the engine wrote (the engine removes the three together): for most
  // stores nothing was stored (it was removed, by hand or on purpose); for a
  // store that must never be read as empty once written, the previous
  // generation is put back when it is good, as for a damaged file.
  enum class WhenMissing { kNothingStored, kRestoreListed };

  // Reads the file at `path` as described above. Logs what it finds.
  static Read read(const std::string& path, const Check& check, WhenMissing missing = WhenMissing::kNothingStored);

  // Replaces the file's content, keeping the current one as the previous
  // generation when it matches its digest. Fails, leaving every generation as
  // it was, when the new content or the sidecar cannot be written; the
  // arguments are those of OrvexCoreUtilities::writeFileAtomically.
  static bool write(const std::string& path, std::string_view content, bool inPlaceFallback,
                    FileAccess access = FileAccess::Default, std::string* error = nullptr);

  // The same for a store written seldom (a record set once, a key table): a
  // file written for the first time is written twice, so that its first
  // content is also its last good generation and a fault of the disk before
  // its next write does not lose it.
  static bool writeSeldom(const std::string& path, std::string_view content, FileAccess access = FileAccess::Default,
                          std::string* error = nullptr);

  // Replaces the content with nothing and forgets the previous generation: the
  // store was cleared on purpose.
  static bool clear(const std::string& path, FileAccess access = FileAccess::Default, std::string* error = nullptr);

  // Removes the file with its previous generation and sidecar.
  static void remove(const std::string& path);

  static std::string previousPath(const std::string& path);
  static std::string checksumPath(const std::string& path);
  // Now in UTC as the names of kept-aside copies carry it (20261230T164500Z).
  static std::string keptAsideStamp();

  // The sidecar of a file written whole by a writer of its own (a settings
  // file, whose "<name>.prev" is the text before the last save): it lists the
  // one generation just written, with the modification time it gives its file.
  // Owner-only, written atomically; false (nothing changed) when it cannot be.
  static bool recordWritten(const std::string& path, std::string_view content);
  // True when the sidecar beside the file is whole and lists the file's
  // modification time `modifiedNs` but not its content: its bytes changed
  // without a write since (cut short or changed by a fault of the disk). A
  // missing or damaged sidecar, or another time (a write since: a hand
  // edit), is false.
  static bool changedSinceRecorded(const std::string& path, std::string_view content, std::int64_t modifiedNs);

  // One generation as the sidecar lists it: its content and the modification
  // time the engine gave its file.
  struct Generation {
    std::string_view content;
    std::int64_t modifiedNs = 0;
  };
  // The text of a sidecar listing the given generations, newest first.
  static std::string checksumText(const std::vector<Generation>& generations);
};
