#include "mesh/relays/MeshTranscripts.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <mutex>

#include "mesh/MeshIdentity.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "partyline.grpc.pb.h"
#include "logging/WiringReport.h"

namespace {
constexpr std::int32_t kBacklogSeconds = 300;
// A resumed stream starts this long before the last final end received: a
// core finishes its talkers' segments in the order their recognizers settle
// them, not in the order they end, and one ending at or before that end may
// still have been on its way when the stream broke. The repeats are dropped
// by the pull's seen segments.
constexpr std::int64_t kResumeOverlapMs = 60'000;
}  // namespace

bool MeshTranscripts::SeenSegments::Fresh(const audio_worker::PartyLineTranscriptEvent& event) {
  if (!event.has_segment()) return true;
  const auto& segment = event.segment();
  if (!segment.segment().is_final()) return true;
  Key key{segment.speaker_core_id(), segment.segment().session_id(), segment.segment().segment_id(),
          segment.segment().start_unix_ms()};
  if (!seen_.insert(key).second) return false;
  order_.push_back(key);
  while (order_.size() > kLimit) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

MeshTranscripts::MeshTranscripts(Transcriptions transcriptions, Hooks hooks, std::chrono::milliseconds period,
                                 std::chrono::milliseconds silence)
    : transcriptions_(std::move(transcriptions)),
      hooks_(std::move(hooks)),
      silence_(silence),
      pulls_("MeshTranscripts", period) {
  pulls_.Start([this] { Tick(); });
}

MeshTranscripts::~MeshTranscripts() { pulls_.Stop(); }

std::map<MeshPullSet::Key, std::string> MeshTranscripts::WantedPulls(
    std::int32_t core_id, const audio_worker::MeshState& state, const std::map<std::uint32_t, std::string>& lines) {
  std::map<MeshPullSet::Key, std::string> wanted;
  for (const auto& [line, uuid] : lines) {
    if (uuid.empty()) continue;
    for (const auto& [core, core_state] : state.cores()) {
      if (core == core_id) continue;
      for (const auto& item : core_state.exports())
        if (item.entity_type() == audio_worker::ENTITYTYPE_PARTYLINE && item.line_uuid() == uuid) wanted[{core, line}] = uuid;
    }
  }
  return wanted;
}

std::pair<std::int64_t, std::int32_t> MeshTranscripts::ResumeFrom(std::int64_t position) {
  // Never 0 or below once something was received: that asks for no backlog.
  if (position > 0) return {std::max<std::int64_t>(1, position - kResumeOverlapMs), 0};
  return {0, kBacklogSeconds};
}

bool MeshTranscripts::FromCore(const audio_worker::PartyLineTranscriptEvent& event, std::int32_t core) {
  if (event.has_segment()) return event.segment().speaker_core_id() == core;
  return event.has_status() && event.status().core_id() == core;
}

void MeshTranscripts::Tick() {
  if (!transcriptions_ || !hooks_.running || !hooks_.running() || !hooks_.mesh_state || !hooks_.core_id) {
    pulls_.StopPulls();
    return;
  }
  const std::int32_t self = hooks_.core_id();
  const std::shared_ptr<const audio_worker::MeshState> held = hooks_.mesh_state();
  const audio_worker::MeshState& state = *held;
  // A standby serves no core: its active's journal brings it every transcript
  // of the line, the other cores' segments included, so a pull of its own
  // would keep each of them twice (and pull its own core's talkers as another
  // core's).
  if (self == 0) {
    pulls_.StopPulls();
    return;
  }
  const auto shared = hooks_.shared_lines ? hooks_.shared_lines() : std::map<std::uint32_t, std::string>{};
  std::set<std::uint32_t> transcribed;
  for (const auto& status : transcriptions_.statuses()) transcribed.insert(status.party_line_id());
  std::map<std::uint32_t, std::string> lines;
  for (const auto& [line, uuid] : shared)
    if (transcribed.contains(line)) lines.emplace(line, uuid);
  ForgetTaken(state, shared);
  pulls_.Keep(
      WantedPulls(self, state, lines), [&state](std::int32_t core) { return MeshIdentity::ActiveInstance(state, core); },
      [this](MeshPullSet::Pull& pull, std::int32_t core, std::uint32_t line, const std::string& uuid) {
        PullLoop(pull, core, line, uuid);
      });
  // A call to a core cut off the network would wait for good, and what the
  // core said once it is back would never come; the next call resumes after
  // the last final segment taken.
  pulls_.CancelSilent(silence_, [this](const MeshPullSet::Key& key) {
    LOG(INFO) << "MeshTranscripts: core " << key.first << "'s transcript for line " << key.second << ": nothing heard for "
              << silence_.count() / 1000.0 << " s; the core is called again";
  });
}

std::shared_ptr<MeshTranscripts::Taken> MeshTranscripts::TakenOf(MeshPullSet::Key key) {
  std::lock_guard hold(taken_mutex_);
  auto& taken = taken_[key];
  if (!taken) taken = std::make_shared<Taken>();
  return taken;
}

void MeshTranscripts::ForgetTaken(const audio_worker::MeshState& state,
                                  const std::map<std::uint32_t, std::string>& shared) {
  std::lock_guard hold(taken_mutex_);
  std::erase_if(taken_, [&](const auto& entry) {
    return !state.cores().contains(entry.first.first) || !shared.contains(entry.first.second);
  });
}

void MeshTranscripts::PullLoop(MeshPullSet::Pull& pull, std::int32_t core, std::uint32_t line,
                               const std::string& uuid) {
  const std::shared_ptr<Taken> taken = TakenOf({core, line});
  // The pull before, stopped, has let go of it by now.
  std::lock_guard hold_taken(taken->mutex);
  SeenSegments& seen = taken->seen;
  // What this core keeps already, from the journal of the active it took over
  // from, is not taken again when the backlog brings it.
  if (transcriptions_.kept)
    for (const auto& event : transcriptions_.kept(line))
      if (FromCore(event, core)) seen.Fresh(event);
  std::int64_t resume = 0;
  const auto call = [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context) {
    audio_worker::StreamPeerPartyLineTranscriptsRequest request;
    request.set_line_uuid(uuid);
    request.set_include_partials(true);
    const auto [since, backlog] = ResumeFrom(resume);
    request.set_since_unix_ms(since);
    request.set_backlog_seconds(backlog);
    const auto reader =
        audio_worker::PartyLineService::NewStub(channel)->StreamPeerPartyLineTranscripts(context, request);
    audio_worker::PartyLineTranscriptEvent event;
    while (reader->Read(&event)) {
      // An empty event only says that the core is there.
      pull.Heard();
      if (!FromCore(event, core) || !seen.Fresh(event)) continue;
      if (event.has_segment()) {
        if (event.segment().segment().is_final()) resume = std::max(resume, transcriptions_.end_unix_ms(event));
        event.mutable_segment()->set_party_line_id(line);
      } else if (event.has_status()) {
        event.mutable_status()->set_party_line_id(line);
      }
      transcriptions_.ingest(event);
    }
    return reader->Finish();
  };
  const std::string ended =
      "MeshTranscripts: core " + std::to_string(core) + "'s transcript for line " + std::to_string(line) + " ended: ";
  while (!pull.stopping()) {
    if (!pull.Once(hooks_.channel, core, call, ended)) return;
    if (!pull.Pause()) return;
  }
}

std::vector<std::string> MeshTranscripts::Transcriptions::Unset() const {
  return orvex::WiringReport::Unset(
      {{"statuses", bool(statuses)}, {"ingest", bool(ingest)}, {"end_unix_ms", bool(end_unix_ms)}, {"kept", bool(kept)}});
}
