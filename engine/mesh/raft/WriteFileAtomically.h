#pragma once

// Writes a file of the Raft data folder whole, through the storage folder's
// atomic write (OrvexCoreUtilities::writeFileAtomically, owner-only): the
// bytes go to a ".tmp" sibling created afresh (a leftover one removed first,
// a link there never followed) with mode 0600 from its first byte, synced to
// the storage device and renamed over the file, and the folder synced, so the
// file holds either its old or its new content after any crash and no other
// local user ever reads it. The folder is the owner's alone (mode 0700): it
// carries the mesh's password hashes and reset tokens.

#include <cstddef>
#include <string>

namespace raft_store {

// Mode of every file of the Raft data folder.
inline constexpr unsigned kRaftFileMode = 0600;
// Mode of the folder itself.
inline constexpr unsigned kRaftFolderMode = 0700;

// True when the file at the path holds exactly the given bytes afterwards,
// followed by `reserve` bytes of zeros allocated on the device with them
// where the file system can (a file appended in place later). On failure
// `error`, when given, says which step failed and why.
bool WriteFileAtomically(const std::string& path, const char* bytes, std::size_t length, std::size_t reserve = 0,
                         std::string* error = nullptr);
// The whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& bytes);
// Creates the folder (0700 from its creation) and its parents when missing; a
// failure is ignored.
void MakeRaftFolder(const std::string& folder);

}  // namespace raft_store
