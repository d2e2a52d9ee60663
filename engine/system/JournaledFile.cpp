/*
 * Keeps a store on disk as a whole snapshot plus a journal of checksummed records, and rebuilds
 * the state from both at a read. Data goes out through append, which adds one record, and now and
 * then through a snapshot write after which the journal is started anew or removed. On the way
 * back, read walks the journal with ParseRecord, which sorts an unfinished tail (cut off) from
 * damage (file renamed aside). Two mutexes guard the files: snapshot_ is taken before or together
 * with files_, and append takes files_ alone, so it can run beside writeSnapshotIf. A generation
 * counter lets a step of a background compaction notice that the snapshot moved on. The
 * process-wide set of live stores, under a mutex of its own, is what copyAll walks.
 */
#include "system/JournaledFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "logging/Log.h"
#include "system/BoundedFileRead.h"

namespace fs = std::filesystem;

namespace {

// 16 bytes long, so the first record starts at byte 16. Both readers compare it whole, so a file
// with another first line yields no records.
constexpr std::string_view kJournalHeader = "orvex-journal 1\n";
// A record's digest is cut to this many hex digits: it tells a damaged or
// unfinished record from a whole one.
constexpr std::size_t kRecordDigestLength = 16;
// The longest head a record has: its length, a space, the digest and "\n".
constexpr std::size_t kMaxRecordHead = 20 + 1 + kRecordDigestLength + 1;
// Used to name a refused journal and, in RefusedJournals, to find it again after a restart:
// changing it makes copies already in the folder go unreported.
constexpr char kJournalRefusedMark[] = ".refused-";

std::string RecordDigest(std::string_view bytes) { return JournaledFile::digest(bytes).substr(0, kRecordDigestLength); }

std::string ErrnoText(int code) { return std::strerror(code); }

// A rename, link or unlink lasts through a power loss only once the folder itself is synced. This
// is best effort: a folder that can't be opened is passed over, as the change has already been
// made by then.
void FlushFolderOf(const std::string& path) {
  const fs::path file(path);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Journals this process moved aside: a later read in the same run has already reported them.
struct JournalsRefusedThisRun {
  std::mutex mutex;
  std::set<std::string> paths;
};

JournalsRefusedThisRun& journalsRefusedThisRun() {
  static JournalsRefusedThisRun run;
  return run;
}

// Lists the copies left by earlier runs. A folder that can't be listed gives an empty or partial
// list, not an error.
std::vector<std::string> RefusedJournals(const std::string& path) {
  std::vector<std::string> found;
  const fs::path file(path);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string prefix = file.filename().string() + kJournalRefusedMark;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) found.push_back(it->path().string());
  }
  // Held across the whole erase_if, because the predicate looks into the shared set for each path.
  std::lock_guard hold(journalsRefusedThisRun().mutex);
  std::erase_if(found, [](const std::string& copy) { return journalsRefusedThisRun().paths.contains(copy); });
  // A folder is listed in no particular order; sorting keeps the reported text the same from start
  // to start.
  std::sort(found.begin(), found.end());
  return found;
}

// Renames the journal aside, byte for byte, owner-only; the new path, or empty (logged).
std::string MoveJournalAside(const std::string& path) {
  const std::string base = path + kJournalRefusedMark + StoredFile::keptAsideStamp();
  std::string target = base;
  std::error_code ec;
  // rename replaces an existing target, so a free name is looked for first: base, then base-1,
  // base-2 and so on. symlink_status doesn't follow links, so a dangling link counts as taken too.
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    LOG(ERROR) << "JournaledFile: could not move " << path << " aside as " << target << ": " << ErrnoText(errno);
    return {};
  }
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  FlushFolderOf(path);
  std::lock_guard hold(journalsRefusedThisRun().mutex);
  journalsRefusedThisRun().paths.insert(target);
  return target;
}

bool AllZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// One record's place in the journal, as parsed.
struct Parsed {
  // Starts as kDamaged, so the branches of ParseRecord that set just a problem report damage; the
  // other two kinds have to be set explicitly.
  enum class Kind { kWhole, kCutShort, kDamaged } kind = Kind::kDamaged;
  // A view into the text that was parsed: copy it before that text goes.
  std::string_view bytes;
  std::size_t end = 0;  // just after the record
  std::string problem;
};

