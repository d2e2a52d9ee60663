#pragma once

// The AMWA IS-05 Connection API v1.1 of the engine's own streams: every
// 16/24/32-bit linear PCM outbound stream is an RTP sender, every such inbound
// stream an RTP receiver, every IS-07 event source a websocket sender. Each
// resource holds its staged and active endpoint documents and constraints; a
// controller PATCHes the staged document and activates it at once or at a TAI
// time, and the activation switches or reconnects the engine stream behind it.
// The staged documents (pending activations included) are kept in
// "nmos_connection.json", written by a saver thread once a request has been
// answered; active documents and constraints are rebuilt from the running
// streams at start.
//
// Lock order: this manager's lock before a stream manager's mutex; the save
// lock before this manager's lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"
#include "config/RemoteAddressConfig.h"
#include "nmos/NmosNodeManager.h"
#include "nmos/NmosStateSaver.h"

class OutboundStreamManager;
class InboundStreamManager;
class OutboundStream;
class InboundStream;

namespace orvex::http {
class Server;
}

namespace nmos {

class NmosIdStore;

// An NMOS TAI time stamp "<seconds>:<nanoseconds>" (decimal digits, one ":"
// with digits on both sides, nanoseconds below 10^9, the whole time within
// signed 64-bit nanoseconds) as nanoseconds; nanoseconds is unchanged on failure.
bool ParseTaiTimestamp(const std::string& text, long long& nanoseconds);

// {"mode": null, "requested_time": null, "activation_time": null}.
nlohmann::json DefaultActivation();

// Whether an activation object asks for a scheduled activation.
bool IsScheduled(const nlohmann::json& activation);

// Whether the text is an address a transport parameter may name: dotted IPv4,
// or IPv6 while the address-family policy allows it (never a host name).
bool IsTransportAddress(const std::string& text);

// The IS-05 error body {"code", "debug", "error"}.
nlohmann::json Error(int code, const std::string& error, const std::string& debug);

class NmosConnectionManager {
 public:
  struct ConnectionResource {
    bool is_sender = true;
    // 0 RTP, 1 websocket (an IS-07 event sender).
    std::int32_t transport_kind = 0;
    bool multicast = true;
    // The engine stream's session id; 0 for websocket senders.
    std::uint64_t session_id = 0;
    nlohmann::json staged;
    nlohmann::json active;
    // One object per leg: the values each transport parameter may take.
    nlohmann::json constraints;
  };

  // One IS-07 event source offered as an IS-05 sender with websocket transport.
  struct EventSender {
    std::string id;
    std::string connection_uri;
    std::string source_id;
    std::string rest_api_url;
    // Whether the websocket takes a connection only with a bearer token.
    bool authorization = false;
  };
  using EventSenderProvider = std::function<std::vector<EventSender>()>;
  using Activated = std::function<void(const std::vector<std::string>& ids)>;
  // Writes the state file's text over the file at path; false, with the
  // error set, when it could not.
  using StateWriter = std::function<bool(const std::string& path, const std::string& text, std::string* error)>;

  NmosConnectionManager(std::shared_ptr<OutboundStreamManager> outbound, std::shared_ptr<InboundStreamManager> inbound,
                        std::shared_ptr<NmosIdStore> ids);

  // The audio interface's IPv4 text and the TTL of multicast connection
  // lines; reads "nmos_connection.json" of the storage folder.
  void Initialize(const std::string& interface_address, std::uint32_t multicast_ttl);
  // A transport file names the TTL its sender's socket sends with; for a
  // sender whose socket is not made (yet), the TTL read here: the setting
  // every sender takes when it makes its socket. Without one, the TTL given
  // to Initialize. Set before the API serves.
  void FollowMulticastTtl(std::function<std::uint32_t()> source) { multicast_ttl_source_ = std::move(source); }
  // The senders' clock as the IS-04 node describes it: PTP, or (free
  // running) the node's own clock on the interface of that MAC address. Set
  // before the API serves.
  void SetClock(bool ptp, const std::string& local_mac) {
    free_running_clock_ = !ptp;
    local_mac_ = local_mac;
  }
  // Reads the state file; a damaged one is replaced by its last good
  // generation, or refused (nothing staged), with the condition
  // kStoredStateCondition; one that cannot be read is left as it is and not
  // written in this run (the condition an ALARM).
  void Load();
  // Writes every staged document (those of resources gone too) as a stored
  // file (its last good generation kept); saves never interleave. False when
  // it could not be written: why is logged, or given in *error instead.
  bool Save(std::string* error = nullptr);
  static constexpr const char* kStoredStateCondition = "nmos/stored_connection_state";
  // Raised while the state file is behind what the controllers were
  // answered with (its saves fail); the saver tries again until one succeeds.
  static constexpr const char* kNotSavedCondition = "nmos/connection_state_not_saved";
  // The member of the state file that keeps, by receiver id, the transport
  // file each receiver was last activated with (no resource id is this text).
  static constexpr const char* kActivatedFilesKey = "activated_transport_files";
  // The state file's list of the kept documents of gone resources' ids, the
  // longest gone first.
  static constexpr const char* kGoneOrderKey = "gone_longest_first";
  // The state file's list of the ids of the senders an activation parked
  // (master_enable or rtp_enabled false): their streams stay parked after a
  // restart, as they were left.
  static constexpr const char* kParkedSendersKey = "parked_senders";
  // Returns once the saves that changes before the call asked for are written.
  void FlushSaves() { saver_.Flush(); }
  // Replaces the atomic file write of the state file (set before the API serves).
  void SetStateWriter(StateWriter writer) { writer_ = std::move(writer); }
  // Rebuilds the resources from the running streams and event senders.
  void Refresh();
  std::optional<NmosNodeManager::Subscription> SubscriptionFor(const std::string& id) const;
  void SetEventSenders(EventSenderProvider provider);
  void SetOnActivated(Activated callback);

