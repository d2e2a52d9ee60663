#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "AES67Worker.h"
#include "config/UnrestoredRemovals.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "mesh/MeshChannels.h"
#include "mesh/MeshIdentity.h"
#include "mesh/relays/MeshLineMembers.h"
#include "mesh/relays/MeshPartyLines.h"
#include "mesh/relays/MeshPullSet.h"
#include "mesh/MeshShares.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "partylines/PartyLineShown.h"
#include "RpcServer/audio/ArenaMessageAllocator.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/audio/DiagnosticService.h"
#include "RpcServer/audio/PartyLineMemberCheck.h"
#include "RpcServer/audio/PartyLineServiceFactory.h"
#include "config/delta/ProtoEquals.h"
#include "RpcServer/audio/RemoteChannelRefusal.h"
#include "RpcServer/reactors/SyncStreamEnd.h"
#include "config/delta/RequestCheck.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "logging/Log.h"
#include "scheduler/EventIdAllocator.h"
#include "scheduler/EventOwners.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "mesh_state.pb.h"
#include "partyline.grpc.pb.h"

namespace {

using audio_worker::AUDIO_ACTION_STATUS_FAIL;
using audio_worker::AUDIO_ACTION_STATUS_INVALID;
using audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

constexpr const char* kNoTranscription = "party line transcription is not available on this core";
constexpr const char* kNotShared = "this core does not share that party line";
// How often a member stream looks whether its client has gone.
constexpr std::chrono::milliseconds kCancelPoll{100};
// A peer's member stream looks for changes every 10 steps (every quarter of
// a refresh, when that is shorter) and sends the same list again after
// MeshPullSet::PeerRefresh(), by which the other core knows this one is
// still there.
constexpr std::chrono::milliseconds kPeerMembersStep{50};
// A transcript stream waits this long at a time for an event.
constexpr std::chrono::milliseconds kTranscriptPoll{250};
// Events a transcript stream holds for a client that does not read; the
// oldest go first.
constexpr std::size_t kTranscriptQueueLimit = 2000;
// The lines one transcript stream may name: it holds them as long as it runs,
// so a request of millions of ids made each stream hold hundreds of MB. A
// client that follows more names none, which follows every line.
constexpr int kMaxFollowedLines = 1024;

using TranscriptEvent = audio_worker::PartyLineTranscriptEvent;

// One line by its id, without copying the catalogue.
std::shared_ptr<PartyLine> FindLine(const std::shared_ptr<AES67Worker>& worker, std::uint32_t id) {
  const auto manager = worker ? worker->GetPartyLineManager() : nullptr;
  return manager ? manager->FindPartyLine(id) : nullptr;
}
using TranscriptFilter = std::function<bool(const TranscriptEvent&)>;

// The attached party-line transcription manager, process-wide.
std::mutex transcriptions_mutex;
std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> transcriptions;

std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> AttachedTranscriptions() {
  std::lock_guard hold(transcriptions_mutex);
  return transcriptions;
}

AudioChannelKey KeyOf(const audio_worker::AudioChannel& channel) {
  return {MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())), channel.channel_index()};
}

void FillChannel(AudioChannelKey key, audio_worker::AudioChannel* out) { AudioChannelKeyToProto(key, out); }

PartyLineConfig RecordFromProto(const audio_worker::PartyLine& line) {
  PartyLineConfig record(line.party_line_id(), line.party_line_name(), line.page(),
                         {line.categories().begin(), line.categories().end()});
  record.mesh_line_uuid = line.mesh_line_uuid();
  record.set_transcription(line.transcription());
  return record;
}

void FillLabeled(const AudioChannelManager::EnabledChannels& enabled, AudioChannelKey key,
                 audio_worker::LabeledAudioChannel* out) {
  FillChannel(key, out->mutable_audio_channel());
  if (AudioChannel* channel = AudioChannelManager::FindEnabled(enabled, key)) {
    out->mutable_audio_channel()->set_current_volume(channel->get_reported_volume());
    // get_activity counts from "never written" (0); the API's values from UNKNOWN.
    out->mutable_audio_channel()->set_activity(static_cast<audio_worker::ChannelActivity>(channel->get_activity() + 1));
    // An empty text is an unset one on the wire: it takes no string on the answer's arena.
    if (std::string label = channel->label(); !label.empty()) out->set_label(std::move(label));
  }
}

// The local members of one line, talkers with volume 0 and listeners with
// their listening level; mesh members are left out.
template <typename Response>
void FillMembers(const PartyLine& line, Response* response) {
  const PartyLineMembersSnapshot members = line.snapshot_members();
  response->clear_talkers();
  response->clear_listeners();
  for (const auto& key : members.talkers) {
    if (PartyLine::IsMeshMember(key)) continue;
    auto* channel = response->add_talkers();
    FillChannel(key, channel);
    channel->set_current_volume(0.0f);
  }
  for (const auto& [key, level] : members.listeners) {
    if (PartyLine::IsMeshMember(key)) continue;
    auto* channel = response->add_listeners();
    FillChannel(key, channel);
    channel->set_current_volume(static_cast<float>(level));
  }
}

void FillGetPartyLineMembersResponse(const PartyLineManager& manager, std::uint32_t line_id, std::int32_t user_data,
                                     audio_worker::GetPartyLineMembersResponse* response) {
  response->set_user_data(user_data);
  const auto line = manager.FindPartyLine(line_id);
  if (!line) {
    response->clear_talkers();
    response->clear_listeners();
    return;
  }
  FillMembers(*line, response);
}

// The member snapshots of one stream, built on the stream's handler thread
// whenever a change was told since the last one. The catalogue's callbacks run
// on the thread that changed a line and only mark the stream changed, so a
// client that stops reading never holds up a join, and a snapshot is always
// read after the last change told: one built on a changing thread could reach
// the stream after the newer one of a change on another thread, and the first
// one, read before the stream was subscribed, missed a change made meanwhile;
// either way the client was left showing members that had changed. Shared
// with the callbacks, so one that comes after the stream ended finds it alive
// and is simply never read.
template <typename Message>
class LatestSnapshot {
 public:
  // build: the present snapshot; nothing when it cannot be read any more.
  explicit LatestSnapshot(std::function<std::optional<Message>()> build) : build_(std::move(build)) {}
  void Changed() {
    {
      std::lock_guard hold(mutex_);
      changed_ = true;
    }
    ready_.notify_one();
  }
  // A snapshot read after the last change told, or nullopt when none was told within `wait`.
  std::optional<Message> Take(std::chrono::milliseconds wait) {
    {
      std::unique_lock hold(mutex_);
      ready_.wait_for(hold, wait, [this] { return changed_; });
      if (!changed_) return std::nullopt;
      changed_ = false;
    }
    return build_();
  }