// Declared ahead because it and WholeRecordAfter call each other. The default for lookAhead can
// stand here only, not at the definition as well.
Parsed ParseRecord(std::string_view text, std::size_t at, bool lookAhead = true);

// Whether a whole record starts after a line end within the text from `from`
// on: then a record that seems to run past the end was damaged, not cut short.
bool WholeRecordAfter(std::string_view text, std::size_t from) {
  for (std::size_t newline = text.find('\n', from); newline != std::string_view::npos;
       newline = text.find('\n', newline + 1)) {
    if (newline + 1 < text.size() && ParseRecord(text, newline + 1, false).kind == Parsed::Kind::kWhole) return true;
  }
  return false;
}

// Parses the record that starts at byte `at`. For the bytes "abc" the record is "3 ", 16 digits,
// "\n", "abc", "\n": the head takes 19 bytes and the whole 23, so a record at byte 16 has its end
// at 39. Offsets named begin and length count from `at`, while parsed.end counts from the start of
// the text.
Parsed ParseRecord(std::string_view text, std::size_t at, bool lookAhead) {
  Parsed parsed;
  const std::string_view rest = text.substr(at);
  // The search stops after 38 bytes, the longest head there can be, so a line end far inside a
  // record's bytes isn't taken for the end of a head.
  const std::size_t newline = rest.substr(0, kMaxRecordHead).find('\n');
  if (newline == std::string_view::npos) {
    // An append that stopped inside its head, or the zeros a file system
    // leaves when it grew the file but never wrote the bytes.
    if (rest.size() < kMaxRecordHead || AllZero(rest)) {
      parsed.kind = Parsed::Kind::kCutShort;
      parsed.problem = "its last record stops inside its head";
    } else {
      parsed.problem = "a record at byte " + std::to_string(at) + " has no head";
    }
    return parsed;
  }
  const std::string_view head = rest.substr(0, newline);
  const std::size_t space = head.find(' ');
  std::uint64_t length = 0;
  // from_chars has to stop exactly at the space, so "12x " fails, and what follows the space must
  // be exactly 16 characters long. Whether they are the right ones is settled below, against the
  // bytes.
  const bool numbered =
      space != std::string_view::npos &&
      std::from_chars(head.data(), head.data() + space, length).ptr == head.data() + space &&
      head.size() - space - 1 == kRecordDigestLength;
  if (!numbered) {
    if (AllZero(rest)) {
      parsed.kind = Parsed::Kind::kCutShort;
      parsed.problem = "its last record was never written";
    } else {
      parsed.problem = "a record at byte " + std::to_string(at) + " has a damaged head";
    }
    return parsed;
  }
  const std::size_t begin = newline + 1;
  // length comes from the file and may be huge. Comparing it with rest.size() first keeps begin +
  // length + 1 from wrapping around, here and in the next test.
  const bool reachesEnd = length >= rest.size() || begin + length + 1 >= rest.size();
  if (length > rest.size() || begin + length + 1 > rest.size()) {
    // A length changed from 3 to 900 also seems to run past the end. A whole record found further
    // on shows that this one was not the last, so it counts as damage and the records behind it
    // aren't silently cut off.
    if (lookAhead && WholeRecordAfter(text, at + begin)) {
      parsed.problem = "the record at byte " + std::to_string(at) + " has a damaged length";
      return parsed;
    }
    parsed.kind = Parsed::Kind::kCutShort;
    parsed.problem = "its last record is cut short (" + std::to_string(rest.size()) + " of " +
                     std::to_string(begin + length + 1) + " bytes)";
    return parsed;
  }
  parsed.bytes = rest.substr(begin, length);
  parsed.end = at + begin + length + 1;
  // The index is in range, as the test above returned for a record that doesn't fit. A mismatch in
  // the record that ends the file can come from an append whose bytes were only partly written, so
  // it counts as cut short; with more text behind it, it is damage.
  if (rest[begin + length] != '\n' || RecordDigest(parsed.bytes) != head.substr(space + 1)) {
    parsed.kind = reachesEnd ? Parsed::Kind::kCutShort : Parsed::Kind::kDamaged;
    parsed.problem = reachesEnd ? "its last record does not match its digest"
                                : "the record at byte " + std::to_string(at) + " does not match its digest";
    return parsed;
  }
  parsed.kind = Parsed::Kind::kWhole;
  return parsed;
}