  nlohmann::json InitialSenderEndpoint(std::uint32_t session_id) const;
  nlohmann::json InitialReceiverEndpoint(std::uint64_t session_id) const;
  // A stream's address as the transport parameters name it (a receiver's
  // address and source filter, a sender's destination): an address, a host
  // name looked up, and empty (null in a receiver's document) for an empty
  // text or a name that does not resolve, never the lookup's "NOT FOUND" or
  // the name itself, which no controller takes for an address.
  static std::string DocumentAddress(const std::string& text);
  // The one leg of a receiver's transport parameters for its inbound stream.
  nlohmann::json ReceiverLeg(const InboundStream& stream) const;
  // The inbound stream a receiver of that session describes: the leg not
  // marked redundant (whichever way the legs sort), else the first; none
  // when the session has no stream.
  static std::shared_ptr<InboundStream> ReceiverStream(const std::vector<std::shared_ptr<InboundStream>>& inbound,
                                                       std::uint64_t session_id);
  // The SDP of the outbound stream; empty when there is none.
  std::string SenderTransportFile(std::uint32_t session_id) const;
  nlohmann::json SenderConstraints(std::uint32_t session_id) const;
  nlohmann::json ReceiverConstraints() const;

  // The first problem of a staged request, empty when it is acceptable.
  std::string ValidatePatch(const ConnectionResource& resource, const nlohmann::json& body) const;
  // The first problem of a staged document read from the state file: the
  // types a request is held to, a sender's destination to one a request may
  // name, and the engine's own values besides (an activation time, an empty
  // address of a sender without a destination).
  // Its values are not held to the resource's constraints, which may have
  // changed since it was saved, nor its ports to their range, which their
  // activation judges.
  std::string SavedStagedProblem(const ConnectionResource& resource, const nlohmann::json& staged) const;
  // The transport parameters with every "auto" value made concrete.
  nlohmann::json ResolveAuto(const ConnectionResource& resource, nlohmann::json params) const;

  // Merges one staged request into the resource and carries out the
  // activation it asks for; returns the HTTP status and sets response to the
  // document to answer. activated is true after an immediate activation.
  // The state file is saved after the answer; without save the caller asks
  // for that (once for many requests).
  int PatchStaged(const std::string& id, const nlohmann::json& request, nlohmann::json& response, bool& activated,
                  bool save = true);
  // A transport file larger than any real SDP is refused.
  static constexpr std::size_t kMaxTransportFileBytes = 64 * 1024;
  // The most staged documents (with their transport files) kept for
  // resources whose stream is gone; past it the longest gone are dropped.
  static constexpr std::size_t kMaxKeptStagedDocuments = 256;
  // The condition raised when a scheduled activation of a resource fails,
  // followed by the resource's id.
  static constexpr const char* kActivationCondition = "nmos/activation/";
  // Ends the bulk requests in flight: their remaining entries are answered
  // 503 (the node is stopping).
  void StopRequests() { stopping_.store(true); }
  // Applies every pending scheduled activation whose due time has come.
  void ProcessDueActivations();
  // The TAI time (nanoseconds) of the earliest pending scheduled activation.
  std::optional<long long> EarliestDue() const;
  // Called after a scheduled activation was staged (with no lock held).
  void SetOnScheduled(std::function<void()> callback) { on_scheduled_ = std::move(callback); }

  void RegisterRoutes(orvex::http::Server& server);
  std::vector<std::string> SenderIds() const;
  std::vector<std::string> ReceiverIds() const;
  // A copy of the resource, for the listings and tests.
  std::optional<ConnectionResource> Resource(const std::string& id) const;

