#pragma once

// The AMWA IS-08 Audio Channel Mapping API v1.0 of the engine's streams: every
// running 16/24/32-bit linear PCM outbound stream is an output (its id the
// IS-05 sender id), every such inbound stream an input (its id the receiver
// id). Mapping channel j of an input onto channel i of an output is a
// crosspoint of the audio engine at unity level, tagged as NMOS's. Actions are
// applied at once or at a TAI time; the active map is kept in
// "nmos_channelmap.json" and routed again at start and whenever a mapped
// stream comes (back) up without its crosspoint.
//
// Lock order: this manager's mutex before the outbound stream manager's and
// the id store's locks; the save lock before this manager's mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/AudioChannelKey.h"
#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"
#include "audio/StreamActivator.h"
#include "nmos/NmosStateSaver.h"
#include "nmos/NmosStreams.h"

class OutboundStreamManager;
class InboundStreamManager;

namespace orvex::http {
class Server;
}

namespace nmos {

class NmosIdStore;

class NmosChannelMapManager {
 public:
  // What feeds one output channel: (empty, none) is unmapped. An action
  // gives only channels the input has (ValidateAction); a map file read
  // back may hold an input without a channel index (none given, or a
  // negative one), shown but routing nothing, or any index of 0 or more
  // (JSON integers reach 2^64 - 1), kept and shown as it was written.
  struct Assignment {
    std::string input;
    std::optional<std::uint64_t> channel_index;
    // The index as the audio engine names channels; none when there is no
    // index or it lies beyond what a channel index can be.
    std::optional<std::int32_t> InputChannel() const;
    friend bool operator==(const Assignment&, const Assignment&) = default;
  };
  struct OutputInfo {
    std::uint32_t session_id = 0;
    std::string source_id;
    std::string name;
    std::int32_t channel_count = 0;
  };
  struct InputInfo {
    std::uint64_t session_id = 0;
    std::string name;
    std::int32_t channel_count = 0;
  };
  using ActiveMap = std::map<std::string, std::map<std::int32_t, Assignment>>;

  // What the manager uses of the engine: the running streams and the
  // crosspoint calls of the outbound stream manager (tests give their own).
  struct Engine {
    StreamCatalog streams;
    // Adds (add) or removes the crosspoint held by tag; false when refused.
    std::function<bool(bool add, const AudioChannelKey& source, const AudioChannelKey& destination,
                       const Orvex::StreamActivator& tag)>
        route;
    // Whether an NMOS tag holds the crosspoint now.
    std::function<bool(const AudioChannelKey& source, const AudioChannelKey& destination)> routed;
  };

  // The outcome of an activation request (route 22 of the API).
  struct Outcome {
    // 200 immediate and applied, 202 scheduled, 400 the action does not hold
    // (ValidateAction, judged again as it is taken), 423 locked, 500
    // immediate but not applied in full (a stream's id gone while it
    // applied), 503 too many waiting (kMaxPendingWithoutOutputs,
    // kMaxPendingRecordBytes).
    unsigned status = 0;
    std::string id;
    nlohmann::json record;
    // The activation id holding the lock (423), why the action does not hold
    // (400) or the apply error (500).
    std::string debug;
    // A 400 for a scheduled activation whose requested time gave no due time
    // (judged after the lock, as the request's steps go), not for its action.
    bool unparsable_time = false;
  };

  NmosChannelMapManager(std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound,
                        std::shared_ptr<NmosIdStore> ids);
  NmosChannelMapManager(Engine engine, std::shared_ptr<NmosIdStore> ids);

