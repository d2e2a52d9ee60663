#include "config/IniConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>

#include "config/RefusedBindAddress.h"
#include "events/SystemEventManager.h"
#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"

namespace orvex::config {

std::string keyName(KeyId id) {
  std::string out;
  out.reserve(id.section.size() + id.key.size() + 3);
  out += '[';
  out += id.section;
  out += "] ";
  out += id.key;
  return out;
}

namespace {

constexpr const char* kHoldsNul =
    "it holds NUL bytes, so it is no settings text: filled with zeros by a crash, or saved as UTF-16";

std::string changedSinceSaved(std::size_t size) {
  return "its " + std::to_string(size) +
         " bytes are not those Orvex Core saved in it, though it was not written since: cut short or changed by a "
         "fault of the disk";
}

// What a save writes in place of a blank text.
constexpr char kAllDefaultsComment[] = "; Every setting of this file is at its default.\n";

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::expected<FileText, ReadError> readOneFile(const std::filesystem::path& path) {
  // Opened without blocking, so that a FIFO or a device at the path can never
  // hold the start up; only a regular file of sensible size is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Also a dangling link: the save creates the file it points at.
    if (errno == ENOENT) return std::unexpected(ReadError::Missing);
    LOG(ERROR) << path.string() << " cannot be opened: " << std::strerror(errno);
    return std::unexpected(ReadError::Unreadable);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    LOG(ERROR) << path.string() << " cannot be read: " << std::strerror(errno);
    return std::unexpected(ReadError::Unreadable);
  }
  if (!S_ISREG(info.st_mode)) {
    LOG(ERROR) << path.string() << " is not a regular file, so it cannot be read as settings";
    return std::unexpected(ReadError::Unreadable);
  }
  if (info.st_size > static_cast<off_t>(kMaxSettingsFileBytes)) {
    LOG(ERROR) << path.string() << " is " << info.st_size << " bytes, more than the "
               << kMaxSettingsFileBytes << " bytes a settings file may have, so it is not read";
    return std::unexpected(ReadError::Unreadable);
  }
  // Back to blocking reads; a regular file never blocks for long.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      LOG(ERROR) << path.string() << " cannot be read: " << std::strerror(errno);
      return std::unexpected(ReadError::Unreadable);
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may grow while it is read.
    if (text.size() > kMaxSettingsFileBytes) {
      LOG(ERROR) << path.string() << " grew beyond the " << kMaxSettingsFileBytes
                 << " bytes a settings file may have while it was read, so it is not read";
      return std::unexpected(ReadError::Unreadable);
    }
  }
  FileText out;
  out.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  out.document = ini::IniDocument::Parse(text);
  out.text = std::move(text);
  return out;
}

}  // namespace

std::expected<FileText, ReadError> readIniFile(const std::filesystem::path& path) {
  auto file = readOneFile(path);
  if (!file) return file;
  // A NUL byte is in no settings text: a file filled with zeros where a crash
  // lost its blocks, or one saved as UTF-16. Read as text it would hold no
  // settings, and the engine would run on defaults (access control among
  // them) while its next save wrote over the generation kept beside it.
  const bool holdsNul = file->text.find('\0') != std::string::npos;
  // The engine's last save recorded the bytes it wrote and the modification
  // time they got: the same time with other bytes is no edit (an edit writes
  // the file, and so gives it a time of its own) but a file cut short or
  // changed by a fault of the disk, which read as it is would lose settings.
  const bool changedUnwritten =
      !holdsNul && StoredFile::changedSinceRecorded(linkTarget(path).string(), file->text, file->modifiedNs);
  const bool damaged = holdsNul || changedUnwritten;
  if (!damaged && !blank(file->text)) return file;
  // The engine's own saves never leave a settings file empty, and each keeps
  // the text it replaces as "<file>.prev" beside the file the path names. An
  // empty file beside one was emptied (by a tool, or cut short): the kept
  // generation is read in its place, so the engine never runs on defaults
  // (access control among them) for want of a file, and the next save writes
  // it back. Empty with nothing kept beside it, the file is read as it is.
  std::filesystem::path previous = linkTarget(path);
  previous += ".prev";
  if (!fileIsAbsent(previous)) {
    auto kept = readOneFile(previous);
    if (kept && !blank(kept->text) && kept->text.find('\0') == std::string::npos) {
      if (damaged) {
        kept->found = FileText::Found::DamagedPreviousInUse;
        kept->damage = holdsNul ? kHoldsNul : changedSinceSaved(file->text.size());
        kept->damaged = std::move(file->text);
      } else {
        kept->found = FileText::Found::EmptiedPreviousInUse;
      }
      return kept;
    }
  } else if (!damaged) {
    return file;
  }
  if (damaged) {
    const std::string instead =
        fileIsAbsent(previous) ? "there is no " + previous.string() + " beside it to read instead"
                               : previous.string() + ", its text before the last save, holds none either";
    if (holdsNul)
      LOG(ERROR) << path.string()
                 << " is not UTF-8 text (it holds NUL bytes: filled with zeros by a crash, or saved as UTF-16), so "
                    "none of its settings can be read, and "
                 << instead;
    else
      LOG(ERROR) << path.string() << " is damaged (" << changedSinceSaved(file->text.size())
                 << "), so its settings are not read as it holds them, and " << instead;
    return std::unexpected(ReadError::Unreadable);
  }
  file->found = FileText::Found::EmptiedNoGoodPrevious;
  return file;
}