 private:
  // The outcome of applying an active document to the engine stream.
  struct Applied {
    bool ok = true;
    std::string problem;
    bool logged = true;  // the activation's lines are within the resource's log budget
  };
  // Builds the active document from the staged one and applies it; the
  // resource's active document changes only when the stream took it, and
  // then the condition of an earlier failed activation of it (id) ends.
  Applied Activate(const std::string& id, ConnectionResource& resource, const std::string& activation_time);
  // Switches the sender on or off and moves its stream to the document's
  // destination; fails when the stream cannot be moved. Logs when log is set.
  Applied ApplySender(const ConnectionResource& resource, const nlohmann::json& document, bool log);
  // The first destination of the sender's stream; none without one.
  std::optional<RemoteAddressConfig> SenderDestination(std::uint32_t session_id) const;
  Applied ApplyReceiver(const ConnectionResource& resource, const nlohmann::json& document, bool log);
  // The clocks of the document's transport file stand for the receiver while
  // it is the receiver's (held in the announced-clock registry, never timed
  // out); a document without one releases them, as does the receiver's end.
  static void HoldTransportFileClock(std::uint64_t receiver_session_id, const nlohmann::json& document);
  static void ReleaseTransportFileClock(std::uint64_t receiver_session_id);
  std::shared_ptr<OutboundStream> FindOutbound(std::uint32_t session_id) const;
  // Whether a document switches its stream on: "master_enable" (true when
  // missing) and then the first leg's "rtp_enabled".
  static bool EnableState(const nlohmann::json& document);
  // Writes the transport parameter legs of a staged request into staged
  // legs: a leg's named parameters replace the staged ones, the others stay;
  // a leg with no staged leg to go into is taken whole.
  static void MergeLegs(nlohmann::json& params, const nlohmann::json& legs);
  // An RTP resource's stream as another path than an activation left it (the
  // API's SetInboundAudioStreamReceiving, a configuration that rebuilt the
  // stream elsewhere), shown in its active document: its switch, a sender's
  // destination, a receiver's address and port. True when that changed the
  // document. With staged_too, a staged leg that held the same place as the
  // active one follows too: a controller that activates its staged
  // document for another reason (a sender parked, then enabled again) would
  // otherwise move the stream back to where it was before. A place a
  // controller staged and has not activated stays. Called with the lock
  // held; inbound is the inbound streams.
  bool FollowStream(ConnectionResource& resource, const std::vector<std::shared_ptr<InboundStream>>& inbound,
                    bool staged_too) const;
  // The staged document of a resource whose stream went, as it is kept for
  // the stream's return: the place its first leg held as the active one did
  // is left out, so that a stream back elsewhere (removed and added again)
  // is staged where it is, as FollowStream keeps a resource that stayed.
  static nlohmann::json StagedToKeep(const ConnectionResource& resource);
  // FollowStream, staged too, with the inbound streams looked up, before a
  // request or a due activation meets the documents. Called with the lock
  // held (the stream managers' locks are taken after it).
  void FollowStreamNow(ConnectionResource& resource) const;
  // Whether an RTP resource's stream is there as the lock sees it: a refresh
  // looks at the streams before it takes the lock, so a stream an activation
  // was moving then (stopped, not yet started again) looked gone. Called with
  // the lock held; inbound is the inbound streams.
  // Drops the documents kept longest past kMaxKeptStagedDocuments, once
  // this pass's streams have taken theirs; true when any was dropped.
  bool DropLongestKept();
  bool StillThere(const ConnectionResource& resource, const std::vector<std::shared_ptr<InboundStream>>& inbound) const;
  void Notify(const std::vector<std::string>& ids) const;
  // A receiver back among the resources (at start, or its stream added
  // again) takes the transport file it was last activated with while that
  // file still names where its stream receives: its active document names it
  // again, and its stream judges the sender's clock by it as before. Called
  // with the lock held; inbound is the inbound streams.
  void RestoreTransportFile(const std::string& id, ConnectionResource& resource,
                            const std::vector<std::shared_ptr<InboundStream>>& inbound);

  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<InboundStreamManager> inbound_;
  std::shared_ptr<NmosIdStore> ids_;
  EventSenderProvider event_senders_;
  Activated on_activated_;
  std::function<void()> on_scheduled_;
  std::atomic<bool> stopping_{false};
  mutable std::shared_mutex lock_;
  std::map<std::string, ConnectionResource> resources_;
  // Any client may activate as fast as it likes: each resource's lines are
  // budgeted.
  SourceBudget activation_logs_{budgets::kNmosActivationLines};
  std::map<std::string, nlohmann::json> saved_staged_;
  // The transport files of receivers not (yet) among the resources, as the
  // state file keeps them (kActivatedFilesKey).
  std::map<std::string, nlohmann::json> saved_transport_files_;
  // The parked senders the state file named that are not (yet) among the
  // resources (kParkedSendersKey); kept while their staged document is.
  std::set<std::string> saved_parked_;
  // The ids of saved_staged_, longest gone first: those read from the state
  // file, then those whose stream went since.
  std::deque<std::string> kept_order_;
  std::string interface_address_;
  std::uint32_t multicast_ttl_ = 8;
  std::function<std::uint32_t()> multicast_ttl_source_;
  bool free_running_clock_ = false;
  // The state file was there at start but could not be read (permissions,
  // I/O): this run never writes over it.
  std::atomic<bool> state_unreadable_{false};
  std::string local_mac_;
  std::string state_path_;
  // Held across a whole save, so that a later document is never overwritten
  // by an earlier one.
  std::mutex save_lock_;
  StateWriter writer_;
  // Last: its thread, which saves this manager's state, ends first.
  NmosStateSaver saver_{[this] {
                           std::string error;
                           Save(&error);
                           return error;
                         },
                         {kNotSavedCondition, "The NMOS connection state could not be saved"}};
};

}  // namespace nmos