  // Sets the file to the storage folder's "nmos_channelmap.json" and loads it.
  void Initialize();
  // The same with a file of the caller's choosing.
  void InitializeAt(std::string path);
  // Reads the file; a damaged one is replaced by its last good generation, or
  // refused (every output unmapped), with the condition kStoredMapCondition;
  // one that cannot be read is left as it is and not written in this run
  // (the condition an ALARM).
  void Load();
  // Writes the whole active map as a stored file (its last good generation
  // kept); saves never interleave. False when nothing could be written. An
  // activation asks the saver thread for a save, after which its answer goes at once.
  // Why it failed is logged, or given in *error instead.
  bool Save(std::string* error = nullptr) const;
  static constexpr const char* kStoredMapCondition = "nmos/stored_channel_map";
  // The file's member that keeps the scheduled activations still waiting, by
  // id, so that one a controller was answered 202 for survives a restart.
  static constexpr const char* kPendingKey = "pending_activations";
  // Raised while the file is behind the map in force (its saves fail); the
  // saver tries again until one succeeds.
  static constexpr const char* kNotSavedCondition = "nmos/channel_map_not_saved";
  // Returns once the saves that activations before the call asked for are written.
  void FlushSaves() { saver_.Flush(); }

  std::map<std::string, OutputInfo> EnumerateOutputs() const;
  std::map<std::string, InputInfo> EnumerateInputs() const;
  nlohmann::json BuildIo() const;
  nlohmann::json ActiveMapForOutput(const std::string& output_id) const;
  nlohmann::json BuildActiveMap() const;
  // Routes every routed assignment of the active map.
  void ReapplyActiveMap();
  // Routes the routed assignments whose streams both run and whose crosspoint
  // no NMOS tag holds (a stream restored or restarted after the map was
  // applied); true when any was routed.
  bool RouteMissingCrosspoints();
  void SetOnActivated(std::function<void()> callback);

  // Judges an action whole against the outputs and inputs running now, so
  // that an activation takes effect in full or not at all: every output it
  // names is one of the io document's, every key of an output the decimal
  // index of one of its channels ("0", "1" ...), every entry an object whose
  // input and channel_index are both null (or left out: unrouted) or an
  // input of the document and the index of one of its channels. False with
  // the first fault found, naming its key, in error. Takes the stream and id
  // store locks, so it may be called under this manager's mutex.
  bool ValidateAction(const nlohmann::json& action, std::string& error) const;
  // The caller holds the mutex exclusively. What did not apply, by output
  // (the last reason of each), goes to failed when given.
  bool ApplyAction(const nlohmann::json& action, std::string& error,
                   std::map<std::string, std::string>* failed = nullptr);
  // A scheduled activation that did not apply in full is shown under this
  // prefix and its output's id until an activation of that output next
  // applies in full: one condition per output, however many failed.
  static constexpr const char* kOutputActivationCondition = "nmos/channelmap/activation/";
  // Ends the condition of each output that is no output any more (its stream
  // gone, or no longer one IS-08 maps): the failure is nobody's state then.
  void ClearConditionsOfGoneOutputs();
  bool RouteCrosspoint(std::uint32_t output_session, std::int32_t output_channel, std::uint64_t input_session,
                       std::int32_t input_channel);
  bool UnrouteCrosspoint(std::uint32_t output_session, std::int32_t output_channel, std::uint64_t input_session,
                         std::int32_t input_channel);
  // The id of the pending activation that locks an output of the action;
  // empty when none does.
  std::string LockingActivation(const nlohmann::json& action) const;
  // An activation request whose action passed ValidateAction: the lock
  // check, then the immediate or scheduled path (mode is one of the three;
  // due_time is the scheduled due time, empty when the requested time does
  // not parse: refused, unless the output is locked, judged under the hold
  // that stores the record).
  Outcome Activate(const std::string& mode, const nlohmann::json& action, const std::string& requested_time,
                   const std::string& due_time);
  // A scheduled activation whose action names no output locks none, so no
  // lock bounds how many of them wait: at most this many do at once.
  static constexpr std::size_t kMaxPendingWithoutOutputs = 64;
  // A pending activation keeps its action and its requested time as they
  // came, which the request may have filled with members nothing reads (a
  // parsed action takes some twenty times its text) or with leading zeros:
  // of the records' text at most this much waits in all.
  static constexpr std::size_t kMaxPendingRecordBytes = 4 << 20;
  // Scheduled activations read back from the file wait, however due, until
  // the node has looked at the streams once (StreamsLookedAt): those of the
  // stored configuration come back just after the node starts, and an
  // activation judged before them would fail for want of its streams.
  void ProcessDueActivations();
  void StreamsLookedAt();
  // The TAI time (nanoseconds) of the earliest pending activation that may be
  // applied now.
  std::optional<long long> EarliestDue() const;
  // Called after an activation was scheduled (with no lock held).
  void SetOnScheduled(std::function<void()> callback) { on_scheduled_ = std::move(callback); }