std::filesystem::path linkTarget(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // As many hops as the kernel follows itself.
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)) || ec) return at;
    const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

std::string unkeptRefusal(std::string_view name, std::string_view text, bool shown) {
  if (text.size() > kMaxSettingsValueBytes)
    return std::string(name) + " is " + std::to_string(text.size()) + " bytes long, longer than the " +
           std::to_string(kMaxSettingsValueBytes) + " bytes a setting keeps in its settings file";
  if (ini::IniDocument::Keeps(text)) return {};
  const std::string reason(describe(ConfigValueError::NotKeptInFile));
  return shown ? std::string(name) + " '" + std::string(text) + "' " + reason : std::string(name) + " " + reason;
}

std::string clipped(std::string_view text) {
  if (text.size() <= kMaxLoggedValueBytes) return std::string(text);
  std::string out(text.substr(0, kMaxLoggedValueBytes));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

std::string formatValue(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  std::string text = out.str();
  if (const auto back = parseReal(text); !back || *back != value) {
    char shortest[32];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
    text.assign(shortest, written.ptr);
  }
  return text;
}

std::string shown(const KeyValue& kv, std::string_view text) {
  if (kv.secret) return Secret::kShown;
  std::string out = "'";
  out += clipped(text);
  out += '\'';
  return out;
}

std::string rawValue(const ini::IniDocument& document, const KeyValue& kv) {
  const auto v = document.value(kv.key.section, kv.key.key);
  if (v && !v->empty()) return *v;
  // An empty value is no value: the old name's text, where there is one, is the key's.
  if (kv.fallback)
    if (auto old = document.value(kv.fallback->section, kv.fallback->key); old && (!v || !old->empty()))
      return *old;
  return v.value_or(std::string());
}

void logValues(std::string_view name, const std::vector<KeyValue>& list) {
  for (const KeyValue& kv : list)
    LOG(INFO) << name << ": " << keyName(kv.key) << " = " << shown(kv, kv.value);
}

void logInvalid(std::string_view name, const ini::IniDocument& document, const ParseReport& report,
                const std::vector<KeyValue>& list) {
  for (const KeyValue& kv : list) {
    auto it = report.problems.find(kv.key);
    if (it == report.problems.end()) continue;
    std::ostringstream line;
    line << name << ": " << keyName(kv.key) << " value " << shown(kv, rawValue(document, kv)) << " "
         << describe(it->second);
    if (NarrowedWhenRefused(kv.key))
      line << ", so listening on this machine only, '" << kRefusedBindAddressInUse << "', not the default "
           << shown(kv, kv.value);
    else
      line << ", so using the default " << shown(kv, kv.value);
    // A refused port is an error: a server listens, or a stream goes, where the file did not say.
    if (kv.key.key.ends_with("_port")) {
      LOG(ERROR) << line.str();
    } else {
      LOG(WARNING) << line.str();
    }
  }
}

namespace {

void reportEmptied(const std::string& path, const FileText& file) {
  auto& events = SystemEventManager::Instance();
  const std::string fileName = std::filesystem::path(path).filename().string();
  const std::string emptied = "settings/emptied/" + fileName;
  const std::string damaged = "settings/damaged/" + fileName;
  const std::string previous = linkTarget(path).string() + ".prev";
  std::string condition = emptied;
  std::string title = "The settings file " + fileName + " was found empty";
  std::string detail;
  switch (file.found) {
    case FileText::Found::AsItIs:
      events.Clear(emptied);
      events.Clear(damaged);
      return;
    case FileText::Found::DamagedPreviousInUse:
      condition = damaged;
      title = "The settings file " + fileName + " was found damaged";
      detail = path + " was found damaged (" + (file.damage.empty() ? std::string(kHoldsNul) : file.damage) +
               "), so Orvex Core runs on " + previous +
               ", its last good generation (its text before the last save), and writes it back to " + path +
               ", keeping the damaged file as " + linkTarget(path).string() + ".damaged";
      break;
    case FileText::Found::EmptiedPreviousInUse:
      detail = path + " was found empty, so Orvex Core runs on " + previous +
               ", its last good generation (its text before the last save), and writes it back to " + path +
               ". To run on the defaults of these settings instead, delete " + path + " and restart Orvex Core";
      break;
    case FileText::Found::EmptiedNoGoodPrevious:
      detail = path + " was found empty and " + previous +
               ", its text before the last save, holds no settings that can be read, so there is no good "
               "generation to read: Orvex Core runs on the defaults of these settings (access control "
               "among them). Put the settings back in " + path + ", then restart Orvex Core";
      break;
  }
  events.Clear(condition == emptied ? damaged : emptied);
  // Raising it logs it (and --check-config lists that line).
  events.Raise(condition, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kConfiguration, title,
               detail);
}

}  // namespace

namespace {

// The line as a log line shows it: cut after the first name of a secret key
// it holds (in any letter case), the rest hidden.
std::string shownLine(std::string_view text, const std::vector<KeyValue>& list) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t cut = std::string::npos;
  for (const KeyValue& kv : list) {
    if (!kv.secret) continue;
    for (const std::optional<KeyId>& id : {std::optional<KeyId>(kv.key), kv.fallback}) {
      if (!id) continue;
      const std::size_t at = lowered.find(id->key);
      if (at != std::string::npos) cut = std::min(cut, at + id->key.size());
    }
  }
  if (cut == std::string::npos) return clipped(text);
  return clipped(text.substr(0, cut)) + " " + Secret::kShown;
}

}  // namespace

