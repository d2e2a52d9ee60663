#include "system/StoredFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "logging/Log.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSidecarHeader = "orvex-stored-file 1";
constexpr std::string_view kSelfPrefix = "self ";
// The sidecar's own digest is cut to this many hex digits: it only tells a
// damaged sidecar from a whole one.
constexpr std::size_t kSelfDigestLength = 16;
constexpr char kPreviousSuffix[] = ".prev";
constexpr char kChecksumSuffix[] = ".sum";
constexpr char kDamagedMark[] = ".damaged-";
constexpr char kRefusedMark[] = ".refused-";

std::string Sha256Hex(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

std::string DigestOf(std::string_view content) { return Sha256Hex(content) + " " + std::to_string(content.size()); }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The modification time of the file in nanoseconds; 0 when it cannot be read.
std::int64_t ModifiedNs(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Gives the file the modification time the sidecar lists for it.
void SetModifiedNs(const std::string& path, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    LOG(WARNING) << "StoredFile: could not set the modification time of " << path << ": " << std::strerror(errno);
}

bool Blank(std::string_view content) {
  for (const char c : content)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
  return true;
}

// The digest lines a sidecar lists; nothing when there is no sidecar or it is
// damaged (then the generations are judged by the caller's check alone).
// Each line: the digest, the size and the modification time the engine gave
// the file when it wrote it.
struct Sidecar {
  struct Entry {
    std::string digest;
    std::int64_t modifiedNs = 0;
  };
  bool usable = false;
  std::vector<Entry> entries;
  std::string problem;  // why a sidecar that is there cannot be used

  const Entry* find(std::string_view content) const {
    const std::string digest = DigestOf(content);
    for (const Entry& entry : entries)
      if (entry.digest == digest) return &entry;
    return nullptr;
  }
  bool lists(std::string_view content) const { return find(content) != nullptr; }
  // True when one of the listed generations had this modification time: a file
  // that differs from its digest without a write since is damaged, not edited.
  bool listsTime(std::int64_t ns) const {
    for (const Entry& entry : entries)
      if (entry.modifiedNs == ns) return true;
    return false;
  }
};

Sidecar ReadSidecar(const std::string& path) {
  Sidecar sidecar;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return sidecar;
  const std::string text = OrvexCoreUtilities::readWholeFile(path);
  const std::size_t self = text.rfind(kSelfPrefix);
  if (self == std::string::npos || (self != 0 && text[self - 1] != '\n')) {
    sidecar.problem = path + " is damaged (no digest of its own)";
    return sidecar;
  }
  const std::string_view listed = std::string_view(text).substr(0, self);
  std::string own = text.substr(self + kSelfPrefix.size());
  while (!own.empty() && (own.back() == '\n' || own.back() == '\r')) own.pop_back();
  if (own != Sha256Hex(listed).substr(0, kSelfDigestLength)) {
    sidecar.problem = path + " is damaged (its own digest does not match)";
    return sidecar;
  }
  std::istringstream lines{std::string(listed)};
  std::string line;
  if (!std::getline(lines, line) || line != kSidecarHeader) {
    sidecar.problem = path + " is not a sidecar this engine reads";
    return sidecar;
  }
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::size_t last = line.rfind(' ');
    Sidecar::Entry entry;
    entry.digest = line.substr(0, last);
    try {
      entry.modifiedNs = std::stoll(line.substr(last + 1));
    } catch (const std::exception&) {
      sidecar.problem = path + " is not a sidecar this engine reads";
      return sidecar;
    }
    sidecar.entries.push_back(std::move(entry));
  }
  sidecar.usable = true;
  return sidecar;
}


// Renames the file aside under a name not yet taken; the new path, or empty
// (logged) when the rename failed. A rename keeps every byte; the copy is made owner-only.
std::string MoveAside(const std::string& path, const char* mark) {
  const std::string base = path + mark + StoredFile::keptAsideStamp();
  std::string target = base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    LOG(ERROR) << "StoredFile: could not move the damaged " << path << " aside as " << target << ": "
               << std::strerror(errno);
    return {};
  }
  // A copy to look at, not to serve: it may hold what its store keeps from others.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return target;
}