  // Copies for the routes and tests.
  ActiveMap ActiveMapCopy() const;
  nlohmann::json ActiveActivation() const;
  std::map<std::string, nlohmann::json> PendingActivations() const;
  bool RemovePendingActivation(const std::string& id);

  void RegisterRoutes(orvex::http::Server& server);

 private:
  // Reads a channel map file's text into the map; empty when it was read whole, else why not.
  static std::string ReadActiveMap(std::string_view text, ActiveMap& map);
  // Takes the file's waiting activations, those that keep the rules a
  // request keeps (a scheduled activation with its due time, an action
  // object, no output locked twice, the bounds on what waits); the others
  // are logged and dropped. Under the mutex held exclusively.
  void ReadPendingHeld(std::string_view text);
  // The locking id under the mutex already held (shared or exclusive).
  std::string LockingActivationHeld(const nlohmann::json& action) const;
  bool Route(bool add, std::uint32_t output_session, std::int32_t output_channel, std::uint64_t input_session,
             std::int32_t input_channel);
  void Activated() const;
  // Clears the condition of each output of the action that is not among the failed.
  void ClearOutputConditions(const nlohmann::json& action, const std::map<std::string, std::string>& failed);

  Engine engine_;
  std::shared_ptr<NmosIdStore> ids_;
  mutable std::shared_mutex mutex_;
  ActiveMap active_map_;
  std::map<std::string, nlohmann::json> pending_;
  // The text size of the pending records (PendingRecordBytes), in all.
  std::size_t pending_bytes_ = 0;
  // The pending records read back from the file, until StreamsLookedAt.
  std::set<std::string> held_;
  // Any client may schedule activations: their lines are budgeted per id.
  SourceBudget activation_logs_{budgets::kNmosActivationLines};
  nlohmann::json active_activation_;
  std::function<void()> on_activated_;
  std::function<void()> on_scheduled_;
  std::string file_path_;
  // The file was there at start but could not be read (permissions, I/O):
  // this run never writes over it.
  std::atomic<bool> unreadable_{false};
  // The outputs whose kOutputActivationCondition is raised; taken after mutex_ when both are.
  std::mutex conditions_lock_;
  std::set<std::string> failed_outputs_;
  // Held across a whole save, so that an older map never replaces a newer one.
  mutable std::mutex save_lock_;
  // Last: its thread, which saves this manager's map, ends first.
  NmosStateSaver saver_{[this] {
                           std::string error;
                           Save(&error);
                           return error;
                         },
                         {kNotSavedCondition, "The NMOS channel map could not be saved"}};
};

// A channel key read from its leading characters as a decimal number
// (std::stoi: white space skipped, "2abc" is 2); raises std::invalid_argument
// when there is none and std::out_of_range when it is no channel a stream can
// have (0 to kMaxStreamChannels - 1). Actions and the map file are read with
// it, so an output holds at most that many assignments whichever way they
// came: the map and its file cannot be made to grow by naming new channels.
std::int32_t ReadChannelKey(const std::string& key);
// An action entry or a saved assignment: the input when "input" is a text,
// the channel index when "channel_index" is an integer of 0 or more (else none).
NmosChannelMapManager::Assignment ReadAssignment(const nlohmann::json& entry);
// The size of a pending activation record (its action and its activation), written compactly.
std::size_t PendingRecordBytes(const nlohmann::json& record);

}  // namespace nmos