 private:
  const std::function<std::optional<Message>()> build_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool changed_ = false;
};

// Browser (WebRTC) members carry the label of their panel session (its
// user's name). Read on the thread that answers or writes, never in the
// catalogue's callbacks: those run on the thread that changed a line, which
// may be a panel's own, and the labels are read under the panels' lock.
using SessionLabels = std::unordered_map<std::uint32_t, std::string>;

void LabelBrowserMembers(const SessionLabels& labels,
                         google::protobuf::RepeatedPtrField<audio_worker::AudioChannel>& members) {
  for (auto& member : members) {
    if (member.entity_type() != audio_worker::ENTITYTYPE_WEBRTC_CHANNEL) continue;
    if (const auto found = labels.find(member.session_id()); found != labels.end()) member.set_label(found->second);
  }
}

void LabelBrowserMembers(audio_worker::GetPartyLineMembersResponse& message) {
  const SessionLabels labels = DiagnosticService::SessionLabels();
  LabelBrowserMembers(labels, *message.mutable_talkers());
  LabelBrowserMembers(labels, *message.mutable_listeners());
}

void LabelBrowserMembers(audio_worker::StreamAllPartyLineMembersResponse& message) {
  const SessionLabels labels = DiagnosticService::SessionLabels();
  for (auto& entry : *message.mutable_memberships()) {
    LabelBrowserMembers(labels, *entry.mutable_talkers());
    LabelBrowserMembers(labels, *entry.mutable_listeners());
  }
}

// Writes every snapshot offered until the call is cancelled or the engine
// stops; a failed write is not noticed, the stream runs until then.
template <typename Message>
void WriteSnapshotsUntilCancelled(grpc::ServerContext* context, const SyncStreamEnd& end,
                                  LatestSnapshot<Message>& snapshots, grpc::ServerWriter<Message>* writer) {
  while (!end.Ended(context)) {
    if (auto message = snapshots.Take(kCancelPoll); message && !end.Ended(context)) {
      LabelBrowserMembers(*message);
      writer->Write(*message);
    }
  }
}