// Keeps the damaged file aside under a second name, so that the name itself
// holds the damaged file until the good generation is written over it: a stop
// in between finds the same damage again, never the file missing (which would
// be read as a store that never held anything). Where a second name cannot be
// made (another file system, a bind mount) it is renamed aside as MoveAside does.
std::string KeepAsideLinked(const std::string& path, const char* mark) {
  const std::string base = path + mark + StoredFile::keptAsideStamp();
  std::string target = base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) target = base + "-" + std::to_string(n);
  if (::link(path.c_str(), target.c_str()) != 0) return MoveAside(path, mark);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return target;
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  content = text.str();
  return true;
}

// Why this generation cannot be used; empty when it can.
std::string Judge(const std::string& path, std::string_view content, const Sidecar& sidecar,
                  const StoredFile::Check& check) {
  if (sidecar.usable && !sidecar.lists(content))
    return path + " does not match its digest in " + StoredFile::checksumPath(path) + " (" +
           std::to_string(content.size()) + " bytes)";
  if (check) {
    if (std::string problem = check(content); !problem.empty()) return path + " " + problem;
  }
  return {};
}

StoredFile::FileAccess AccessOf(const std::string& path) {
  std::error_code ec;
  const fs::perms perms = fs::status(path, ec).permissions();
  if (ec) return StoredFile::FileAccess::OwnerOnly;
  const bool shared = (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none;
  return shared ? StoredFile::FileAccess::Default : StoredFile::FileAccess::OwnerOnly;
}

// Refused files this process moved aside: a later read in the same run has
// already reported them.
struct RefusedThisRun {
  std::mutex mutex;
  std::set<std::string> paths;
};

RefusedThisRun& refusedThisRun() {
  static RefusedThisRun run;
  return run;
}

std::vector<std::string> RefusedCopies(const std::string& path) {
  std::vector<std::string> found;
  const fs::path file(path);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string prefix = file.filename().string() + kRefusedMark;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) found.push_back(it->path().string());
  }
  std::lock_guard hold(refusedThisRun().mutex);
  std::erase_if(found, [](const std::string& copy) { return refusedThisRun().paths.contains(copy); });
  std::sort(found.begin(), found.end());
  return found;
}

std::string Joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text;
}

}  // namespace

std::string StoredFile::keptAsideStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string StoredFile::previousPath(const std::string& path) { return path + kPreviousSuffix; }
std::string StoredFile::checksumPath(const std::string& path) { return path + kChecksumSuffix; }

std::string StoredFile::checksumText(const std::vector<Generation>& generations) {
  std::string text = std::string(kSidecarHeader) + "\n";
  for (const Generation& generation : generations)
    text += DigestOf(generation.content) + " " + std::to_string(generation.modifiedNs) + "\n";
  return text + std::string(kSelfPrefix) + Sha256Hex(text).substr(0, kSelfDigestLength) + "\n";
}

bool StoredFile::recordWritten(const std::string& path, std::string_view content) {
  // The file gets a time of the engine's own, to the nanosecond: a later
  // write by anyone, stamped by the file system's coarser clock, never has it.
  SetModifiedNs(path, NowNs());
  const std::int64_t modified = ModifiedNs(path);
  if (modified == 0) return false;
  return OrvexCoreUtilities::writeFileAtomically(checksumPath(path), checksumText({{content, modified}}), false,
                                                 FileAccess::OwnerOnly);
}

bool StoredFile::changedSinceRecorded(const std::string& path, std::string_view content, std::int64_t modifiedNs) {
  const Sidecar sidecar = ReadSidecar(checksumPath(path));
  return sidecar.usable && sidecar.listsTime(modifiedNs) && !sidecar.lists(content);
}