// The stores alive in this process, for copyAll.
struct LiveStores {
  std::mutex mutex;
  std::set<const JournaledFile*> stores;
};

LiveStores& liveStores() {
  static LiveStores live;
  return live;
}

std::string JoinedPaths(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text;
}

}  // namespace

// Registers the object's address. Copying is deleted, so that address stays the store's own until
// the destructor takes it out.
JournaledFile::JournaledFile(std::string snapshotPath, std::string journalPath, FileAccess access,
                             bool inPlaceFallback)
    : snapshotPath_(std::move(snapshotPath)),
      journalPath_(std::move(journalPath)),
      access_(access),
      inPlaceFallback_(inPlaceFallback) {
  std::lock_guard hold(liveStores().mutex);
  liveStores().stores.insert(this);
}

JournaledFile::~JournaledFile() {
  // copyAll holds this mutex for its whole run, so a store can't go away while it is being copied.
  std::lock_guard hold(liveStores().mutex);
  liveStores().stores.erase(this);
}

std::vector<JournaledFile::CopiedFile> JournaledFile::copyAll(std::uint64_t maxFileBytes) {
  std::vector<CopiedFile> files;
  std::lock_guard hold(liveStores().mutex);
  // Locks go from the live set to a store's own two, and nothing here takes the live set's mutex
  // while holding a store's. A new caller that did could deadlock with a copy.
  for (const JournaledFile* store : liveStores().stores) store->copyInto(maxFileBytes, files);
  return files;
}

void JournaledFile::copyInto(std::uint64_t maxFileBytes, std::vector<CopiedFile>& files) const {
  // Taking both locks waits for a running writeSnapshotIf, which keeps snapshot_ during its write,
  // and for a running append.
  std::scoped_lock hold(snapshot_, files_);
  std::vector<std::string> paths = {snapshotPath_, StoredFile::previousPath(snapshotPath_),
                                    StoredFile::checksumPath(snapshotPath_), journalPath_};
  if (keepPrevious_) paths.push_back(previousJournalPath());
  for (const std::string& path : paths) {
    CopiedFile& file = files.emplace_back();
    file.path = path;
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link or a folder in a file's place is listed
    // as not present, like a missing file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const orvex::BoundedRead read = orvex::ReadFileBounded(path, maxFileBytes, file.data);
    if (read == orvex::BoundedRead::kUnreadable) {
      // Gone, or not readable by the engine: as the folder's other files, left out.
      LOG(WARNING) << "JournaledFile: could not read " << path << " for a copy of the store; left out";
      file.data.clear();
      // Still there: the engine may not read it. Gone meanwhile: the store no longer has it.
      file.unreadable = ::lstat(path.c_str(), &info) == 0;
      continue;
    }
    file.present = true;
    // A file over the cap stays present, with its mode and time but without data, so the caller
    // can tell it from one that isn't there.
    file.tooLarge = read == orvex::BoundedRead::kTooLarge;
    if (file.tooLarge) file.data.clear();
    file.mode = static_cast<std::uint32_t>(info.st_mode) & 0777;
    file.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  }
}

std::string JournaledFile::digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Two digits a byte, high half first: 0xAF becomes "af", and the 32 bytes of a SHA-256 become 64
  // digits.
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

// The inverse of ParseRecord. The length in front lets a record hold line ends or zero bytes; the
// "\n" after it is checked when it is read back.
std::string JournaledFile::recordText(std::string_view record) {
  std::string text = std::to_string(record.size()) + " " + RecordDigest(record) + "\n";
  text.append(record);
  text.push_back('\n');
  return text;
}

