#pragma once

// Writes a file of the Raft data folder whole: the bytes go to a ".tmp"
// sibling, are synced to the storage device and renamed over the file, so the
// file holds either its old or its new content after any crash. The files
// are the owner's alone (mode 0600): the folder carries the mesh's password
// hashes and reset tokens.

#include <cstddef>
#include <string>

namespace raft_store {

// Mode of every file of the Raft data folder.
inline constexpr unsigned kRaftFileMode = 0600;
// Mode of the folder itself.
inline constexpr unsigned kRaftFolderMode = 0700;

// True when the file at the path holds exactly the given bytes afterwards,
// followed by `reserve` bytes of zeros allocated on the device with them
// where the file system can (a file appended in place later).
bool WriteFileAtomically(const std::string& path, const char* bytes, std::size_t length, std::size_t reserve = 0);
// The whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& bytes);
// Creates the folder and its parents (0700) when missing; a failure is ignored.
void MakeRaftFolder(const std::string& folder);
// Syncs a folder's entries (a rename into it) to the storage device.
void SyncFolder(const std::string& folder);

}  // namespace raft_store