namespace {

// A file that is not there, though its sidecar lists what the engine wrote:
// its good previous generation is put back in its place (result kRestored);
// without one, nothing is known to restore and it stays kMissing.
void RestoreMissing(const std::string& path, const StoredFile::Check& check, StoredFile::Read& result) {
  const std::string sidecarPath = StoredFile::checksumPath(path);
  const Sidecar sidecar = ReadSidecar(sidecarPath);
  if (!sidecar.usable || sidecar.entries.empty()) return;
  const std::string previous = StoredFile::previousPath(path);
  std::string content;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(previous, ec)) || !ReadFile(previous, content) ||
      !Judge(previous, content, sidecar, check).empty())
    return;
  result.outcome = StoredFile::Outcome::kRestored;
  result.wasMissing = true;
  result.damage = path + " is missing, though " + sidecarPath + " lists what the engine wrote there";
  result.previous = previous;
  result.content = std::move(content);
  LOG(ERROR) << "StoredFile: " << result.damage;
  std::string error;
  if (OrvexCoreUtilities::writeFileAtomically(path, result.content, false, AccessOf(previous), &error)) {
    if (const Sidecar::Entry* entry = sidecar.find(result.content)) SetModifiedNs(path, entry->modifiedNs);
    LOG(WARNING) << "StoredFile: " << path << " is put back from " << previous;
  } else {
    LOG(ERROR) << "StoredFile: could not put " << previous << " back as " << path << ": " << error
               << "; it is used from memory and written at the next save";
  }
}

}  // namespace

StoredFile::Read StoredFile::read(const std::string& path, const Check& check, WhenMissing missing) {
  Read result;
  result.path = path;
  result.earlierRefused = RefusedCopies(path);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (missing == WhenMissing::kRestoreListed) RestoreMissing(path, check, result);
    return result;
  }
  if (!ReadFile(path, result.content)) {
    result.outcome = Outcome::kUnreadable;
    result.damage = path + " could not be read: " + std::strerror(errno);
    result.content.clear();
    LOG(ERROR) << "StoredFile: " << result.damage << "; it is left as it is and nothing is written over it";
    return result;
  }
  const Sidecar sidecar = ReadSidecar(checksumPath(path));
  if (!sidecar.problem.empty())
    LOG(WARNING) << "StoredFile: " << sidecar.problem << "; " << path << " is judged by its content alone";
  result.damage = Judge(path, result.content, sidecar, check);
  if (!result.damage.empty() && sidecar.usable && !sidecar.lists(result.content) &&
      !sidecar.listsTime(ModifiedNs(path)) && !Blank(result.content) &&
      (!check || check(result.content).empty())) {
    // Written since the engine wrote it, and whole: an edit by hand. Its
    // digest is recorded, so the next write keeps it as the previous generation.
    LOG(WARNING) << "StoredFile: " << path << " was changed since the engine wrote it; it is taken as edited";
    std::vector<Generation> listed{{result.content, ModifiedNs(path)}};
    std::string held;
    const std::string previous = previousPath(path);
    if (ReadFile(previous, held))
      if (const Sidecar::Entry* entry = sidecar.find(held)) listed.push_back({held, entry->modifiedNs});
    std::string error;
    if (OrvexCoreUtilities::writeFileAtomically(checksumPath(path), checksumText(listed), false, AccessOf(path),
                                                &error))
      result.sidecarRewritten = true;
    else
      LOG(WARNING) << "StoredFile: " << error;
    result.damage.clear();
  }
  if (result.damage.empty()) {
    result.outcome = Outcome::kGood;
    return result;
  }
  LOG(ERROR) << "StoredFile: " << result.damage;

  const std::string previous = previousPath(path);
  std::string previousContent;
  if (!fs::exists(fs::symlink_status(previous, ec))) {
    result.previous = "there is no earlier generation (" + previous + ")";
  } else if (!ReadFile(previous, previousContent)) {
    result.previous = previous + " could not be read: " + std::strerror(errno);
  } else if (std::string problem = Judge(previous, previousContent, sidecar, check); !problem.empty()) {
    result.previous = problem;
  }

  if (!result.previous.empty()) {
    result.outcome = Outcome::kRefused;
    result.keptAs = MoveAside(path, kRefusedMark);
    if (!result.keptAs.empty()) {
      std::lock_guard hold(refusedThisRun().mutex);
      refusedThisRun().paths.insert(result.keptAs);
    }
    LOG(ERROR) << "StoredFile: " << path << " is not read: " << result.previous << "; "
               << (result.keptAs.empty() ? "it stays where it is" : "it is kept as " + result.keptAs);
    return result;
  }

  result.outcome = Outcome::kRestored;
  result.previous = previous;
  result.content = std::move(previousContent);
  result.keptAs = KeepAsideLinked(path, kDamagedMark);
  if (result.keptAs.empty()) {
    // The damaged file stays where it is; the good generation is used from memory.
    return result;
  }
  std::string error;
  const Sidecar::Entry* entry = sidecar.usable ? sidecar.find(result.content) : nullptr;
  const std::int64_t modified = entry != nullptr ? entry->modifiedNs : NowNs();
  if (entry == nullptr &&
      !OrvexCoreUtilities::writeFileAtomically(checksumPath(path),
                                               checksumText({{result.content, modified}, {result.content, modified}}),
                                               false, AccessOf(previous), &error))
    LOG(ERROR) << "StoredFile: " << error;
  if (OrvexCoreUtilities::writeFileAtomically(path, result.content, false, AccessOf(previous), &error))
    SetModifiedNs(path, modified);
  else
    LOG(ERROR) << "StoredFile: could not put " << previous << " back as " << path << ": " << error
               << "; it is used from memory and written at the next save";
  LOG(WARNING) << "StoredFile: " << path << " is kept as " << result.keptAs << " and replaced by " << previous;
  return result;
}