JournaledFile::Read JournaledFile::read(const StoredFile::Check& snapshotCheck, const RecordCheck& recordCheck,
                                       StoredFile::WhenMissing missing) {
  std::scoped_lock hold(snapshot_, files_);
  // Moved on first, so a compaction begun before this read finds its generation stale.
  ++generation_;
  Read result;
  result.snapshot = StoredFile::read(snapshotPath_, snapshotCheck, missing);
  // Collected before this read can move a journal aside itself, so it names copies from earlier
  // runs only.
  result.earlierRefused = RefusedJournals(journalPath_);
  journalBytes_ = 0;
  std::error_code ec;
  // The outcome stays kMissing. journalSuspect_ isn't reset here or further down: only a freshly
  // written journal (compact, replaceJournalLocked) clears it.
  if (!fs::exists(fs::symlink_status(journalPath_, ec))) return result;
  if (result.snapshot.outcome == StoredFile::Outcome::kUnreadable) {
    // The changes belong over a snapshot that could not be read: the journal
    // is left as it is, and changes are saved as snapshots meanwhile.
    journalSuspect_ = true;
    return result;
  }
  std::string text;
  {
    std::ifstream in(journalPath_, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
      result.journal = JournalOutcome::kUnreadable;
      result.damage = journalPath_ + " could not be read: " + ErrnoText(errno);
      // Renaming needs rights on the folder, not on the file, so this can work for a journal that
      // can't be read.
      result.keptAs = MoveJournalAside(journalPath_);
      LOG(ERROR) << "JournaledFile: " << result.damage;
      journalSuspect_ = true;
      return result;
    }
    text = bytes.str();
  }
  std::size_t at = 0;
  std::string problem;
  bool cutShort = false;
  // True for an empty file as well as for one that holds just "orvex-jo". `at` stays 0, which
  // makes the cut below write the header again.
  if (text.size() < kJournalHeader.size() && kJournalHeader.starts_with(text)) {
    // The journal's first write never finished: it holds nothing.
    cutShort = true;
    problem = "it stops inside its header";
  } else if (!std::string_view(text).starts_with(kJournalHeader)) {
    problem = "it is not a journal this engine reads";
  } else {
    at = kJournalHeader.size();
    while (at < text.size()) {
      const Parsed parsed = ParseRecord(text, at);
      if (parsed.kind == Parsed::Kind::kWhole && recordCheck) {
        // A record can match its digest and still be turned down by the store. cutShort stays
        // false then, so even a last record refused this way sends the journal aside instead of
        // being cut off.
        if (std::string why = recordCheck(parsed.bytes); !why.empty()) {
          problem = "the record at byte " + std::to_string(at) + " " + why;
          break;
        }
      }
      if (parsed.kind != Parsed::Kind::kWhole) {
        cutShort = parsed.kind == Parsed::Kind::kCutShort;
        problem = parsed.problem;
        break;
      }
      // Copies the bytes, as the view ends with the local text.
      result.records.emplace_back(parsed.bytes);
      at = parsed.end;
    }
  }
  // Counts record bytes without the header: after one record of 23 bytes `at` is 39 and this is
  // 23.
  journalBytes_ = at > kJournalHeader.size() ? at - kJournalHeader.size() : 0;
  if (problem.empty()) {
    result.journal = JournalOutcome::kGood;
    return result;
  }
  result.damage = journalPath_ + ": " + problem;
  if (cutShort) {
    // An append that never returned: nothing answered is in it.
    result.journal = JournalOutcome::kCutShort;
    const std::size_t keep = std::max(at, kJournalHeader.size());
    bool cut = false;
    // Without a whole header there is nothing to truncate to, so the file is replaced by a bare
    // header. Otherwise the file is cut at `at`, the end of the last whole record: with `at` 39, a
    // 50-byte file loses its last 11 bytes.
    if (at < kJournalHeader.size()) {
      std::string error;
      cut = OrvexCoreUtilities::writeFileAtomically(journalPath_, kJournalHeader, inPlaceFallback_, access_, &error);
    } else {
      cut = ::truncate(journalPath_.c_str(), static_cast<off_t>(keep)) == 0;
      if (cut) {
        const int fd = ::open(journalPath_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::fdatasync(fd);
          ::close(fd);
        }
      }
    }
    // With the broken tail still there, later records would land behind it, where a read never
    // gets to. The flag makes append answer kNoJournal, so changes go into snapshots.
    if (!cut) journalSuspect_ = true;
    LOG(WARNING) << "JournaledFile: " << result.damage << " (an append a stop interrupted); it is cut off after "
                 << result.records.size() << " whole record(s)";
    return result;
  }
  result.journal = JournalOutcome::kRefused;
  result.keptAs = MoveJournalAside(journalPath_);
  // Once the journal has moved, append finds no file and answers kNoJournal by itself. The flag is
  // needed when the damaged file still has its name.
  if (result.keptAs.empty()) journalSuspect_ = true;
  LOG(ERROR) << "JournaledFile: " << result.damage << "; the " << result.records.size()
             << " record(s) before it are read, the rest is not; "
             << (result.keptAs.empty() ? "it stays where it is" : "it is kept as " + result.keptAs);
  return result;
}