void logTextProblems(std::string_view name, const std::string& path, const FileText& file,
                     const std::vector<KeyValue>& list) {
  reportEmptied(path, file);
  constexpr std::size_t kShownLines = 3;
  std::size_t found = 0;
  // Each line is named by its number in the file.
  auto check = [&](const std::string& line, std::size_t number) {
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (number == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const std::string trimmed = ini::LStrip(text);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') return;
    if (++found <= kShownLines)
      LOG(WARNING) << name << ": line " << number << " of " << path << " ('" << shownLine(text, list)
                   << "') is not a setting, a comment or a section header, so it is ignored";
  };
  for (const ini::IniSection& section : file.document.sections)
    for (const ini::IniEntry& entry : section.entries)
      if (!entry.isKeyValue && entry.lines.size() == entry.lineNumbers.size())
        for (std::size_t i = 0; i < entry.lines.size(); ++i) check(entry.lines[i], entry.lineNumbers[i]);
  if (found > kShownLines)
    LOG(WARNING) << name << ": " << path << " has " << found - kShownLines
                 << " more lines that are not a setting, a comment or a section header";

  // One line per value, up to a few; a file of many such values is counted.
  constexpr std::size_t kShownValues = 8;
  const std::vector<ini::IniKeyName>& notUtf8 = file.document.notUtf8;
  for (std::size_t i = 0; i < notUtf8.size() && i < kShownValues; ++i)
    LOG(WARNING) << name << ": " << ValidUtf8Text(keyName(KeyId{notUtf8[i].section, notUtf8[i].key})) << " in " << path
                 << " is not UTF-8 text, so it is read with its bad bytes replaced (U+FFFD). The file "
                    "keeps its bytes until the value is saved; save the file as UTF-8.";
  if (notUtf8.size() > kShownValues)
    LOG(WARNING) << name << ": " << path << " has " << notUtf8.size() - kShownValues
                 << " more values that are not UTF-8 text, read with their bad bytes replaced";
}

void logMergeReadFailed(std::string_view name, const std::string& path) {
  LOG(ERROR) << name << ": could not read " << path
             << " to merge changes into, so nothing was saved";
}

void logReadFailedUsingDefaults(std::string_view name, const std::string& path) {
  LOG(ERROR) << name << ": could not read " << path
             << ", so continuing with defaults. Settings will not be saved until the file can be "
                "read and Orvex Core is restarted.";
}

void logNotCreatedWhileUnreadable(std::string_view name, const std::string& path, const std::string& engineFile) {
  LOG(ERROR) << name << ": " << path << " is not created while " << engineFile
             << " cannot be read, as it may hold the settings to move into it, so continuing with defaults. "
                "Settings will not be saved until it can be read and Orvex Core is restarted.";
}

std::string unreadableCondition(const std::string& path) {
  return "settings/unreadable/" + std::filesystem::path(path).filename().string();
}

void reportUnreadable(const std::string& path, bool unreadable) {
  auto& events = SystemEventManager::Instance();
  const std::string condition = unreadableCondition(path);
  if (!unreadable) {
    events.Clear(condition);
    return;
  }
  const std::string previous = path + ".prev";
  std::error_code ec;
  const bool hasPrevious = std::filesystem::is_regular_file(previous, ec);
  std::string detail = path + " could not be read (the log says why), so Orvex Core runs on the defaults of its " +
                       "settings and saves none of them. Make it a readable settings file again";
  if (hasPrevious) detail += ", or copy " + previous + ", its text before the last save, over it";
  detail += ", then restart Orvex Core";
  events.Raise(condition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kConfiguration,
               "The settings file " + std::filesystem::path(path).filename().string() + " cannot be read", detail);
}

namespace {

std::mutex g_saved_mutex;
std::function<void()> g_saved_handler;

}  // namespace

void setSavedHandler(std::function<void()> handler) {
  std::lock_guard hold(g_saved_mutex);
  g_saved_handler = std::move(handler);
}

void settingsSaved() {
  std::function<void()> handler;
  {
    std::lock_guard hold(g_saved_mutex);
    handler = g_saved_handler;
  }
  if (handler) handler();
}

void logCreating(std::string_view name, const std::string& path) {
  LOG(WARNING) << name << ": " << path
               << " does not exist, creating it. If this is the first time running the system, "
                  "this is normal.";
}

void logSaveAfterLoadFailed(std::string_view name, const std::string& path, bool created) {
  if (created) {
    LOG(ERROR) << name << ": could not create " << path
               << ", so continuing with defaults. Settings will not be saved until the file can "
                  "be written and Orvex Core is restarted.";
  } else {
    LOG(ERROR) << name << ": could not write migrated or generated values back to " << path
               << ". They will be migrated or generated again next start.";
  }
}

bool mergeAndWrite(std::string_view name, const std::string& path, const FileText* disk,
                   const ParseReport& report, const std::vector<KeyValue>& current,
                   const std::vector<KeyValue>& baseline, const std::vector<KeyValue>& diskValues,
                   std::span<const KeyId> obsoleteKeys, std::span<const KeyId> movedOutKeys) {
  ini::IniDocument doc = disk ? disk->document : ini::IniDocument();
  const bool hasFile = disk != nullptr;
  // A file found empty and read from its kept generation is written back,
  // with the running values: nobody wrote the older ones that generation may
  // hold into the file since.
  const bool restored = hasFile && (disk->found == FileText::Found::EmptiedPreviousInUse ||
                                    disk->found == FileText::Found::DamagedPreviousInUse);
  bool holdsSecret = false;
  // A running value the file would give back otherwise (a path through a
  // data folder whose name holds " ;", which a writer other than the settings
  // services made) is not written: the file keeps what it held, and the save
  // is told as failed, so its caller says the value is lost on restart.
  bool allKept = true;
  auto setKept = [&](const KeyValue& kv, const std::string& value) {
    if (!ini::IniDocument::Keeps(value)) {
      LOG(ERROR) << name << ": " << keyName(kv.key) << " " << shown(kv, value) << " "
                 << describe(ConfigValueError::NotKeptInFile)
                 << ", so it is not saved: Orvex Core runs with it until it restarts";
      allKept = false;
      return false;
    }
    doc.Set(kv.key.section, kv.key.key, value);
    return true;
  };

  for (std::size_t i = 0; i < current.size(); ++i) {
    const KeyValue& c = current[i];
    const std::string& C = c.value;
    const std::string& B = i < baseline.size() ? baseline[i].value : C;
    const std::string& D = i < diskValues.size() ? diskValues[i].value : B;
    const std::string R = hasFile ? rawValue(disk->document, c) : std::string();
    const bool changed = C != B || !hasFile || (restored && C != D);
    const std::string prefix = std::string(name) + ": " + keyName(c.key);
    bool written = false;

    auto problem = report.problems.find(c.key);
    if (problem != report.problems.end()) {
      if (changed) {
        written = setKept(c, C);
        LOG(WARNING) << prefix << " had the invalid value " << shown(c, R) << " on disk ("
                     << describe(problem->second) << "). Replacing it with the running value "
                     << shown(c, C) << ".";
      } else {
        LOG(WARNING) << prefix << " has the invalid value " << shown(c, R) << " on disk ("
                     << describe(problem->second) << "). Orvex Core is running with "
                     << shown(c, C) << " and leaves the file for it to be fixed.";
      }
    } else if (D == B) {
      // A value the file writes otherwise is written in its own form; an
      // empty running value is no form of a text the file holds (one half
      // of a certificate pair, which the reading did not take, stays for
      // the other half to be added).
      if (changed || (c.written_form && !R.empty() && !C.empty() && R != C && D == C)) written = setKept(c, C);
    } else if (changed) {
      written = setKept(c, C);
      if (D != C && !restored) {
        LOG(WARNING) << prefix << " was changed on disk to " << shown(c, R)
                     << " while Orvex Core was running, and also changed in Orvex Core (such as "
                        "by Orvex Admin) to "
                     << shown(c, C)
                     << ". Orvex Core's value takes precedence and overwrites the disk value.";
      }
    } else {
      LOG(INFO) << prefix << " was changed on disk to " << shown(c, R)
                << " while Orvex Core is running with " << shown(c, C)
                << ". Keeping the disk value, which takes effect when Orvex Core restarts.";
    }

    if (c.fallback && doc.Find(c.fallback->section, c.fallback->key)) {
      if (report.migrated.contains(c.key)) {
        if (!written) doc.Set(c.key.section, c.key.key, R);
        LOG(INFO) << name << ": moved " << keyName(*c.fallback) << " to " << keyName(c.key);
      } else {
        LOG(INFO) << name << ": removed " << keyName(*c.fallback) << ", as " << keyName(c.key)
                  << " replaces it";
      }
      doc.Remove(c.fallback->section, c.fallback->key);
      doc.RemoveSectionIfEmpty(c.fallback->section);
    }
  }

  for (const KeyId& key : obsoleteKeys) {
    if (!doc.Find(key.section, key.key)) continue;
    doc.Remove(key.section, key.key);
    LOG(INFO) << name << ": removed obsolete " << keyName(key);
  }

  // A moved key's section goes only with the key: a section the file names
  // without it (a hand-written "[system_config]" alone) stays, or a file
  // holding just that header would be saved blank.
  for (const KeyId& key : movedOutKeys) {
    if (!doc.Find(key.section, key.key)) continue;
    doc.Remove(key.section, key.key);
    LOG(INFO) << name << ": removed " << keyName(key) << ", which is in its own file now";
    doc.RemoveSectionIfEmpty(key.section);
  }

  // What decides the file's mode is the text it holds: a secret typed in by
  // hand while the engine runs is kept on disk though the engine has none.
  for (const KeyValue& c : current)
    if (c.secret && !rawValue(doc, c).empty()) holdsSecret = true;

  // The engine's saves never leave a settings file blank: a blank file is read
  // as one a tool emptied, with its kept generation in its place. A file
  // whose every value is at its default says so in a comment line.
  std::string text = doc.Serialize();
  if (blank(text)) text = kAllDefaultsComment;
  // A file is written only when a value changes: the disk text as this
  // document would write it (a missing final line ending added, nothing else)
  // counts as unchanged, so a file nobody changed is never rewritten.
  if (hasFile && !restored && (text == disk->text || text == disk->document.Serialize())) {
    // Nothing to write, but a file holding a secret is still kept owner-only.
    if (holdsSecret) {
      std::error_code ec;
      const auto perms = std::filesystem::status(path, ec).permissions();
      const auto wide = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
      if (!ec && (perms & wide) != std::filesystem::perms::none) {
        std::filesystem::permissions(path, perms & ~wide, std::filesystem::perm_options::replace,
                                     ec);
        if (ec)
          LOG(WARNING) << name << ": could not restrict " << path
                       << " to its owner: " << ec.message();
      }
    }
    return allKept;
  }

  // A text longer than a settings file is read (a hand-edited file near the
  // cap that a save makes grow) would leave the engine on its defaults at the
  // next start: nothing is written, and the save is told as failed.
  if (text.size() > kMaxSettingsFileBytes) {
    LOG(ERROR) << name << ": " << path << " would be " << text.size() << " bytes, more than the "
               << kMaxSettingsFileBytes
               << " bytes a settings file may have, so nothing was saved: Orvex Core runs with its values until it "
                  "restarts";
    return false;
  }

  // A file with a secret in it is owner-only from its first byte on.
  const auto access = holdsSecret ? OrvexCoreUtilities::FileAccess::OwnerOnly
                                  : OrvexCoreUtilities::FileAccess::Default;
  // A settings file that is a link is saved through it: the target is
  // replaced atomically in its own folder and the link stays.
  const std::string target = linkTarget(path).string();
  if (target != path)
    LOG(INFO) << name << ": " << path << " is a link, so saving " << target;
  // The text the engine replaces is kept as "<file>.prev" first, so that a
  // settings file later found cut or damaged still has its generation before
  // the last save beside it (a file the disk cut short is told from a
  // shorter hand edit by the record written after the file, below).
  bool previousHoldsSecret = false;
  if (hasFile)
    for (const KeyValue& c : current)
      if (c.secret && !rawValue(disk->document, c).empty()) previousHoldsSecret = true;
  const auto previousAccess = previousHoldsSecret ? OrvexCoreUtilities::FileAccess::OwnerOnly
                                                  : OrvexCoreUtilities::FileAccess::Default;
  if (hasFile && !restored && !disk->text.empty() &&
      !OrvexCoreUtilities::writeFileAtomically(target + ".prev", disk->text, false, previousAccess))
    LOG(WARNING) << name << ": could not keep the previous generation of " << path << " as " << target << ".prev";
  // A damaged file is kept aside before its last good generation is written
  // back over it: what it holds may still be someone's (a file saved as UTF-16).
  // Owner-only, as it may hold a secret nobody can read out of it.
  if (hasFile && !disk->damaged.empty()) {
    if (!OrvexCoreUtilities::writeFileAtomically(target + ".damaged", disk->damaged, false,
                                                 OrvexCoreUtilities::FileAccess::OwnerOnly)) {
      LOG(ERROR) << name << ": could not keep the damaged " << path << " as " << target
                 << ".damaged, so nothing was saved: Orvex Core runs with its values until it restarts";
      return false;
    }
    LOG(WARNING) << name << ": kept the damaged " << path << " as " << target << ".damaged";
  }
  if (!OrvexCoreUtilities::writeFileAtomically(target, text, true, access)) {
    LOG(ERROR) << name << ": could not write " << path;
    return false;
  }
  // What was written, so that a file later cut short by a fault of the disk
  // is told from one edited by hand. Without the record, the file is read as it is.
  if (!StoredFile::recordWritten(target, text))
    LOG(WARNING) << name << ": could not record what was saved in " << path << " as "
                 << StoredFile::checksumPath(target);
  LOG(INFO) << name << ": saved " << path;
  return allKept;
}

void DocumentReader::readOptionalPort(KeyId key, std::optional<std::uint16_t>& target) {
  auto text = find(key);
  if (!text) return;
  auto parsed = parseInteger(*text, 0, 65535);
  if (!parsed) {
    refuse(key, parsed.error());
    return;
  }
  if (*parsed == 0)
    target.reset();
  else
    target = static_cast<std::uint16_t>(*parsed);
}

void DocumentReader::readPositiveReal(KeyId key, double& target) {
  auto text = find(key);
  if (!text) return;
  auto parsed = parseReal(*text);
  if (parsed) parsed = checkPositiveReal(*parsed);
  if (!parsed) {
    refuse(key, parsed.error());
    return;
  }
  target = *parsed;
}

std::optional<std::string> DocumentReader::find(KeyId key, std::optional<KeyId> fallback) {
  std::optional<std::string> text = document_.value(key.section, key.key);
  // An empty value counts as not set, so a key left empty under its new name
  // takes the value still under its old one (which the next save moves over).
  if ((!text || text->empty()) && fallback) {
    auto old = document_.value(fallback->section, fallback->key);
    if (old && (!text || !old->empty())) {
      text = std::move(old);
      report_.migrated.insert(key);
    }
  }
  if (text && text->empty()) return std::nullopt;
  // A value this file could not give back once written (a key given twice
  // whose later line is empty or begins with '#', which would be written as a
  // blank line or a comment) is refused here, as the API refuses it, so no
  // path runs with a value a save would lose.
  if (text && !ini::IniDocument::Keeps(*text)) {
    refuse(key, ConfigValueError::NotKeptInFile);
    return std::nullopt;
  }
  return text;
}

}  // namespace orvex::config