bool StoredFile::write(const std::string& path, std::string_view content, bool inPlaceFallback, FileAccess access,
                       std::string* error) {
  if (error != nullptr) error->clear();
  const std::string previous = previousPath(path);
  const Sidecar sidecar = ReadSidecar(checksumPath(path));
  std::error_code ec;
  std::string current;
  const bool hasCurrent = fs::is_regular_file(fs::symlink_status(path, ec)) && ReadFile(path, current);
  // What the sidecar will list beside the new content: the generation that
  // "<name>.prev" holds once this write is done.
  std::optional<Generation> kept;
  std::string keptContent;
  if (hasCurrent && (!sidecar.usable || sidecar.lists(current))) {
    bool linked = false;
    if (!inPlaceFallback) {
      // A second name for the current file costs no copy; a target written in
      // place (the fallback) must not share its bytes with the previous one.
      const std::string link = previous + ".tmp";
      fs::remove(link, ec);
      linked = ::link(path.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), previous.c_str()) == 0;
      if (!linked) fs::remove(link, ec);
    }
    if (linked || OrvexCoreUtilities::writeFileAtomically(previous, current, false, access, error)) {
      const Sidecar::Entry* entry = sidecar.usable ? sidecar.find(current) : nullptr;
      const std::int64_t modified = entry != nullptr ? entry->modifiedNs : ModifiedNs(path);
      keptContent = std::move(current);
      if (!linked) SetModifiedNs(previous, modified);
      kept = Generation{keptContent, modified};
    } else {
      LOG(WARNING) << "StoredFile: could not keep " << path << " as " << previous << "; it is replaced all the same";
    }
  } else if (hasCurrent) {
    LOG(WARNING) << "StoredFile: " << path << " does not match its digest, so it is not kept as " << previous
                 << " (which keeps the last good generation)";
  }
  if (!kept && sidecar.usable && fs::is_regular_file(fs::symlink_status(previous, ec)) &&
      ReadFile(previous, keptContent)) {
    if (const Sidecar::Entry* entry = sidecar.find(keptContent)) kept = Generation{keptContent, entry->modifiedNs};
  }
  // The new file gets this modification time, listed beside its digest.
  const std::int64_t modified = NowNs();
  std::vector<Generation> listed{{content, modified}};
  if (kept) listed.push_back(*kept);
  if (!OrvexCoreUtilities::writeFileAtomically(checksumPath(path), checksumText(listed), inPlaceFallback, access,
                                               error))
    return false;
  if (!OrvexCoreUtilities::writeFileAtomically(path, content, inPlaceFallback, access, error)) return false;
  SetModifiedNs(path, modified);
  return true;
}

