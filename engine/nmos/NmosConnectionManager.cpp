// The resources of NmosConnectionManager: their start, the state file, the
// rebuild from the running streams, the first active documents, transport
// files and constraints.

#include "nmos/NmosConnectionManager.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>

#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "mesh/MeshIdentity.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "config/ServiceUtils.h"
#include "config/StreamValidation.h"
#include "config/StoredFileCondition.h"
#include "events/SystemEventManager.h"
#include "http/JsonDepth.h"
#include "logging/Log.h"
#include "nmos/NmosIdStore.h"
#include "nmos/NmosResource.h"
#include "nmos/NmosSdp.h"
#include "nmos/NmosStreams.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"
#include "timing/PtpWorker.h"

namespace nmos {

namespace {

constexpr const char* kStateFileName = "nmos_connection.json";
constexpr std::int32_t kMediaTransportAvb = 1;
constexpr std::uint16_t kDefaultRtpPort = 5004;

bool ReadDigits(const std::string& text, long long& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (value > (LLONG_MAX - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// What Refresh wants a resource to be.
struct Desired {
  bool is_sender = true;
  std::int32_t transport_kind = 0;
  bool multicast = false;
  std::uint64_t session_id = 0;
};

double PacketTimeMs(std::int32_t code, std::uint32_t custom_us) {
  return PacketTimeDurationMilliseconds(code, custom_us);
}

// The engine's streams that are IS-05 resources: linear PCM without an AVB
// endpoint, and of the outbound ones none the engine set up for its own links.
bool IsResourceStream(const OutboundStream& stream) {
  if (stream.infrastructure.load() || !IsLinearPcm(stream.audio_format())) return false;
  for (const auto& destination : stream.session_info().destinations)
    if (destination.media_transport == kMediaTransportAvb) return false;
  return true;
}

bool IsResourceStream(const InboundStream& stream) {
  return IsLinearPcm(stream.audio_format()) && stream.remote_address().media_transport != kMediaTransportAvb;
}

// Takes out of saved legs each parameter whose constraint now allows a set
// of values without its own: values the engine alone chooses (the interface
// address, the port its packets leave from, its event server's addresses),
// which a setting changed since the save has moved. Activated, they would
// name an address the engine no longer has. Their names, joined, or empty.
std::string TakeOutDisallowed(nlohmann::json& legs, const nlohmann::json& constraints) {
  std::string names;
  if (!legs.is_array() || !constraints.is_array()) return names;
  for (std::size_t i = 0; i < legs.size() && i < constraints.size(); ++i) {
    if (!legs[i].is_object() || !constraints[i].is_object()) continue;
    for (auto it = legs[i].begin(); it != legs[i].end();) {
      const auto constraint = constraints[i].find(it.key());
      bool allowed = constraint == constraints[i].end() || !constraint->is_object() || !constraint->contains("enum") ||
                     !(*constraint)["enum"].is_array() || *it == "auto";
      if (!allowed)
        for (const nlohmann::json& option : (*constraint)["enum"]) allowed |= option == *it;
      if (allowed) {
        ++it;
        continue;
      }
      // An edited file's value may be long: its start names it.
      names += (names.empty() ? "" : ", ") + it.key() + " " +
               it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 80);
      it = legs[i].erase(it);
    }
  }
  return names;
}

}  // namespace

bool ParseTaiTimestamp(const std::string& text, long long& nanoseconds) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  long long seconds = 0;
  long long fraction = 0;
  if (!ReadDigits(text.substr(0, colon), seconds) || !ReadDigits(text.substr(colon + 1), fraction)) return false;
  if (fraction >= kNanosecondsPerSecond || seconds > (LLONG_MAX - fraction) / kNanosecondsPerSecond) return false;
  nanoseconds = seconds * kNanosecondsPerSecond + fraction;
  return true;
}

nlohmann::json DefaultActivation() {
  return {{"mode", nullptr}, {"requested_time", nullptr}, {"activation_time", nullptr}};
}

nlohmann::json Error(int code, const std::string& error, const std::string& debug) {
  return {{"code", code}, {"error", error}, {"debug", debug}};
}

NmosConnectionManager::NmosConnectionManager(std::shared_ptr<OutboundStreamManager> outbound,
                                             std::shared_ptr<InboundStreamManager> inbound,
                                             std::shared_ptr<NmosIdStore> ids)
    : outbound_(std::move(outbound)), inbound_(std::move(inbound)), ids_(std::move(ids)) {}

void NmosConnectionManager::Initialize(const std::string& interface_address, std::uint32_t multicast_ttl) {
  interface_address_ = interface_address;
  multicast_ttl_ = multicast_ttl;
  state_path_ = OrvexCoreUtilities::getOrvexFilePath(kStateFileName);
  Load();
}

namespace {

// A receiver's activated transport file as the active document holds it:
// {"data": the SDP text, "type": a text or null}; none when it is not one.
std::optional<nlohmann::json> ActivatedFile(const nlohmann::json& file) {
  if (!file.is_object() || file.size() != 2) return std::nullopt;
  const auto data = file.find("data");
  const auto type = file.find("type");
  if (data == file.end() || !data->is_string() ||
      data->get_ref<const std::string&>().size() > NmosConnectionManager::kMaxTransportFileBytes ||
      type == file.end() || !(type->is_string() || type->is_null()))
    return std::nullopt;
  return file;
}

// Reads the staged documents of the state file, and the receivers' activated
// transport files; empty when it was read whole, else why not.
std::string ReadStagedState(std::string_view text, std::map<std::string, nlohmann::json>& staged,
                            std::map<std::string, nlohmann::json>& files, std::vector<std::string>& gone_order,
                            std::set<std::string>& parked) {
  // The engine writes a few levels; a value nested far deeper (an edit, a
  // file from elsewhere) parses, but every copy and write of it would recurse
  // as deep, past the end of the thread's stack.
  if (!orvex::http::JsonDepthWithin(text))
    return "nests deeper than " + std::to_string(orvex::http::kMaxJsonDepth) + " levels";
  try {
    const nlohmann::json document = nlohmann::json::parse(text);
    if (document.is_array()) {
      for (const auto& element : document)
        if (element.is_object()) return "is an array, not an object of staged documents";
    }
    if (document.is_object()) {
      for (const auto& [id, entry] : document.items()) {
        if (id == NmosConnectionManager::kGoneOrderKey) {
          if (entry.is_array())
            for (const auto& gone : entry)
              if (gone.is_string()) gone_order.push_back(gone.get<std::string>());
          continue;
        }
        if (id == NmosConnectionManager::kParkedSendersKey) {
          if (entry.is_array())
            for (const auto& sender : entry)
              if (sender.is_string()) parked.insert(sender.get<std::string>());
          continue;
        }
        if (id == NmosConnectionManager::kActivatedFilesKey) {
          // One that is not a transport file (an edited file's) is not used.
          if (entry.is_object())
            for (const auto& [receiver, file] : entry.items())
              if (const auto taken = ActivatedFile(file)) files[receiver] = *taken;
          continue;
        }
        if (entry.is_object()) staged[id] = entry;
      }
    }
  } catch (const std::exception& error) {
    return std::string("cannot be read: ") + error.what();
  }
  return {};
}

}  // namespace

void NmosConnectionManager::Load() {
  if (state_path_.empty()) return;
  const StoredFile::Read stored = StoredFile::read(state_path_, [](std::string_view text) {
    std::map<std::string, nlohmann::json> staged;
    std::map<std::string, nlohmann::json> files;
    std::vector<std::string> gone_order;
    std::set<std::string> parked;
    return ReadStagedState(text, staged, files, gone_order, parked);
  });
  RaiseStoredFileCondition(stored, kStoredStateCondition, SystemEventManager::Category::kStreams,
                           "The NMOS connection state file",
                           stored.outcome == StoredFile::Outcome::kRefused
                               ? "The staged documents read before the fault are kept; the other resources "
                                 "start with nothing staged"
                               : std::string());
  if (stored.outcome == StoredFile::Outcome::kRefused) LOG(ERROR) << "NMOS connection load failed: " << stored.damage;
  // Written over, every receiver's stored transport file and every staged
  // document would be lost for good.
  state_unreadable_ = stored.outcome == StoredFile::Outcome::kUnreadable;
  RaiseUnreadableStoredFileCondition(stored, kStoredStateCondition, SystemEventManager::Category::kStreams,
                                     "The NMOS connection state file",
                                     "what controllers stage and activate now lasts until the engine stops");
  // Of a refused file, what can be read before the fault is taken.
  if (stored.outcome == StoredFile::Outcome::kMissing || stored.outcome == StoredFile::Outcome::kUnreadable) return;
  std::map<std::string, nlohmann::json> staged;
  std::map<std::string, nlohmann::json> files;
  std::vector<std::string> gone_order;
  std::set<std::string> parked;
  ReadStagedState(stored.content, staged, files, gone_order, parked);
  std::unique_lock hold(lock_);
  for (const std::string& id : parked)
    if (staged.contains(id)) saved_parked_.insert(id);
  // Longest gone first: those the file does not order (the present
  // resources' among them, taken back at once), then those it orders.
  std::set<std::string> ordered;
  for (const std::string& id : gone_order)
    if (staged.contains(id)) ordered.insert(id);
  for (const auto& [id, entry] : staged)
    if (!ordered.contains(id) && !saved_staged_.contains(id)) kept_order_.push_back(id);
  for (const std::string& id : gone_order)
    if (ordered.erase(id) != 0 && !saved_staged_.contains(id)) kept_order_.push_back(id);
  for (auto& [id, entry] : staged) saved_staged_[id] = std::move(entry);
  for (auto& [id, file] : files) saved_transport_files_[id] = std::move(file);
  LOG(INFO) << "NMOS connection staged state loaded (" << saved_staged_.size() << " entries) from " << state_path_;
}

bool NmosConnectionManager::Save(std::string* error_out) {
  if (state_path_.empty()) return false;
  if (state_unreadable_) {
    LOG(ERROR) << "NMOS connection state not saved: " << state_path_
               << " could not be read at start, so it is not written over";
    return false;
  }
  std::lock_guard saving(save_lock_);
  nlohmann::json document = nlohmann::json::object();
  {
    std::shared_lock hold(lock_);
    for (const auto& [id, staged] : saved_staged_) document[id] = staged;
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [id, file] : saved_transport_files_) files[id] = file;
    for (const auto& [id, resource] : resources_) {
      document[id] = resource.staged;
      if (resource.is_sender || resource.transport_kind != 0 || !resource.active.is_object()) continue;
      const auto file = resource.active.find("transport_file");
      if (file == resource.active.end()) continue;
      if (const auto taken = ActivatedFile(*file)) files[id] = *taken;
    }
    if (!files.empty()) document[kActivatedFilesKey] = std::move(files);
    nlohmann::json parked = nlohmann::json::array();
    for (const auto& [id, resource] : resources_)
      if (resource.is_sender && resource.transport_kind == 0 && resource.active.is_object() &&
          !EnableState(resource.active))
        parked.push_back(id);
    for (const std::string& id : saved_parked_)
      if (saved_staged_.contains(id) && !resources_.contains(id)) parked.push_back(id);
    if (!parked.empty()) document[kParkedSendersKey] = std::move(parked);
    nlohmann::json gone_order = nlohmann::json::array();
    for (const std::string& id : kept_order_)
      if (saved_staged_.contains(id)) gone_order.push_back(id);
    if (!gone_order.empty()) document[kGoneOrderKey] = std::move(gone_order);
  }
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string error;
  const bool written = writer_ ? writer_(state_path_, text, &error)
                               : StoredFile::write(state_path_, text, false, StoredFile::FileAccess::Default, &error);
  if (!written) {
    if (error.empty()) error = "it could not be written";
    error = std::filesystem::path(state_path_).filename().string() + ": " + error;
    if (error_out) *error_out = error;
    else LOG(ERROR) << "NMOS connection state not saved: " << error;
    return false;
  }
  return true;
}

void NmosConnectionManager::Refresh() {
  std::map<std::string, Desired> desired;
  std::map<std::string, EventSender> event_senders;
  // The ids this pass makes are written once, before any resource is made.
  std::optional<NmosIdStore::Batch> id_batch;
  if (ids_) id_batch.emplace(*ids_);
  if (outbound_) {
    std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams;
    {
      std::lock_guard hold(outbound_->mutex());
      streams = outbound_->streams();
    }
    for (const auto& [session_id, stream] : streams) {
      if (!stream || !IsResourceStream(*stream)) continue;
      const auto& destinations = stream->session_info().destinations;
      const bool multicast = !destinations.empty() && IsMulticastAddress(destinations.front().ip_address);
      const std::string id = ids_ ? ids_->GetOrCreateSenderIds(session_id).sender_id : std::string();
      if (id.empty()) continue;
      desired[id] = {true, 0, multicast, session_id};
    }
  }
  if (inbound_) {
    for (const auto& [key, stream] : inbound_->GetInboundStreams()) {
      if (!stream || !IsResourceStream(*stream)) continue;
      const std::string id = ids_ ? ids_->GetOrCreateReceiverIds(stream->session_id()) : std::string();
      if (id.empty()) continue;
      // The receiver is its first leg's; a redundant one only stands in for it.
      if (stream->redundant_leg() && desired.contains(id)) continue;
      const bool multicast = IsMulticastAddress(ServiceUtils::getIpAddress(stream->remote_address().ip_address));
      desired[id] = {false, 0, multicast, stream->session_id()};
    }
  }
  if (event_senders_) {
    for (const EventSender& sender : event_senders_()) {
      desired[sender.id] = {true, 1, false, 0};
      event_senders[sender.id] = sender;
    }
  }

  id_batch.reset();

  bool changed = false;
  {
    std::unique_lock hold(lock_);
    // Under the lock, so that an activation is never judged against the
    // streams from before it.
    std::vector<std::shared_ptr<InboundStream>> inbound;
    if (inbound_)
      for (const auto& [key, stream] : inbound_->GetInboundStreams())
        if (stream) inbound.push_back(stream);
    for (auto it = resources_.begin(); it != resources_.end();) {
      if (desired.count(it->first) || StillThere(it->second, inbound)) {
        ++it;
        continue;
      }
      // Kept for the stream's return, and in the file meanwhile; the clock
      // of its transport file goes with the receiver, and comes back with it.
      if (!it->second.is_sender && it->second.transport_kind == 0) {
        ReleaseTransportFileClock(it->second.session_id);
        const auto file = it->second.active.is_object() ? it->second.active.find("transport_file")
                                                        : it->second.active.end();
        if (file != it->second.active.end())
          if (const auto taken = ActivatedFile(*file)) saved_transport_files_[it->first] = *taken;
      }
      // A failed activation of a resource that is gone is nobody's state.
      SystemEventManager::Instance().Clear(kActivationCondition + it->first);
      // Nor is a waiting one: it was asked of the stream that went, and a
      // stream given the session later is another one. (A restart does not
      // come this way: a stored stream's activation waits through it.)
      nlohmann::json& staged = it->second.staged;
      if (staged.is_object() && staged.contains("activation") && IsScheduled(staged["activation"])) {
        LOG(INFO) << "NMOS IS-05 scheduled activation of " << it->first << " dropped: its stream was removed";
        staged["activation"] = DefaultActivation();
      }
      saved_staged_[it->first] = StagedToKeep(it->second);
      std::erase(kept_order_, it->first);
      kept_order_.push_back(it->first);
      it = resources_.erase(it);
      changed = true;
    }
    for (const auto& [id, want] : desired) {
      const auto [it, fresh] = resources_.try_emplace(id);
      ConnectionResource& resource = it->second;
      resource.is_sender = want.is_sender;
      resource.transport_kind = want.transport_kind;
      resource.multicast = want.multicast;
      resource.session_id = want.session_id;
      const EventSender* event = want.transport_kind == 1 ? &event_senders.at(id) : nullptr;
      // Null while the websocket server is not running (its port taken).
      const nlohmann::json connection_uri =
          event && !event->connection_uri.empty() ? nlohmann::json(event->connection_uri) : nlohmann::json();
      if (event) {
        resource.constraints = nlohmann::json::array({{
            {"connection_uri", {{"enum", nlohmann::json::array({connection_uri})}}},
            {"connection_authorization", {{"enum", {event->authorization}}}},
            {"ext_is_07_source_id", {{"enum", {event->source_id}}}},
            {"ext_is_07_rest_api_url", {{"enum", {event->rest_api_url}}}},
        }});
      } else if (want.is_sender) {
        resource.constraints = SenderConstraints(static_cast<std::uint32_t>(want.session_id));
      } else {
        resource.constraints = ReceiverConstraints();
      }
      if (!fresh) {
        if (!event && FollowStream(resource, inbound, true)) changed = true;
        continue;
      }
      if (event) {
        resource.active = {{"master_enable", true},
                           {"activation", DefaultActivation()},
                           {"receiver_id", nullptr},
                           {"transport_params",
                            nlohmann::json::array({{{"connection_uri", connection_uri},
                                                    {"connection_authorization", event->authorization},
                                                    {"ext_is_07_source_id", event->source_id},
                                                    {"ext_is_07_rest_api_url", event->rest_api_url}}})}};
      } else if (want.is_sender) {
        // Parked by an activation before the restart: it stays parked, as a
        // controller left it, rather than sending again unasked.
        if (saved_parked_.erase(id) != 0)
          if (const auto stream = FindOutbound(static_cast<std::uint32_t>(want.session_id))) {
            stream->rtp_sending_enabled.store(false, std::memory_order_release);
            LOG(INFO) << "NMOS sender " << want.session_id << " stays parked, as an IS-05 activation left it";
          }
        resource.active = InitialSenderEndpoint(static_cast<std::uint32_t>(want.session_id));
      } else {
        resource.active = InitialReceiverEndpoint(want.session_id);
        RestoreTransportFile(id, resource, inbound);
      }
      // A saved document is judged before it is served or activated: the
      // state file may have been edited or damaged, and the API's checks
      // never saw it.
      resource.staged = resource.active;
      resource.staged["activation"] = DefaultActivation();
      if (const auto saved = saved_staged_.find(id); saved != saved_staged_.end()) {
        if (const std::string refused = SavedStagedProblem(resource, saved->second); refused.empty()) {
          // Laid over the resource's own staged document as a staged request
          // is: a member or parameter an edited file lacks keeps the
          // resource's value, so what is served and activated stays whole.
          for (const auto& [name, value] : saved->second.items()) {
            if (name == "transport_params") {
              nlohmann::json legs = value;
              if (const std::string stale = TakeOutDisallowed(legs, resource.constraints); !stale.empty())
                LOG(INFO) << "NMOS connection: the saved staged " << stale << " of " << id
                          << " is no longer among the values its constraints allow; staged as the resource has it";
              MergeLegs(resource.staged[name], legs);
            } else {
              resource.staged[name] = value;
            }
          }
        } else {
          LOG(WARNING) << "NMOS connection: the saved staged document of " << id << " is not used, " << refused;
        }
        saved_staged_.erase(saved);
        std::erase(kept_order_, id);
      }
      changed = true;
    }
    if (DropLongestKept()) changed = true;
  }
  if (changed) saver_.Request();
}

bool NmosConnectionManager::DropLongestKept() {
  std::size_t dropped = 0;
  while (saved_staged_.size() > kMaxKeptStagedDocuments && !kept_order_.empty()) {
    const std::string id = std::move(kept_order_.front());
    kept_order_.pop_front();
    dropped += saved_staged_.erase(id);
    saved_transport_files_.erase(id);
    saved_parked_.erase(id);
  }
  if (dropped != 0) {
    LOG(INFO) << "NMOS connection state: staged documents of resources gone longest dropped: " << dropped
              << " (at most " << kMaxKeptStagedDocuments << " are kept)";
  }
  return dropped != 0;
}

bool NmosConnectionManager::StillThere(const ConnectionResource& resource,
                                       const std::vector<std::shared_ptr<InboundStream>>& inbound) const {
  if (resource.transport_kind != 0) return false;
  if (resource.is_sender) {
    const auto stream = FindOutbound(static_cast<std::uint32_t>(resource.session_id));
    return stream && IsResourceStream(*stream);
  }
  return std::ranges::any_of(inbound, [&](const std::shared_ptr<InboundStream>& stream) {
    return stream->session_id() == resource.session_id && IsResourceStream(*stream);
  });
}

void NmosConnectionManager::RestoreTransportFile(const std::string& id, ConnectionResource& resource,
                                                 const std::vector<std::shared_ptr<InboundStream>>& inbound) {
  const auto saved = saved_transport_files_.find(id);
  if (saved == saved_transport_files_.end()) return;
  const nlohmann::json file = std::move(saved->second);
  saved_transport_files_.erase(saved);
  const std::shared_ptr<InboundStream> stream = ReceiverStream(inbound, resource.session_id);
  if (!stream) return;
  // A file naming another address or port than the stream's describes a
  // sender the receiver no longer receives (its stream configured elsewhere since).
  SdpStream named;
  ParseSdp(file["data"].get<std::string>(), named);
  if (named.address != DocumentAddress(stream->remote_address().ip_address) ||
      named.port != stream->remote_address().port)
    return;
  resource.active["transport_file"] = file;
  HoldTransportFileClock(resource.session_id, resource.active);
}

std::optional<NmosNodeManager::Subscription> NmosConnectionManager::SubscriptionFor(const std::string& id) const {
  std::shared_lock hold(lock_);
  const auto found = resources_.find(id);
  if (found == resources_.end()) return std::nullopt;
  const ConnectionResource& resource = found->second;
  const nlohmann::json& active = resource.active;
  if (!active.is_object()) return NmosNodeManager::Subscription{};
  // Active while enabled and some leg carries the stream: a leg switched off
  // by rtp_enabled false carries nothing (an event sender's leg has no such
  // switch).
  const auto enable = active.find("master_enable");
  bool carried = false;
  const auto legs = active.find("transport_params");
  if (legs != active.end() && legs->is_array() && !legs->empty()) {
    for (const auto& leg : *legs)
      carried |= !leg.is_object() || !leg.contains("rtp_enabled") || leg["rtp_enabled"] != false;
  } else {
    carried = true;
  }
  NmosNodeManager::Subscription subscription;
  subscription.active = enable != active.end() && enable->is_boolean() && enable->get<bool>() && carried;
  // Only an active resource names its peer, and a sender only while it sends
  // to one receiver (unicast): a parked sender or one sending to a multicast
  // group is subscribed to no receiver, whatever its last activation named.
  if (!subscription.active) return subscription;
  if (resource.is_sender && legs != active.end() && legs->is_array() && !legs->empty() && legs->front().is_object() &&
      IsMulticastAddress(JStr(legs->front(), "destination_ip")))
    return subscription;
  subscription.id = JStr(active, resource.is_sender ? "receiver_id" : "sender_id");
  return subscription;
}

void NmosConnectionManager::SetEventSenders(EventSenderProvider provider) { event_senders_ = std::move(provider); }
void NmosConnectionManager::SetOnActivated(Activated callback) { on_activated_ = std::move(callback); }

std::shared_ptr<OutboundStream> NmosConnectionManager::FindOutbound(std::uint32_t session_id) const {
  if (!outbound_) return nullptr;
  std::lock_guard hold(outbound_->mutex());
  const auto found = outbound_->streams().find(session_id);
  return found == outbound_->streams().end() ? nullptr : found->second;
}

nlohmann::json NmosConnectionManager::InitialSenderEndpoint(std::uint32_t session_id) const {
  nlohmann::json endpoint = {{"master_enable", false},
                             {"activation", DefaultActivation()},
                             {"receiver_id", nullptr},
                             {"transport_params", nlohmann::json::array()}};
  const auto stream = FindOutbound(session_id);
  if (!stream) return endpoint;
  SdpParams params;
  params.origin_address = MeshIdentity::Instance().AdvertisedAddress(interface_address_);
  const auto& destinations = stream->session_info().destinations;
  if (!destinations.empty()) {
    params.destination_address = DocumentAddress(destinations.front().ip_address);
    params.destination_port = static_cast<std::uint16_t>(destinations.front().port);
  }
  if (const auto sent_from = stream->source_port()) params.source_port = *sent_from;
  endpoint["master_enable"] = stream->rtp_sending_enabled.load();
  endpoint["transport_params"] = BuildSenderTransportParams(params);
  return endpoint;
}

nlohmann::json NmosConnectionManager::InitialReceiverEndpoint(std::uint64_t session_id) const {
  nlohmann::json endpoint = {
      {"master_enable", false},
      {"activation", DefaultActivation()},
      {"sender_id", nullptr},
      {"transport_file", {{"data", nullptr}, {"type", nullptr}}},
      {"transport_params", BuildReceiverTransportParams(interface_address_, "", "", kDefaultRtpPort, true)}};
  if (!inbound_) return endpoint;
  std::vector<std::shared_ptr<InboundStream>> inbound;
  for (const auto& [key, stream] : inbound_->GetInboundStreams())
    if (stream) inbound.push_back(stream);
  if (const auto stream = ReceiverStream(inbound, session_id)) {
    endpoint["master_enable"] = !stream->receive_off();
    endpoint["transport_params"] = nlohmann::json::array({ReceiverLeg(*stream)});
  }
  return endpoint;
}

std::shared_ptr<InboundStream> NmosConnectionManager::ReceiverStream(
    const std::vector<std::shared_ptr<InboundStream>>& inbound, std::uint64_t session_id) {
  std::shared_ptr<InboundStream> first;
  for (const auto& stream : inbound) {
    if (!stream || stream->session_id() != session_id) continue;
    if (!stream->redundant_leg()) return stream;
    if (!first) first = stream;
  }
  return first;
}

std::string NmosConnectionManager::DocumentAddress(const std::string& text) {
  if (text.empty()) return {};
  std::string address = ServiceUtils::getIpAddress(text);
  return address == "NOT FOUND" || address == "ERROR" ? std::string() : address;
}

nlohmann::json NmosConnectionManager::ReceiverLeg(const InboundStream& stream) const {
  const std::string address = DocumentAddress(stream.remote_address().ip_address);
  const bool multicast = IsMulticastAddress(address);
  return BuildReceiverTransportParams(interface_address_, multicast ? address : std::string(),
                                      multicast ? DocumentAddress(stream.remote_address().multicast_sender_ip) : address,
                                      static_cast<std::uint16_t>(stream.remote_address().port), true)[0];
}

std::string NmosConnectionManager::SenderTransportFile(std::uint32_t session_id) const {
  const auto stream = FindOutbound(session_id);
  if (!stream) return {};
  SdpParams params;
  const auto& session = stream->session_info();
  // A stream that sends nowhere has no file: no SDP describes it (its
  // connection line would name no address), and a receiver given one would
  // wait for nothing.
  if (session.destinations.empty()) return {};
  params.session_id = session.session_id;
  params.session_version = session.session_version;
  params.origin_address = MeshIdentity::Instance().AdvertisedAddress(interface_address_);
  params.session_name = session.name;
  // The address the name is sent to; a name that does not resolve stays as
  // given (a connection line may name a host).
  const std::string& named = session.destinations.front().ip_address;
  const std::string address = DocumentAddress(named);
  params.destination_address = address.empty() ? named : address;
  params.destination_port = static_cast<std::uint16_t>(session.destinations.front().port);
  params.multicast = IsMulticastAddress(params.destination_address);
  // The TTL its packets leave with: a TTL changed while the engine runs
  // reaches a sender when its socket is made anew, not before.
  if (const auto sent = stream->multicast_ttl()) {
    params.ttl = *sent;
  } else {
    params.ttl = multicast_ttl_source_ ? multicast_ttl_source_() : multicast_ttl_;
  }
  params.encoding = EncodingForFormat(stream->audio_format());
  params.sample_rate = stream->sample_rate();
  params.channels = stream->get_channel_count();
  params.packet_time_ms = static_cast<float>(PacketTimeMs(stream->packet_time(), stream->packet_time_custom_us()));
  params.ptp_grandmaster = PtpWorker::GetPtpMaster();
  params.ptp_domain = PtpWorker::GetDomain();
  params.free_running = free_running_clock_;
  params.local_mac = local_mac_;
  return BuildSenderSdp(params);
}

nlohmann::json NmosConnectionManager::SenderConstraints(std::uint32_t session_id) const {
  // A controller may move the stream to any address of its family and any
  // port (ValidatePatch checks the family); the source is this interface,
  // or the virtual IP while this engine holds it: the address its transport
  // file and its first staged and active documents then name, which a
  // controller sends back as it read it. The source port is the one its
  // packets leave from, once known: the engine sends from a port of the
  // system's choosing, and a port asked for would not be the one used.
  nlohmann::json sources = nlohmann::json::array({interface_address_});
  if (const std::string advertised = MeshIdentity::Instance().AdvertisedAddress(interface_address_);
      advertised != interface_address_)
    sources.push_back(advertised);
  nlohmann::json source_port = {{"minimum", 0}, {"maximum", 65535}};
  if (const auto stream = FindOutbound(session_id))
    if (const auto sent_from = stream->source_port()) source_port = {{"enum", {*sent_from}}};
  return nlohmann::json::array({{{"source_ip", {{"enum", std::move(sources)}}},
                                 {"destination_ip", nlohmann::json::object()},
                                 {"source_port", std::move(source_port)},
                                 {"destination_port", {{"minimum", 1}, {"maximum", 65535}}},
                                 {"rtp_enabled", {{"enum", {true, false}}}}}});
}

std::optional<RemoteAddressConfig> NmosConnectionManager::SenderDestination(std::uint32_t session_id) const {
  const auto stream = FindOutbound(session_id);
  if (!stream) return std::nullopt;
  const std::vector<RemoteAddressConfig> destinations = stream->session_info().destinations;
  if (destinations.empty()) return std::nullopt;
  return destinations.front();
}

nlohmann::json NmosConnectionManager::ReceiverConstraints() const {
  return nlohmann::json::array({{{"source_ip", nlohmann::json::object()},
                                 {"multicast_ip", nlohmann::json::object()},
                                 {"interface_ip", {{"enum", {interface_address_}}}},
                                 {"destination_port", {{"minimum", 1}, {"maximum", 65535}}},
                                 {"rtp_enabled", {{"enum", {true, false}}}}}});
}

std::vector<std::string> NmosConnectionManager::SenderIds() const {
  std::vector<std::string> ids;
  std::shared_lock hold(lock_);
  for (const auto& [id, resource] : resources_)
    if (resource.is_sender) ids.push_back(id);
  return ids;
}

std::vector<std::string> NmosConnectionManager::ReceiverIds() const {
  std::vector<std::string> ids;
  std::shared_lock hold(lock_);
  for (const auto& [id, resource] : resources_)
    if (!resource.is_sender) ids.push_back(id);
  return ids;
}

std::optional<NmosConnectionManager::ConnectionResource> NmosConnectionManager::Resource(const std::string& id) const {
  std::shared_lock hold(lock_);
  const auto found = resources_.find(id);
  if (found == resources_.end()) return std::nullopt;
  return found->second;
}

void NmosConnectionManager::Notify(const std::vector<std::string>& ids) const {
  if (!ids.empty() && on_activated_) on_activated_(ids);
}

}  // namespace nmos