JournaledFile::Append JournaledFile::append(std::string_view record, std::string* error, bool sync) {
  if (error != nullptr) error->clear();
  std::lock_guard hold(files_);
  if (journalSuspect_) return Append::kNoJournal;
  // Opened without O_CREAT on purpose: a file created here would have no header, and a read would
  // refuse it. The missing file is reported as kNoJournal.
  const int fd = ::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Append::kNoJournal;
    if (error != nullptr) *error = "Could not open " + journalPath_ + ": " + ErrnoText(errno);
    return Append::kFailed;
  }
  struct stat info {};
  // The size before the write is what a failed append is cut back to. It stays right because
  // files_ is held throughout.
  if (::fstat(fd, &info) != 0) {
    if (error != nullptr) *error = "Could not read the size of " + journalPath_ + ": " + ErrnoText(errno);
    ::close(fd);
    return Append::kFailed;
  }
  const std::string text = recordText(record);
  std::size_t written = 0;
  int failure = 0;
  // write may take only part of the text, so the loop goes on from what was taken; a call
  // interrupted by a signal is tried again.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // A failed sync is handled like a failed write: the bytes may be in the file, yet the caller is
  // told kFailed, so they have to be cut off again.
  if (failure == 0 && sync && ::fdatasync(fd) != 0) failure = errno;
  if (failure != 0) {
    if (error != nullptr) *error = "Could not append to " + journalPath_ + ": " + ErrnoText(failure);
    // The record must not come back at the next start: its change is answered as failed.
    if (::ftruncate(fd, info.st_size) != 0 || ::fdatasync(fd) != 0) journalSuspect_ = true;
    ::close(fd);
    return Append::kFailed;
  }
  ::close(fd);
  journalBytes_ += text.size();
  return Append::kDone;
}

bool JournaledFile::startJournal(std::string* error) {
  return OrvexCoreUtilities::writeFileAtomically(journalPath_, kJournalHeader, inPlaceFallback_, access_, error);
}

void JournaledFile::keepPreviousJournal() {
  std::scoped_lock hold(snapshot_, files_);
  keepPrevious_ = true;
}

// Unlike read, this leaves the file as it is whatever it finds, and logs nothing here. The locks
// are held just while the bytes are fetched; parsing works on the copy.
std::vector<std::string> JournaledFile::readPreviousJournal(const RecordCheck& recordCheck) const {
  std::string text;
  {
    std::scoped_lock hold(snapshot_, files_);
    if (orvex::ReadFileBounded(previousJournalPath(), std::numeric_limits<std::uint64_t>::max(), text) !=
        orvex::BoundedRead::kOk)
      return {};
  }
  std::vector<std::string> records;
  if (!std::string_view(text).starts_with(kJournalHeader)) return records;
  for (std::size_t at = kJournalHeader.size(); at < text.size();) {
    const Parsed parsed = ParseRecord(text, at);
    if (parsed.kind != Parsed::Kind::kWhole || (recordCheck && !recordCheck(parsed.bytes).empty())) break;
    records.emplace_back(parsed.bytes);
    at = parsed.end;
  }
  return records;
}

bool JournaledFile::syncJournalLocked(std::string* error) const {
  const int fd = ::open(journalPath_.c_str(), O_WRONLY | O_CLOEXEC);
  // No journal means nothing to sync, which counts as success: a store's first snapshot is written
  // before it has one.
  if (fd < 0) return errno == ENOENT;
  const bool synced = ::fdatasync(fd) == 0;
  if (!synced && error != nullptr) *error = "Could not sync " + journalPath_ + ": " + ErrnoText(errno);
  ::close(fd);
  return synced;
}

