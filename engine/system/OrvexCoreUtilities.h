#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The storage folder (data folder) of the engine, the paths of files in it and
// atomic whole-file writes.
class OrvexCoreUtilities {
 public:
  // Permissions of a file written by writeFileAtomically.
  enum class FileAccess {
    // 0644 less the umask for a new file; a rewritten file keeps its mode.
    Default,
    // 0600 from the first byte on (the temporary file too): files with secrets.
    OwnerOnly,
  };

  // Set once at start from the command line, before anything else here runs.
  // A "/" is appended unless the text is empty or already ends in one (a
  // backslash is part of a name here, not a separator).
  static void setStorageFolderOverride(const std::string& folder);
  static std::string storageFolderOverride();

  // The override, else $XDG_DATA_HOME/OrvexCore/, else ~/.local/share/OrvexCore/.
  // Never creates anything; empty when no home folder can be found.
  static std::string orvexStorageFolder();
  // The storage folder, created first when nothing exists there.
  static std::string getOrCreateOrvexStorageFolder();
  // The relative name (it may hold sub-folders) inside the folder, joined as
  // the filesystem library joins paths; the bare name when the folder is
  // empty. Every path of a file in the data folder is formed this way.
  static std::string pathInFolder(const std::string& folder, const std::string& name);
  // The relative name inside the storage folder (created first).
  static std::string getOrvexFilePath(const std::string& name);
  // The web users file in the storage folder, after moving a copy of that name
  // from the working folder into it. When the working folder is the storage
  // folder both name one file, which stays where it is.
  static std::string getWebUsersFilePath(std::string name);
  // True when both paths name one file: the same file when both exist, else
  // the same path once made absolute and resolved.
  static bool sameFile(const std::string& first, const std::string& second);

  // Writes the content to a new path + ".tmp" (a stale one is removed first, a
  // link there is never followed), flushes it, renames it over the target and
  // flushes the folder. When the temporary file cannot be written the old
  // target is left whole and false is returned. Only when the final rename is
  // refused (a target the folder cannot replace, such as a file bind-mounted
  // into a container) and inPlaceFallback is set, the target is overwritten in
  // place: the room for the new content is taken first, so a full disk fails
  // the write with the old content whole, and the file is cut to the new
  // length only after every byte is written.
  // On failure `error`, when given, holds the logged sentence of the first
  // step that failed (the file and the system's reason).
  static bool writeFileAtomically(const std::string& path, std::string_view content,
                                  bool inPlaceFallback, FileAccess access = FileAccess::Default,
                                  std::string* error = nullptr);
  // Publishes a file written whole at `from` (a download, a copy) under the
  // name `to`, replacing what is there, so that after any crash `to` holds
  // either its old content or every byte of the new: the file's data is
  // flushed before the rename, the folder (both folders when they differ)
  // after it. On failure `from` is left where it was and `error`, when given,
  // holds the logged sentence of the step that failed.
  static bool moveIntoPlaceDurably(const std::string& from, const std::string& to, std::string* error = nullptr);
  // Renames `from` to `to` only when nothing (not even a dangling link) is at
  // `to`, looked at and done in one step: of two callers naming one free
  // target, exactly one succeeds. 0 on success, else the errno: EEXIST when
  // the name is taken.
  static int renameToFreeName(const std::string& from, const std::string& to);
  // renameToFreeName for a file written whole at `from` (an upload), done as
  // moveIntoPlaceDurably does: the file's data is flushed before the rename
  // and the folder after it, so that after a crash the name holds every byte
  // or is free. 0 on success, else the errno of the step that failed (EEXIST
  // when the name is taken); on failure `from` is left where it was.
  static int moveToFreeNameDurably(const std::string& from, const std::string& to);
  // The whole content of the file; empty when it is missing or cannot be read.
  static std::string readWholeFile(const std::string& path);
};

// A new 32-bit session id, SessionIdAt of the monotonic clock's microseconds
// and an r drawn from 1 to 999: never 0, never one handed out recently, never
// one reserved with ReserveSessionId and never one for which inUse returns true.
std::uint32_t GenerateUniqueSessionId(const std::function<bool(std::uint32_t)>& inUse = {});
// The id made at a clock reading: (micros × 1000 + r) taken over the numbers
// below 0xF0000000 that lie outside 0x70000000-0x71FFFFFF, the bands of the
// mesh's streams and the scheduled events' (0 only where micros × 1000 + r is
// a whole multiple of their count).
std::uint32_t SessionIdAt(std::uint64_t micros, std::uint32_t r);
// Marks a configured or restored id as taken, so GenerateUniqueSessionId skips it.
void ReserveSessionId(std::uint32_t id);
void ReleaseSessionId(std::uint32_t id);