bool StoredFile::writeSeldom(const std::string& path, std::string_view content, FileAccess access,
                             std::string* error) {
  std::error_code ec;
  const bool first = !fs::exists(fs::symlink_status(path, ec));
  if (!write(path, content, false, access, error)) return false;
  return !first || write(path, content, false, access, error);
}

bool StoredFile::clear(const std::string& path, FileAccess access, std::string* error) {
  if (!write(path, {}, false, access, error)) return false;
  std::error_code ec;
  fs::remove(previousPath(path), ec);
  return OrvexCoreUtilities::writeFileAtomically(checksumPath(path), checksumText({{{}, ModifiedNs(path)}}), false,
                                                 access, error);
}

void StoredFile::remove(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(previousPath(path), ec);
  fs::remove(checksumPath(path), ec);
}

bool StoredFile::Read::needsCondition() const {
  return outcome == Outcome::kRestored || outcome == Outcome::kRefused || !earlierRefused.empty();
}

bool StoredFile::Read::alarm() const { return outcome == Outcome::kRefused || !earlierRefused.empty(); }

std::string StoredFile::Read::title(const std::string& what) const {
  // A copy refused at an earlier start says nothing of the file read now:
  // the title tells what this read found, and names the kept copy only then.
  const std::string earlier = " was refused at an earlier start and its damaged copy is still kept in its folder";
  if (outcome == Outcome::kRefused) return what + " is damaged and was not read";
  if (outcome == Outcome::kRestored)
    return what + " was damaged and is restored from its last good generation" +
           (earlierRefused.empty() ? std::string() : "; a copy of it" + earlier);
  return what + earlier;
}

std::string StoredFile::Read::detail(const std::string& since) const {
  std::string text;
  const std::string sidecar = checksumPath(path);
  if (outcome == Outcome::kRestored && wasMissing) {
    text = damage + "; the engine started with the last good generation " + previous +
           (since.empty() ? std::string(" (changes saved after that one are not in it)") : " and " + since) +
           ", and put it back in its place. To start without what it held, remove " + previous + " and " + sidecar +
           " as well";
  } else if (outcome == Outcome::kRestored) {
    text = damage + "; " + (keptAs.empty() ? "it could not be moved aside" : "it is kept as " + keptAs) +
           ", and the engine started with the last good generation " + previous +
           (since.empty() ? std::string(" (changes saved after that one are not in it)") : " and " + since) +
           ". A file edited by hand is taken as it is once " + sidecar +
           " is removed";
  } else if (outcome == Outcome::kRefused) {
    text = damage + ", and " + previous + "; " +
           (keptAs.empty() ? "it stays where it is" : "it is kept as " + keptAs) +
           ", and the engine started without it. Put back what it held, then remove the kept file from the data "
           "folder: until then this is raised at every start";
  }
  std::vector<std::string> earlier;
  for (const std::string& copy : earlierRefused)
    if (copy != keptAs) earlier.push_back(copy);
  if (!earlier.empty()) {
    if (!text.empty()) text += ". ";
    text += path + " was found damaged at an earlier start, with no good generation, and is kept as " +
            Joined(earlier) +
            ". Put back what it held, then remove the kept file from the data folder: until then this is raised at "
            "every start";
  }
  return text;
}