void JournaledFile::keepJournalAsPreviousLocked() {
  if (!keepPrevious_) return;
  // link fails when the new name exists, so the link is made under a staging name and renamed over
  // "<journal>.prev". That name thus changes from the old file to the new one in one step, and the
  // journal keeps its own name all along.
  const std::string previous = previousJournalPath();
  const std::string staged = previous + ".tmp";
  ::unlink(staged.c_str());
  if (::link(journalPath_.c_str(), staged.c_str()) == 0) {
    // The old "<journal>.prev" goes too when the rename fails: the snapshot has just been written
    // again, so that file no longer leads from the previous generation to it.
    if (::rename(staged.c_str(), previous.c_str()) != 0) {
      LOG(WARNING) << "JournaledFile: could not keep " << journalPath_ << " as " << previous << ": "
                   << ErrnoText(errno);
      ::unlink(staged.c_str());
      ::unlink(previous.c_str());
    }
  } else {
    if (errno != ENOENT)
      LOG(WARNING) << "JournaledFile: could not keep " << journalPath_ << " as " << previous << ": "
                   << ErrnoText(errno);
    // Nothing (or nothing known) lies between the previous generation and the snapshot.
    if (::unlink(previous.c_str()) != 0) return;
  }
  FlushFolderOf(previous);
}

std::uint64_t JournaledFile::snapshotGeneration() const {
  std::lock_guard hold(files_);
  return generation_;
}

JournaledFile::Background JournaledFile::writeSnapshotIf(std::uint64_t generation, std::string_view snapshot,
                                                         std::string* error) {
  // Every change of generation_ is made with snapshot_ held, so the comparison below stays true
  // for the whole write although files_ is let go in between.
  std::lock_guard hold(snapshot_);
  {
    std::lock_guard files(files_);
    if (generation_ != generation) return Background::kStale;
  }
  // What was appended unsynced is on the device before the snapshot it leads to.
  if (!syncJournalLocked(error)) return Background::kFailed;
  // Appends go on meanwhile: they take files_ alone.
  if (!StoredFile::write(snapshotPath_, snapshot, inPlaceFallback_, access_, error)) return Background::kFailed;
  // Taken again because generation_ is read under files_ alone elsewhere. If the generation was 5
  // on entry it is 6 now, and restartJournal has to be given 6.
  std::lock_guard files(files_);
  ++generation_;
  return Background::kWritten;
}

bool JournaledFile::restartJournal(std::uint64_t generation, const std::vector<std::string>& records,
                                   std::string* error) {
  std::scoped_lock hold(snapshot_, files_);
  return replaceJournalLocked(generation, records, true, error);
}

bool JournaledFile::beginJournal(std::uint64_t generation, const std::vector<std::string>& records,
                                 std::string* error) {
  std::scoped_lock hold(snapshot_, files_);
  return replaceJournalLocked(generation, records, false, error);
}

bool JournaledFile::replaceJournalLocked(std::uint64_t generation, const std::vector<std::string>& records,
                                         bool afterSnapshot, std::string* error) {
  // Checked under both locks, so the generation can't move between this test and the journal's
  // replacement.
  if (generation_ != generation) {
    if (error != nullptr) *error = "the snapshot was written again meanwhile";
    return false;
  }
  std::string text(kJournalHeader);
  // The new journal is built whole in memory and written in one go, so it starts out with all the
  // given records.
  for (const std::string& record : records) text += recordText(record);
  // Must come before the write below, which puts other contents under the journal's name. If that
  // write fails, the old journal is still in use, and its size and suspect flag stay as they were.
  if (afterSnapshot) keepJournalAsPreviousLocked();
  if (!OrvexCoreUtilities::writeFileAtomically(journalPath_, text, inPlaceFallback_, access_, error)) return false;
  journalBytes_ = text.size() - kJournalHeader.size();
  journalSuspect_ = false;
  return true;
}

