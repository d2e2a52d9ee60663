#pragma once

// Whether the files of a Raft data folder can be read as what they hold. A
// missing file is one the node has not saved yet (a new node has none); a
// file that is there but empty, cut short, undecodable, of a wrong length or
// not matching its seal (SealedFile: its heading, length or checksum) is
// damage. Read as missing, a damaged "config.bin" hides the cluster from
// the check of a changed server id or endpoint, a damaged "state.bin" forgets
// the term and the vote (a second vote in a term), and a damaged "log.bin" or
// "snapshot.bin" loses entries the node acknowledged, or leaves a folder that
// looks new, which the node then starts as a cluster of its own. A log that,
// with the snapshot, ends before the index config.bin was saved at or
// mesh_state.bin applied lost entries this node acknowledged, and one that
// begins past the index the snapshot reaches (compacted after a snapshot that
// is missing, or older than the log) lost the state its first entry builds
// on: started so, the node has no configuration to lead or vote with. So the
// node is not started on one: the operator restores the file, or removes
// this core from the mesh and resets it (docs/mesh.md).

#include <optional>
#include <string>

namespace raft_store {

class RaftFolderCheck {
 public:
  struct Damage {
    std::string path;    // the damaged file
    std::string reason;  // what is wrong with it
    // "<path> <reason>"
    std::string Describe() const { return path + " " + reason; }
  };

  // The first damaged file of the folder, or none.
  static std::optional<Damage> Find(const std::string& folder);

  // What is wrong with the bytes of each file, empty when nothing.
  static std::string ConfigFault(const std::string& bytes);
  static std::string StateFault(const std::string& bytes);
  static std::string LogFault(const std::string& bytes);
  static std::string SnapshotFault(const std::string& bytes);
};

}  // namespace raft_store