// The live events of one transcript stream, waiting for its handler thread.
// The manager's listener only queues here (on the publishing thread), so a
// slow client never holds up a transcriber. Shared with the listener, so a
// call that races with RemoveListener still finds it alive.
class EventQueue {
 public:
  void Offer(const TranscriptEvent& event) {
    {
      std::lock_guard hold(mutex_);
      if (events_.size() >= kTranscriptQueueLimit) events_.pop_front();
      events_.push_back(event);
    }
    ready_.notify_one();
  }
  std::optional<TranscriptEvent> Take(std::chrono::milliseconds wait) {
    std::unique_lock hold(mutex_);
    ready_.wait_for(hold, wait, [this] { return !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    TranscriptEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  std::deque<TranscriptEvent> TakeAll() {
    std::lock_guard hold(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TranscriptEvent> events_;
};

// Sends the initial events (statuses and backlog, read by `initial`), then
// every live event the filter passes, until the call ends or a write fails.
// The listener is registered before the backlog is read, so nothing published
// meanwhile is lost; what it queued while the backlog was read is held until
// the backlog is sent, and a held event the backlog already carries is
// dropped (as is a final segment kept before the read but published after it).
// heartbeat, when not 0: after that long without an event the stream sends an
// empty one (neither segment nor status), by which a peer core knows this one
// is still there on a quiet line.
grpc::Status PumpTranscripts(grpc::ServerContext* context, grpc::ServerWriter<TranscriptEvent>* writer,
                             const std::shared_ptr<orvex::stt::PartyLineTranscriptionManager>& manager,
                             const std::function<std::vector<TranscriptEvent>()>& initial,
                             const TranscriptFilter& filter,
                             std::chrono::milliseconds heartbeat = std::chrono::milliseconds::zero()) {
  const SyncStreamEnd end;
  auto queue = std::make_shared<EventQueue>();
  const std::uint64_t listener = manager->AddListener([queue, filter](const TranscriptEvent& event) {
    if (filter(event)) queue->Offer(event);
  });
  const std::vector<TranscriptEvent> first = initial();
  std::deque<TranscriptEvent> held = queue->TakeAll();
  std::multiset<std::string> sent_segments;
  std::multiset<std::string> sent_statuses;
  for (const auto& event : first)
    (event.has_segment() ? sent_segments : sent_statuses).insert(event.SerializeAsString());
  // True for an event the initial events already carried; each matches once.
  const auto already_sent = [&](const TranscriptEvent& event, bool was_held) {
    std::multiset<std::string>& sent = event.has_segment() ? sent_segments : sent_statuses;
    if (sent.empty() || (!event.has_segment() && !was_held)) return false;
    const auto found = sent.find(event.SerializeAsString());
    if (found == sent.end()) return false;
    sent.erase(found);
    return true;
  };
  bool open = true;
  for (const auto& event : first) {
    if (!(open = writer->Write(event))) break;
  }
  for (auto& event : held) {
    if (!open) break;
    if (!already_sent(event, true)) open = writer->Write(event);
  }
  held.clear();
  auto last_write = std::chrono::steady_clock::now();
  while (open && !end.Ended(context)) {
    const auto event = queue->Take(kTranscriptPoll);
    if (event && !already_sent(*event, false)) {
      open = writer->Write(*event);
      last_write = std::chrono::steady_clock::now();
    } else if (heartbeat != std::chrono::milliseconds::zero() &&
               std::chrono::steady_clock::now() - last_write >= heartbeat) {
      open = writer->Write(TranscriptEvent());
      last_write = std::chrono::steady_clock::now();
    }
  }
  manager->RemoveListener(listener);
  return end.Status();
}

// The segment's or status's line (0 for an empty event).
std::uint32_t LineOf(const TranscriptEvent& event) {
  if (event.has_segment()) return event.segment().party_line_id();
  if (event.has_status()) return event.status().party_line_id();
  return 0;
}

// A status passes; a segment when partials are wanted or it is final.
bool PassesPartials(const TranscriptEvent& event, bool include_partials) {
  if (event.has_status()) return true;
  return event.has_segment() && (include_partials || event.segment().segment().is_final());
}

// The reading of every line is answered on the library's callback threads:
// it only copies the lines under their lock, so it runs to its end there
// without a hand-over to the pool and back. The other calls, which may wait
// (a transcriber stopped, a stream joined), keep the pool's threads.
using PartyLineServiceBase = audio_worker::PartyLineService::WithCallbackMethod_GetPartyLines<
    audio_worker::PartyLineService::Service>;

class PartyLineService final : public PartyLineServiceBase {
 public:
  PartyLineService(std::shared_ptr<AES67Worker> worker, std::shared_ptr<AudioChannelManager> channels,
                   PartyLineLeaveHook on_leave, PartyLineRemovedHook on_remove, PartyLineAddedHook on_add)
      : worker_(std::move(worker)),
        channels_(std::move(channels)),
        on_leave_(std::move(on_leave)),
        on_remove_(std::move(on_remove)),
        on_add_(std::move(on_add)) {
    SetMessageAllocatorFor_GetPartyLines(&read_messages_);
  }

  grpc::ServerUnaryReactor* GetPartyLines(grpc::CallbackServerContext* context,
                                          const audio_worker::GetPartyLinesRequest* request,
                                          audio_worker::GetPartyLinesResponse* response) override {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(ReadPartyLines(request, response));
    return reactor;
  }

  // The ids a line may take, judged here for every path that adds one (a
  // client, an applied configuration, the stored configuration at start).
  // Id 0 is no line's: the members' subscribers are told 0 when every line
  // changed at once, so a line 0 would be read as all of them. Ids from the
  // scheduled-event band up are the events' own: such a line is never stored
  // (it would be gone after a restart), its members count as remote ones and
  // roles grant it as an event's line.
  static std::string LineIdProblem(std::uint32_t id) {
    if (id == 0) return "party_line_id 0 is no line's (it stands for every line); a party line takes an id from 1";
    return EventLineProblem(id);
  }

  // An id of the scheduled-event band: a line only its event makes, changes
  // and removes (a client that removed it would leave the event showing the
  // line as built, its peers talking into no line).
  static std::string EventLineProblem(std::uint32_t id) {
    if (id < orvex::EventIdAllocator::kBandFirst) return {};
    std::ostringstream band;
    band << std::hex << std::showbase << orvex::EventIdAllocator::kBandFirst;
    return "party_line_id " + std::to_string(id) + " is in the band of scheduled events' own lines (" + band.str() +
           " and up)";
  }

  // A line as every path that makes or changes one judges it (AddPartyLines,
  // UpdatePartyLines, a configuration replaced or applied): its fields as any
  // item's, a name, an id a line may take. An update carries the whole line,
  // so a nameless one would blank the running line's name.
  static std::string LineProblem(const audio_worker::PartyLine& line) {
    if (std::string problem = RequestCheck::Problem(line); !problem.empty()) return problem;
    if (line.party_line_name().empty()) return "a party line needs a party_line_name";
    return LineIdProblem(line.party_line_id());
  }

  static audio_worker::AudioActionStatus SendPartyLineToAes67Worker(const std::shared_ptr<AES67Worker>& worker,
                                                                    const audio_worker::PartyLine& line) {
    LOG(INFO) << "SendPartyLineToAes67Worker: id=" << line.party_line_id() << " name='" << line.party_line_name()
              << "'" << " page='" << line.page() << "'" << " categories_count=" << line.categories_size();
    for (int i = 0; i < line.categories_size(); ++i) LOG(INFO) << "  category[" << i << "]='" << line.categories(i) << "'";
    if (const std::string problem = LineIdProblem(line.party_line_id()); !problem.empty()) {
      LOG(ERROR) << "refusing party line " << line.party_line_id() << ", " << problem;
      return AUDIO_ACTION_STATUS_INVALID;
    }
    if (!worker || !worker->AddPartyLine(RecordFromProto(line), PartyLinePanelAccess{})) {
      return AUDIO_ACTION_STATUS_FAIL;
    }
    if (const auto manager = AttachedTranscriptions()) manager->Configure(line.party_line_id(), line.transcription());
    return AUDIO_ACTION_STATUS_SUCCESS;
  }

  // The join request of one member a new line names.
  static audio_worker::JoinPartyLineRequest MemberJoin(const audio_worker::PartyLine& line,
                                                       const audio_worker::LabeledAudioChannel& member, bool talker) {
    audio_worker::JoinPartyLineRequest request;
    request.set_party_line_id(line.party_line_id());
    *(talker ? request.mutable_talk_channel() : request.mutable_listen_channel()) = member.audio_channel();
    return request;
  }

  // One item's answer: its status and, when refused, why.
  struct ItemAnswer {
    audio_worker::AudioActionStatus status = AUDIO_ACTION_STATUS_SUCCESS;
    std::string error;
  };

  // The first member a new line names that could not join it here, checked
  // before the line is made: a line is made with every member it names or
  // not at all.
  std::optional<ItemAnswer> RefusedMember(const audio_worker::PartyLine& line) const {
    if (!worker_) return std::nullopt;
    for (const bool talker : {true, false})
      for (const auto& member : talker ? line.talkers() : line.listeners()) {
        const PartyLineMemberCheck::Finding finding = PartyLineMemberCheck::Check(*worker_, MemberJoin(line, member, talker));
        if (finding.verdict == PartyLineMemberCheck::Verdict::kUsable) continue;
        return ItemAnswer{finding.verdict == PartyLineMemberCheck::Verdict::kInvalid ? AUDIO_ACTION_STATUS_INVALID
                                                                                     : AUDIO_ACTION_STATUS_FAIL,
                          finding.reason};
      }
    return std::nullopt;
  }

  // The talkers and listeners a new line names join it as JoinPartyLine joins
  // them. One that cannot join after all (its channel went between the check
  // and the join) takes the line and the members that joined away again.
  ItemAnswer JoinGivenMembers(const audio_worker::PartyLine& line) {
    std::vector<audio_worker::JoinPartyLineRequest> joined;
    for (const bool talker : {true, false})
      for (const auto& member : talker ? line.talkers() : line.listeners()) {
        auto request = MemberJoin(line, member, talker);
        const PartyLineJoin outcome = JoinCheckedMember(request, "AddPartyLines");
        if (outcome == PartyLineJoin::kJoined) {
          joined.push_back(std::move(request));
          continue;
        }
        for (const auto& made : joined)
          RuntimePartyLineMembers::Instance().Leave(made.party_line_id(),
                                                    made.has_talk_channel() ? &made.talk_channel() : nullptr,
                                                    made.has_listen_channel() ? &made.listen_channel() : nullptr);
        if (worker_) worker_->RemovePartyLine(line.party_line_id());
        if (const auto manager = AttachedTranscriptions()) manager->Forget(line.party_line_id());
        return {outcome == PartyLineJoin::kInvalid ? AUDIO_ACTION_STATUS_INVALID : AUDIO_ACTION_STATUS_FAIL,
                std::string("its ") + (talker ? "talker" : "listener") + " (entity type " +
                    std::to_string(member.audio_channel().entity_type()) + ", session " +
                    std::to_string(member.audio_channel().session_id()) + ", channel " +
                    std::to_string(member.audio_channel().channel_index()) + ") could not join it"};
      }
    return {};
  }

  // One line of AddPartyLines, made with its members or not at all.
  ItemAnswer AddOneLine(const audio_worker::PartyLine& line, int index) {
    const std::string item = "party line " + std::to_string(line.party_line_id());
    const auto refuse = [&item](ItemAnswer answer) {
      LOG(ERROR) << "AddPartyLines: refusing " << item << ", " << answer.error;
      return answer;
    };
    if (std::string problem = LineProblem(line); !problem.empty())
      return refuse({AUDIO_ACTION_STATUS_INVALID, std::move(problem)});
    LOG(INFO) << "AddPartyLines[" << index << "]: id=" << line.party_line_id() << " name='" << line.party_line_name()
              << "'" << " page='" << line.page() << "'" << " categories_count=" << line.categories_size();
    if (auto refused = RefusedMember(line)) return refuse(std::move(*refused));
    if (SendPartyLineToAes67Worker(worker_, line) != AUDIO_ACTION_STATUS_SUCCESS) {
      const bool exists = worker_ && FindLine(worker_, line.party_line_id()) != nullptr;
      return refuse({AUDIO_ACTION_STATUS_FAIL, exists ? "a party line with this id exists already"
                                         : worker_ ? PartyLineManager::NoRoomProblem()
                                                   : "the engine could not add it"});
    }
    if (ItemAnswer joined = JoinGivenMembers(line); joined.status != AUDIO_ACTION_STATUS_SUCCESS) {
      joined.error += ", so the line is not made";
      return refuse(std::move(joined));
    }
    MeshShares::Instance().Set(kEntityTypePartyLine, line.party_line_id(), line.intramesh_global());
    // The members the configuration keeps for a line of this id (a change
    // set removed it, they stayed configured) talk and listen on it again,
    // as a change set adding it or a restart joins them.
    if (on_add_) on_add_(line.party_line_id());
    return {};
  }

  // What a reading of one or more lines takes once, when it begins: the
  // enabled channels (its members' volume, activity and label), the lines'
  // event owners, the shared entities and the lines' transcription settings.
  struct LinesReading {
    AudioChannelManager::EnabledChannels enabled;
    std::map<std::uint32_t, orvex::EventOwner> owners;
    std::vector<std::pair<std::int32_t, std::uint32_t>> shared;
    std::map<std::uint32_t, audio_worker::PartyLineTranscription> transcriptions;

    bool Shared(std::uint32_t id) const {
      return std::binary_search(shared.begin(), shared.end(), std::pair<std::int32_t, std::uint32_t>{kEntityTypePartyLine, id});
    }
  };

  static LinesReading BeginReading(const std::shared_ptr<AudioChannelManager>& channels) {
    return {channels ? channels->GetEnabledChannels() : AudioChannelManager::EnabledChannels(),
            orvex::EventOwners::Instance().OwnersOf(kEntityTypePartyLine), MeshShares::Instance().All(),
            TranscriptionSettings()};
  }

  static std::map<std::uint32_t, audio_worker::PartyLineTranscription> TranscriptionSettings() {
    const auto manager = AttachedTranscriptions();
    return manager ? manager->ConfiguredSettings() : std::map<std::uint32_t, audio_worker::PartyLineTranscription>();
  }

  // One line as the API shows it, copied through `shown` (kept from line to
  // line by a reading of many, so that its lists are not allocated anew for
  // each). Empty texts are left unset, as the wire carries them.
  static bool ExtractAes67WorkerPartyLine(const LinesReading& reading, const std::shared_ptr<PartyLine>& line,
                                          audio_worker::PartyLine* out, PartyLineShown& shown) {
    line->snapshot_shown(shown);
    out->set_party_line_id(line->id());
    if (!shown.label.empty()) out->set_party_line_name(shown.label);
    if (!shown.page.empty()) out->set_page(shown.page);
    if (const auto owner = reading.owners.find(line->id()); owner != reading.owners.end())
      orvex::EventOwners::AppendActivatorOf(out->mutable_activators(), owner->second);
    out->set_intramesh_global(reading.Shared(line->id()));
    if (!shown.mesh_line_uuid.empty()) out->set_mesh_line_uuid(shown.mesh_line_uuid);
    for (const auto& category : shown.categories) out->add_categories(category);
    // Shown, and so stored, while on or while it names a model.
    if (const auto settings = reading.transcriptions.find(line->id());
        settings != reading.transcriptions.end() &&
        (settings->second.enabled() || !settings->second.model_id().empty()))
      *out->mutable_transcription() = settings->second;
    for (const auto& key : shown.members.talkers) {
      if (!PartyLine::IsMeshMember(key)) FillLabeled(reading.enabled, key, out->add_talkers());
    }
    for (const auto& [key, level] : shown.members.listeners) {
      if (!PartyLine::IsMeshMember(key)) FillLabeled(reading.enabled, key, out->add_listeners());
    }
    return true;
  }

  grpc::Status AddPartyLines(grpc::ServerContext*, const audio_worker::AddPartyLinesRequest* request,
                             audio_worker::AddPartyLinesResponse* response) override {
    // Each line is answered with a status and a text: past the bound the
    // answer outgrows what a client receives, though the lines were made.
    if (const std::string problem = RequestCheck::ItemsProblem("AddPartyLines", "party lines", request->partylines_size());
        !problem.empty()) {
      LOG(WARNING) << problem;
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, problem};
    }
    if (MeshChannels::Instance().ContainsRemote(*request)) return RemoteChannelRefusal("AddPartyLines", *request);
    LOG(INFO) << "PartyLineService::AddPartyLines count=" << request->partylines_size();
    response->set_user_data(request->user_data());
    for (int i = 0; i < request->partylines_size(); ++i) {
      ItemAnswer answer = AddOneLine(request->partylines(i), i);
      response->add_status(answer.status);
      response->add_errors(std::move(answer.error));
    }
    return grpc::Status::OK;
  }

  grpc::Status RemovePartyLines(grpc::ServerContext*, const audio_worker::RemovePartyLinesRequest* request,
                                audio_worker::RemovePartyLinesResponse* response) override {
    LOG(INFO) << "PartyLineService::RemovePartyLines";
    response->set_user_data(request->user_data());
    for (const auto id : request->party_line_id()) {
      if (const std::string problem = EventLineProblem(id); !problem.empty()) {
        LOG(ERROR) << "RemovePartyLines: refusing party line " << id << ", " << problem
                   << "; cancelling its event removes it";
        response->add_status(AUDIO_ACTION_STATUS_INVALID);
        continue;
      }
      const bool removed = worker_ && worker_->RemovePartyLine(id);
      if (removed) {
        if (const auto manager = AttachedTranscriptions()) manager->Forget(id);
        // Its configured members went with it (its joins go with the line):
        // a line added again under the id starts without them.
        if (on_remove_) on_remove_(id);
      }
      response->add_status(UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kPartyLine, id, removed) ? AUDIO_ACTION_STATUS_SUCCESS
                                                                                   : AUDIO_ACTION_STATUS_FAIL);
    }
    return grpc::Status::OK;
  }

  grpc::Status UpdatePartyLines(grpc::ServerContext*, const audio_worker::UpdatePartyLinesRequest* request,
                                audio_worker::UpdatePartyLinesResponse* response) override {
    if (MeshChannels::Instance().ContainsRemote(*request)) return RemoteChannelRefusal("UpdatePartyLines", *request);
    LOG(INFO) << "PartyLineService::UpdatePartyLines";
    response->set_user_data(request->user_data());
    for (const auto& line : request->partylines()) {
      const std::string item = "party line " + std::to_string(line.party_line_id());
      if (const std::string problem = LineProblem(line); !problem.empty()) {
        LOG(ERROR) << "UpdatePartyLines: refusing " << item << ", " << problem;
        response->add_status(AUDIO_ACTION_STATUS_INVALID);
        continue;
      }
      if (!worker_ || !worker_->UpdatePartyLine(RecordFromProto(line))) {
        LOG(ERROR) << "UpdatePartyLines: could not update " << item
                   << (HasLine(line.party_line_id()) ? ", " + PartyLineManager::NoRoomProblem()
                                                     : std::string(", there is no such party line"));
        response->add_status(AUDIO_ACTION_STATUS_FAIL);
        continue;
      }
      MeshShares::Instance().Set(kEntityTypePartyLine, line.party_line_id(), line.intramesh_global());
      if (const auto manager = AttachedTranscriptions()) manager->Configure(line.party_line_id(), line.transcription());
      response->add_status(AUDIO_ACTION_STATUS_SUCCESS);
    }
    return grpc::Status::OK;
  }

  bool HasLine(std::uint32_t id) const { return FindLine(worker_, id) != nullptr; }

  static grpc::Status NoLine(std::uint32_t id) {
    return {grpc::StatusCode::NOT_FOUND, "no party line " + std::to_string(id)};
  }

  grpc::Status GetPartyLine(grpc::ServerContext*, const audio_worker::GetPartyLineRequest* request,
                            audio_worker::GetPartyLineResponse* response) override {
    LOG(INFO) << "PartyLineService::GetPartyLine " << request->party_line_id();
    response->set_user_data(request->user_data());
    const auto line = FindLine(worker_, request->party_line_id());
    if (!line) return NoLine(request->party_line_id());
    PartyLineShown shown;
    ExtractAes67WorkerPartyLine(BeginReading(channels_), line, response->mutable_partyline(), shown);
    return grpc::Status::OK;
  }

  grpc::Status ReadPartyLines(const audio_worker::GetPartyLinesRequest*,
                              audio_worker::GetPartyLinesResponse* response) {
    LOG(INFO) << "PartyLineService::GetPartyLines";
    if (!worker_) return grpc::Status::OK;
    const auto manager = worker_->GetPartyLineManager();
    if (!manager) return grpc::Status::OK;
    const LinesReading reading = BeginReading(channels_);
    const auto lines = manager->PartyLinesInIdOrder();
    response->mutable_partylines()->Reserve(static_cast<int>(lines.size()));
    PartyLineShown shown;
    for (const auto& line : lines) {
      if (line) ExtractAes67WorkerPartyLine(reading, line, response->add_partylines(), shown);
    }
    return grpc::Status::OK;
  }

  grpc::Status JoinPartyLine(grpc::ServerContext*, const audio_worker::JoinPartyLineRequest* request,
                             audio_worker::JoinPartyLineResponse* response) override {
    if (MeshChannels::Instance().ContainsRemote(*request)) return RemoteChannelRefusal("JoinPartyLine", *request);
    LOG(INFO) << "PartyLineService::JoinPartyLine";
    response->set_user_data(request->user_data());
    // A join to a line that is not here keeps its FAIL, which the runtime
    // replication and every caller read; the log says why.
    if ((request->has_talk_channel() || request->has_listen_channel()) && !HasLine(request->party_line_id())) {
      LOG(WARNING) << "JoinPartyLine: no party line " << request->party_line_id();
      response->set_status(AUDIO_ACTION_STATUS_FAIL);
      return grpc::Status::OK;
    }
    switch (JoinCheckedMember(*request, "JoinPartyLine")) {
      case PartyLineJoin::kJoined:
        response->set_status(AUDIO_ACTION_STATUS_SUCCESS);
        break;
      case PartyLineJoin::kInvalid:
        response->set_status(AUDIO_ACTION_STATUS_INVALID);
        break;
      case PartyLineJoin::kFailed:
        response->set_status(AUDIO_ACTION_STATUS_FAIL);
        break;
    }
    return grpc::Status::OK;
  }

  grpc::Status LeavePartyLine(grpc::ServerContext*, const audio_worker::LeavePartyLineRequest* request,
                              audio_worker::LeavePartyLineResponse* response) override {
    if (MeshChannels::Instance().ContainsRemote(*request)) return RemoteChannelRefusal("LeavePartyLine", *request);
    LOG(INFO) << "PartyLineService::LeavePartyLine";
    response->set_user_data(request->user_data());
    const bool talk = request->has_talk_channel();
    const bool listen = request->has_listen_channel();
    if (!talk && !listen) {
      LOG(ERROR) << "LeavePartyLine: neither talk_channel nor listen_channel set";
      response->set_status(AUDIO_ACTION_STATUS_INVALID);
      return grpc::Status::OK;
    }
    const AudioChannelKey talk_key = talk ? KeyOf(request->talk_channel()) : AudioChannelKey{0, -1};
    const AudioChannelKey listen_key = listen ? KeyOf(request->listen_channel()) : AudioChannelKey{0, -1};
    const std::uint32_t id = request->party_line_id();
    bool last = false;
    if (talk) last = worker_ && worker_->PartyLineLeaveTalk(id, talk_key, listen_key.key, listen_key.channel_index);
    if (listen && (!talk || last)) {
      last = worker_ && worker_->PartyLineLeaveListen(id, listen_key, talk_key.key, talk_key.channel_index);
    }
    // A side is forgotten (the runtime record, the configured member) once its
    // channel is off the line, whatever the answer: a listen side not tried,
    // its talk side having failed, stays on the line and so stays recorded,
    // where it was forgotten and gone after a restart.
    PartyLine::Membership membership;
    if (const auto line = FindLine(worker_, id)) membership = line->get_membership();
    const auto on_line = [](const auto& members, const AudioChannelKey& key) {
      return std::any_of(members.begin(), members.end(), [&](const auto& member) { return member.key == key; });
    };
    const audio_worker::AudioChannel* talk_channel =
        talk && !on_line(membership.talkers, talk_key) ? &request->talk_channel() : nullptr;
    const audio_worker::AudioChannel* listen_channel =
        listen && !on_line(membership.listeners, listen_key) ? &request->listen_channel() : nullptr;
    if (talk_channel || listen_channel) {
      RuntimePartyLineMembers::Instance().Leave(id, talk_channel, listen_channel);
      if (on_leave_) on_leave_(id, talk_channel, listen_channel);
    }
    response->set_status(last ? AUDIO_ACTION_STATUS_SUCCESS : AUDIO_ACTION_STATUS_FAIL);
    return grpc::Status::OK;
  }

  grpc::Status GetPartyLineMembers(grpc::ServerContext*, const audio_worker::GetPartyLineMembersRequest* request,
                                   audio_worker::GetPartyLineMembersResponse* response) override {
    LOG(INFO) << "PartyLineService::GetPartyLineMembers";
    const auto manager = worker_ ? worker_->GetPartyLineManager() : nullptr;
    if (!manager) return grpc::Status::OK;
    FillGetPartyLineMembersResponse(*manager, request->party_line_id(), request->user_data(), response);
    LabelBrowserMembers(*response);
    if (request->include_mesh())
      if (const auto mesh_members = MeshLineMembers::Current())
        for (auto& member : mesh_members->Remote(request->party_line_id())) *response->add_remote_members() = std::move(member);
    // A line that is not here has no members to list: an empty answer would say it has none.
    if (response->remote_members_size() == 0 && !HasLine(request->party_line_id()))
      return NoLine(request->party_line_id());
    return grpc::Status::OK;
  }

  grpc::Status StreamPartyLineMembers(grpc::ServerContext* context,
                                      const audio_worker::GetPartyLineMembersRequest* request,
                                      grpc::ServerWriter<audio_worker::GetPartyLineMembersResponse>* writer) override {
    LOG(INFO) << "PartyLineService::StreamPartyLineMembers";
    if (!worker_) return grpc::Status::OK;
    const auto manager = worker_->GetPartyLineManager();
    if (!manager) {
      LOG(ERROR) << "StreamPartyLineMembers: party line manager unavailable";
      return grpc::Status::OK;
    }
    const std::uint32_t line_id = request->party_line_id();
    const std::int32_t user_data = request->user_data();
    const std::weak_ptr<PartyLineManager> weak_manager = manager;
    auto snapshots = std::make_shared<LatestSnapshot<audio_worker::GetPartyLineMembersResponse>>(
        [weak_manager, line_id, user_data]() -> std::optional<audio_worker::GetPartyLineMembersResponse> {
          const auto owner = weak_manager.lock();
          if (!owner) return std::nullopt;
          audio_worker::GetPartyLineMembersResponse message;
          FillGetPartyLineMembersResponse(*owner, line_id, user_data, &message);
          return message;
        });
    // Subscribed before the first snapshot is read, so no change falls between.
    const auto id = manager->RegisterPartyLineMembersSubscriber(line_id, [snapshots](std::uint32_t) { snapshots->Changed(); });
    const SyncStreamEnd end;
    if (!context->IsCancelled()) snapshots->Changed();
    WriteSnapshotsUntilCancelled(context, end, *snapshots, writer);
    manager->UnregisterPartyLineMembersSubscriber(id);
    return end.Status();
  }

  grpc::Status StreamAllPartyLineMembers(
      grpc::ServerContext* context, const audio_worker::StreamAllPartyLineMembersRequest* request,
      grpc::ServerWriter<audio_worker::StreamAllPartyLineMembersResponse>* writer) override {
    LOG(INFO) << "PartyLineService::StreamAllPartyLineMembers";
    if (!worker_) return grpc::Status::OK;
    const auto manager = worker_->GetPartyLineManager();
    if (!manager) {
      LOG(ERROR) << "StreamAllPartyLineMembers: party line manager unavailable";
      return grpc::Status::OK;
    }
    const std::int32_t user_data = request->user_data();
    const std::weak_ptr<PartyLineManager> weak_manager = manager;
    auto snapshots = std::make_shared<LatestSnapshot<audio_worker::StreamAllPartyLineMembersResponse>>(
        [weak_manager, user_data]() -> std::optional<audio_worker::StreamAllPartyLineMembersResponse> {
          const auto owner = weak_manager.lock();
          if (!owner) return std::nullopt;
          audio_worker::StreamAllPartyLineMembersResponse message;
          message.set_user_data(user_data);
          for (const auto& [id, line] : owner->GetPartyLines()) {
            if (!line) continue;
            auto* entry = message.add_memberships();
            entry->set_party_line_id(id);
            FillMembers(*line, entry);
          }
          return message;
        });
    // Subscribed before the first snapshot is read, so no change falls between.
    const auto id = manager->RegisterAllPartyLineMembersSubscriber([snapshots](std::uint32_t) { snapshots->Changed(); });
    const SyncStreamEnd end;
    if (!context->IsCancelled()) snapshots->Changed();
    WriteSnapshotsUntilCancelled(context, end, *snapshots, writer);
    manager->UnregisterAllPartyLineMembersSubscriber(id);
    return end.Status();
  }

  // Statuses of the requested lines (all when none are named), their kept
  // segments of the last backlog_seconds, then live events.
  grpc::Status StreamPartyLineTranscripts(grpc::ServerContext* context,
                                          const audio_worker::StreamPartyLineTranscriptsRequest* request,
                                          grpc::ServerWriter<TranscriptEvent>* writer) override {
    const auto manager = AttachedTranscriptions();
    if (!manager) return {grpc::StatusCode::UNAVAILABLE, kNoTranscription};
    if (request->party_line_ids_size() > kMaxFollowedLines)
      return {grpc::StatusCode::INVALID_ARGUMENT,
              "party_line_ids names " + std::to_string(request->party_line_ids_size()) +
                  " lines, over the limit of " + std::to_string(kMaxFollowedLines) +
                  "; name none to follow every line"};
    const std::set<std::uint32_t> requested(request->party_line_ids().begin(), request->party_line_ids().end());
    const int backlog_seconds = request->backlog_seconds();
    const auto initial = [&manager, &requested, backlog_seconds] {
      std::vector<TranscriptEvent> events;
      for (auto& status : manager->Statuses()) {
        if (requested.empty() || requested.contains(status.party_line_id()))
          *events.emplace_back().mutable_status() = std::move(status);
      }
      std::set<std::uint32_t> lines = requested;
      if (lines.empty())
        for (const auto& status : manager->Statuses()) lines.insert(status.party_line_id());
      for (const std::uint32_t line : lines)
        for (auto& event : manager->Backlog(line, backlog_seconds)) events.push_back(std::move(event));
      return events;
    };
    const bool partials = request->include_partials();
    return PumpTranscripts(context, writer, manager, initial, [requested, partials](const TranscriptEvent& event) {
      if (!requested.empty() && !requested.contains(LineOf(event))) return false;
      return PassesPartials(event, partials);
    });
  }

  // What this core itself contributes to a shared line, for another core:
  // segments spoken here and this core's statuses, never what it received.
  grpc::Status StreamPeerPartyLineTranscripts(grpc::ServerContext* context,
                                              const audio_worker::StreamPeerPartyLineTranscriptsRequest* request,
                                              grpc::ServerWriter<TranscriptEvent>* writer) override {
    const auto manager = AttachedTranscriptions();
    if (!manager) return {grpc::StatusCode::UNAVAILABLE, kNoTranscription};
    const std::int32_t core = MeshIdentity::Instance().CoreId();
    const std::optional<std::uint32_t> line = SharedLineWithUuid(request->line_uuid());
    if (!line) return {grpc::StatusCode::NOT_FOUND, kNotShared};
    // This core's events of the line that carries the uuid when they come: a
    // line removed and added again under another number goes on being told.
    const auto own = [uuid = request->line_uuid(), core](const TranscriptEvent& event) {
      std::uint32_t of = 0;
      if (event.has_segment() && event.segment().speaker_core_id() == core) {
        of = event.segment().party_line_id();
      } else if (event.has_status() && event.status().core_id() == core) {
        of = event.status().party_line_id();
      } else {
        return false;
      }
      const std::optional<std::uint32_t> now = SharedLineWithUuid(uuid);
      return now && *now == of;
    };
    const std::int64_t since = request->since_unix_ms();
    const int backlog_seconds = request->backlog_seconds();
    const auto initial = [&manager, &own, line = *line, since, backlog_seconds] {
      std::vector<TranscriptEvent> events =
          since > 0 ? manager->BacklogSince(line, since) : manager->Backlog(line, backlog_seconds);
      std::erase_if(events, [&own](const TranscriptEvent& event) { return !own(event); });
      return events;
    };
    const bool partials = request->include_partials();
    return PumpTranscripts(
        context, writer, manager, initial,
        [own, partials](const TranscriptEvent& event) { return own(event) && PassesPartials(event, partials); },
        MeshPullSet::PeerRefresh());
  }

  // This core's members of a shared line, to another core: at once, then on
  // every change and at least every refresh (10 s by default), until the
  // caller goes. The line is looked up by its uuid on every pass: a line
  // removed and added again under another number, or a uuid moved to
  // another line, is served as it is now; while no line shares the uuid the
  // list is empty (the caller lets the call go once the export has gone).
  grpc::Status StreamPeerPartyLineMembers(grpc::ServerContext* context,
                                          const audio_worker::StreamPeerPartyLineMembersRequest* request,
                                          grpc::ServerWriter<audio_worker::PeerPartyLineMembers>* writer) override {
    if (!MeshPartyLines::Instance().LineWithUuid(request->line_uuid()))
      return {grpc::StatusCode::NOT_FOUND, kNotShared};
    std::string last;
    auto last_sent = std::chrono::steady_clock::time_point{};
    bool sent = false;
    const auto refresh = MeshPullSet::PeerRefresh();
    const int steps = static_cast<int>(std::clamp<std::int64_t>(refresh / (4 * kPeerMembersStep), 1, 10));
    const SyncStreamEnd end;
    while (!end.Ended(context)) {
      audio_worker::PeerPartyLineMembers message;
      const std::int32_t self = MeshIdentity::Instance().CoreId();
      if (const auto line = MeshPartyLines::Instance().LineWithUuid(request->line_uuid()))
        for (auto& member : MeshLineMembers::LocalMembers(*line)) {
          member.set_core_id(self);
          *message.add_members() = std::move(member);
        }
      std::string bytes = proto_equals::DeterministicBytes(message);
      const auto now = std::chrono::steady_clock::now();
      if (!sent || bytes != last || now - last_sent >= refresh) {
        if (!writer->Write(message)) break;
        sent = true;
        last = std::move(bytes);
        last_sent = now;
      }
      for (int step = 0; step < steps && !end.Ended(context); ++step) std::this_thread::sleep_for(kPeerMembersStep);
    }
    return end.Status();
  }

 private:
  // A client's join is taken or refused whole: a talker whose listen side
  // cannot join (it listens to the line already) is not left talking on the
  // line, heard by its listeners while the answer says FAIL and no record
  // keeps it. (Automation asks each side again on its own, and a standby's
  // rejoin takes the side it lacks, so the shared join keeps a joined side.)
  PartyLineJoin JoinCheckedMember(const audio_worker::JoinPartyLineRequest& request, const char* what) {
    const bool both = request.has_talk_channel() && request.has_listen_channel();
    const auto line = both ? FindLine(worker_, request.party_line_id()) : nullptr;
    const auto listens = [&](const AudioChannelKey& key) {
      for (const auto& listener : line->get_membership().listeners)
        if (listener.key == key) return true;
      return false;
    };
    const auto talks = [&](const AudioChannelKey& key) {
      for (const auto& talker : line->get_membership().talkers)
        if (talker.key == key) return true;
      return false;
    };
    if (line && listens(KeyOf(request.listen_channel()))) {
      LOG(ERROR) << what << ": could not join the listener to party line " << request.party_line_id()
                 << ", it listens to it already";
      return PartyLineJoin::kFailed;
    }
    const bool talked = line && talks(KeyOf(request.talk_channel()));
    const PartyLineJoin outcome = JoinPartyLineMember(worker_, request, what);
    // The listen side joined meanwhile by another caller: the talk side this join made goes again.
    if (outcome == PartyLineJoin::kFailed && line && !talked && talks(KeyOf(request.talk_channel()))) {
      const AudioChannelKey listen = KeyOf(request.listen_channel());
      worker_->PartyLineLeaveTalk(request.party_line_id(), KeyOf(request.talk_channel()), listen.key,
                                  listen.channel_index);
    }
    return outcome;
  }

  // The lowest-id line this core shares with the mesh under that mesh line
  // uuid; none for an empty uuid.
  // The shared line of a mesh line uuid, as the mesh party lines know it.
  static std::optional<std::uint32_t> SharedLineWithUuid(const std::string& uuid) {
    return MeshPartyLines::Instance().LineWithUuid(uuid);
  }

  const std::shared_ptr<AES67Worker> worker_;
  const std::shared_ptr<AudioChannelManager> channels_;
  const PartyLineLeaveHook on_leave_;
  const PartyLineRemovedHook on_remove_;
  const PartyLineAddedHook on_add_;
  // Each GetPartyLines builds its answer (a submessage per line and member) on
  // an arena of its own.
  ArenaMessageAllocator<audio_worker::GetPartyLinesRequest, audio_worker::GetPartyLinesResponse> read_messages_;
};

}  // namespace

PartyLineJoin JoinPartyLineMember(const std::shared_ptr<AES67Worker>& worker,
                                  const audio_worker::JoinPartyLineRequest& request, const char* what) {
  const bool talk = request.has_talk_channel();
  const bool listen = request.has_listen_channel();
  if (!talk && !listen) {
    LOG(ERROR) << what << ": neither talk_channel nor listen_channel set";
    return PartyLineJoin::kInvalid;
  }
  const std::uint32_t id = request.party_line_id();
  if (!RequestCheck::Passes(request, what, "the join to party line " + std::to_string(id)))
    return PartyLineJoin::kInvalid;
  // Its channels must be channels the line can use now, whoever asks (the API,
  // or a take-over rejoining the members of the old active): else it is
  // refused with the reason in the log, INVALID for a channel no line can
  // take, FAIL for one that is not running here.
  if (worker) {
    const PartyLineMemberCheck::Finding finding = PartyLineMemberCheck::Check(*worker, request);
    if (finding.verdict != PartyLineMemberCheck::Verdict::kUsable) {
      LOG(ERROR) << what << ": refusing the join to party line " << id << ", " << finding.reason;
      return finding.verdict == PartyLineMemberCheck::Verdict::kInvalid ? PartyLineJoin::kInvalid
                                                                        : PartyLineJoin::kFailed;
    }
  }
  const AudioChannelKey talk_key = talk ? KeyOf(request.talk_channel()) : AudioChannelKey{0, -1};
  const AudioChannelKey listen_key = listen ? KeyOf(request.listen_channel()) : AudioChannelKey{0, -1};
  if (talk && !(worker && worker->PartyLineJoinTalk(id, talk_key, listen_key.key, listen_key.channel_index, {}))) {
    LOG(ERROR) << what << ": could not join the talker to party line " << id;
    return PartyLineJoin::kFailed;
  }
  const int level = request.listen_db_level();  // the line and the member record bound it
  if (listen && !(worker && worker->PartyLineJoinListen(id, listen_key, talk_key.key, level,
                                                          talk_key.channel_index, false, {}))) {
    LOG(ERROR) << what << ": could not join the listener to party line " << id;
    return PartyLineJoin::kFailed;
  }
  audio_worker::RuntimePartyLineMember member;
  member.set_party_line_id(id);
  if (talk) *member.mutable_talk_channel() = request.talk_channel();
  if (listen) {
    *member.mutable_listen_channel() = request.listen_channel();
    member.set_listen_db_level(level);
  }
  RuntimePartyLineMembers::Instance().Join(member);
  return PartyLineJoin::kJoined;
}

bool PartyLineMemberJoined(const std::shared_ptr<AES67Worker>& worker,
                           const audio_worker::JoinPartyLineRequest& request) {
  if (!worker || (!request.has_talk_channel() && !request.has_listen_channel())) return false;
  const auto line = FindLine(worker, request.party_line_id());
  if (!line) return false;
  const PartyLine::Membership membership = line->get_membership();
  const auto has = [](const auto& members, const AudioChannelKey& key) {
    return std::any_of(members.begin(), members.end(), [&](const auto& member) { return member.key == key; });
  };
  return (!request.has_talk_channel() || has(membership.talkers, KeyOf(request.talk_channel()))) &&
         (!request.has_listen_channel() || has(membership.listeners, KeyOf(request.listen_channel())));
}

std::unique_ptr<grpc::Service> MakePartyLineService(std::shared_ptr<AES67Worker> worker,
                                                    std::shared_ptr<AudioChannelManager> channels,
                                                    PartyLineLeaveHook on_leave, PartyLineRemovedHook on_remove,
                                                    PartyLineAddedHook on_add) {
  return std::make_unique<PartyLineService>(std::move(worker), std::move(channels), std::move(on_leave),
                                            std::move(on_remove), std::move(on_add));
}

std::string PartyLineProblem(const audio_worker::PartyLine& line) { return PartyLineService::LineProblem(line); }

bool SendPartyLineToAes67Worker(const std::shared_ptr<AES67Worker>& worker, const audio_worker::PartyLine& line) {
  return PartyLineService::SendPartyLineToAes67Worker(worker, line) == AUDIO_ACTION_STATUS_SUCCESS;
}

bool UpdatePartyLineOnAes67Worker(const std::shared_ptr<AES67Worker>& worker, const audio_worker::PartyLine& line) {
  return worker && worker->UpdatePartyLine(RecordFromProto(line));
}

void ExtractAes67WorkerPartyLines(const std::shared_ptr<AudioChannelManager>& channels,
                                  const std::vector<std::shared_ptr<PartyLine>>& lines,
                                  google::protobuf::RepeatedPtrField<audio_worker::PartyLine>* out) {
  const auto reading = PartyLineService::BeginReading(channels);
  PartyLineShown shown;
  for (const auto& line : lines)
    if (line) PartyLineService::ExtractAes67WorkerPartyLine(reading, line, out->Add(), shown);
}

// A stored line without a name is restored as read: engines before this one
// let an update or an apply blank a running line's name and stored it so, and
// leaving such a line out would lose it with its members at the upgrade. Its
// next update must name it.
void ApplyPartyLineConfig(const std::shared_ptr<AES67Worker>& worker, const std::vector<PartyLineConfig>& records) {
  LOG(INFO) << "PartyLineService::ApplyConfig";
  if (!worker) return;
  const auto manager = AttachedTranscriptions();
  for (const auto& record : records) {
    if (const std::string problem = PartyLineService::LineIdProblem(record.party_line_id); !problem.empty()) {
      LOG(ERROR) << "PartyLineService::ApplyConfig: not restoring party line " << record.party_line_id << ", "
                 << problem;
      continue;
    }
    if (worker->AddPartyLine(record, PartyLinePanelAccess{}) && manager)
      manager->Configure(record.party_line_id, record.transcription());
  }
}

void SetPartyLineTranscriptions(std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> manager) {
  std::lock_guard hold(transcriptions_mutex);
  transcriptions = std::move(manager);
}

std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> PartyLineTranscriptions() {
  return AttachedTranscriptions();
}
