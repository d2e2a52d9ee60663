#pragma once

// The persistent NMOS ids of the engine's stream sessions, kept in
// "nmos_resources.json" in the storage folder so that registries and
// controllers recognise the engine's sources, flows, senders and receivers
// across restarts. Ids are handed out per session id, made on first use and
// never removed: a stream made again under the same session id gets its old
// ids back. Every get-or-create and look-up may run on any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace nmos {

struct SenderIds {
  std::string source_id;
  std::string flow_id;
  std::string sender_id;
};

// The source, flow and websocket sender of one IS-07 event source.
struct EventIds {
  std::string source_id;
  std::string flow_id;
  std::string sender_id;
};

// A new random version-4 UUID text; empty when the random source fails.
std::string GenerateUuidV4();
// 36 characters, "-" at 8, 13, 18 and 23, hex digits (either case) elsewhere.
bool IsValidUuid(const std::string& text);

class NmosIdStore {
 public:
  // The store of the storage folder's "nmos_resources.json".
  NmosIdStore();
  // The store of the file at path (empty: nothing persists).
  explicit NmosIdStore(std::string path);

  SenderIds GetOrCreateSenderIds(std::uint32_t session);
  EventIds GetOrCreateSenderEventIds(std::uint32_t session);
  EventIds GetOrCreateReceiverEventIds(std::uint64_t key);
  std::string GetOrCreateReceiverIds(std::uint64_t key);

  // While one lives, ids made by any caller are written once, when the last
  // batch ends, instead of one whole-file write per new session: the first
  // pass over thousands of streams wrote the growing file thousands of
  // times. The node model holds one across the ids of a pass, so every id
  // it publishes is on disk before the pass publishes it.
  class Batch {
   public:
    explicit Batch(NmosIdStore& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    NmosIdStore& store_;
  };

  bool FindSenderSession(const std::string& sender_id, std::uint32_t& session) const;
  bool FindReceiverSession(const std::string& receiver_id, std::uint64_t& key) const;

  // Raised at start when the ids file was damaged (restored from its last good
  // generation, or refused: the resources then get new ids), or could not be
  // read (left as it is, and not written in this run).
  static constexpr const char* kStoredIdsCondition = "nmos/stored_ids";

 private:
  void Load();
  // Writes the whole store as a stored file (its last good generation kept);
  // false, with why in error, when that failed.
  bool Save(std::string& error) const;
  // Saves now, or at the end of the open batches; called with the lock held.
  void Changed();
  // Writes what is not yet on disk. A write that fails (a full or read-only
  // disk) leaves it so, and the end of the next batch (every pass of the
  // node, some seconds apart) tries again, so that ids made meanwhile are on
  // disk once it can be written, not lost at the next start unless more ids
  // were made; the failure is logged when it begins and when it ends.
  void Flush();

  const std::string path_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, SenderIds> senders_;
  std::map<std::uint64_t, std::string> receivers_;
  std::map<std::uint32_t, EventIds> sender_events_;
  std::map<std::uint64_t, EventIds> receiver_events_;
  int batches_ = 0;
  bool unsaved_ = false;
  bool failing_ = false;
  // The file was there at start but could not be read (permissions, I/O): it
  // may hold every stream's ids, so this run never writes over it; the ids it
  // makes hold until the engine stops.
  bool unreadable_ = false;
};

}  // namespace nmos