bool JournaledFile::compact(std::string_view snapshot, std::string* error) {
  std::scoped_lock hold(snapshot_, files_);
  // Only a journal that is going to be kept as "<journal>.prev" needs this sync; otherwise the new
  // snapshot takes the place of all it holds.
  if (keepPrevious_ && !syncJournalLocked(error)) return false;
  if (!StoredFile::write(snapshotPath_, snapshot, inPlaceFallback_, access_, error)) return false;
  ++generation_;
  keepJournalAsPreviousLocked();
  // A separate string, as the call still succeeds when just the new journal fails: the caller's
  // error isn't filled for a result of true.
  std::string journalError;
  if (!startJournal(&journalError)) {
    LOG(WARNING) << "JournaledFile: " << journalError << "; the journal before the snapshot is kept";
    return true;
  }
  journalBytes_ = 0;
  journalSuspect_ = false;
  return true;
}

bool JournaledFile::writeWhole(std::string_view snapshot, std::string* error) {
  std::scoped_lock hold(snapshot_, files_);
  // The same order as in compact: sync, snapshot, previous journal, and the journal itself last.
  // Removing it before the snapshot is written would lose its changes if that write failed.
  if (keepPrevious_ && !syncJournalLocked(error)) return false;
  if (!StoredFile::write(snapshotPath_, snapshot, inPlaceFallback_, access_, error)) return false;
  ++generation_;
  keepJournalAsPreviousLocked();
  std::error_code ec;
  // The result isn't looked at: a journal that couldn't be removed holds changes the snapshot has
  // as well, and replaying them gives the same state.
  if (fs::exists(fs::symlink_status(journalPath_, ec))) removeJournalLocked();
  return true;
}

bool JournaledFile::clear(std::string* error) {
  std::scoped_lock hold(snapshot_, files_);
  if (!StoredFile::clear(snapshotPath_, access_, error)) return false;
  ++generation_;
  // The previous journal belongs to the state being cleared, so it goes too; otherwise
  // readPreviousJournal would still return its records.
  if (keepPrevious_) ::unlink(previousJournalPath().c_str());
  removeJournalLocked();
  return true;
}

bool JournaledFile::removeJournal() {
  std::lock_guard hold(files_);
  return removeJournalLocked();
}

// A journal that is already gone counts as removed. Afterwards append answers kNoJournal until
// compact, restartJournal or beginJournal writes a new one.
bool JournaledFile::removeJournalLocked() {
  if (::unlink(journalPath_.c_str()) != 0 && errno != ENOENT) {
    LOG(WARNING) << "JournaledFile: could not remove " << journalPath_ << ": " << ErrnoText(errno);
    return false;
  }
  FlushFolderOf(journalPath_);
  journalBytes_ = 0;
  return true;
}

bool JournaledFile::Read::journalAlarm() const {
  // A journal that was merely cut short raises no alarm by itself. A copy refused earlier does,
  // even when today's journal is good or missing.
  return journal == JournalOutcome::kRefused || journal == JournalOutcome::kUnreadable || !earlierRefused.empty();
}

std::string JournaledFile::Read::journalTitle(const std::string& what) const {
  // Damage found by this read comes before older copies; journalDetail tells of both.
  if (journal == JournalOutcome::kRefused || journal == JournalOutcome::kUnreadable)
    return what + "'s journal of changes is damaged and was not read whole";
  // Only a copy refused at an earlier start is left: the journal read now is whole.
  return what +
         "'s journal of changes was refused at an earlier start and its damaged copy is still kept in its folder";
}

std::string JournaledFile::Read::journalDetail() const {
  std::string text;
  if (journal == JournalOutcome::kRefused || journal == JournalOutcome::kUnreadable) {
    text = damage + "; the engine started with the snapshot and the " + std::to_string(records.size()) +
           " change(s) before the damage, without the rest; " +
           (keptAs.empty() ? "the journal stays where it is" : "the journal is kept as " + keptAs) +
           ". Put back what it held, then remove the kept file from the data folder: until then this is raised at "
           "every start";
  }
  // Leaves out the copy this read made, so one file isn't told of twice. With both kinds present
  // the two passages are joined by ". "; with neither, the text is empty.
  std::vector<std::string> earlier;
  for (const std::string& copy : earlierRefused)
    if (copy != keptAs) earlier.push_back(copy);
  if (!earlier.empty()) {
    if (!text.empty()) text += ". ";
    text += "A journal of changes was found damaged at an earlier start and is kept as " + JoinedPaths(earlier) +
            ". Put back what it held, then remove the kept file from the data folder: until then this is raised at "
            "every start";
  }
  return text;
}
