/*
 * Builds the callbacks through which failover acts on this engine, and the sources its runtime
 * state is captured from and resumed with. Hooks whose source is missing stay unset, so a caller
 * has to test them before use. Most of the long-lived parts are captured weakly and locked per
 * call; once such a part is gone, its callback does nothing or answers with false, zero, an empty
 * result or an error text. A take-over of key states runs in a fixed order: the store first, then
 * the party lines, then the panel hardware.
 */
#include "FailoverHooks.h"

#include <algorithm>
#include <set>

#include "AES67Worker.h"
#include "common/EntityKey.h"
#include "partylines/KeyStateStore.h"
#include "partylines/PanelEntity.h"
#include "partylines/PartyLineManager.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "RpcServer/audio/OutboundStreamServiceFactory.h"
#include "RpcServer/audio/PartyLineServiceFactory.h"
#include "RpcServer/system/SystemServiceFactory.h"
#include "automation/AutomationManager.h"
#include "config/ConfigurationManager.h"
#include "config/InboundChannelAssociationsConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "files/WavFileStream.h"
#include "partylines/key_states.h"
#include "logging/Log.h"
#include "partyline.pb.h"
#include "scheduler/EventManager.h"
#include "shared.pb.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/SpeechModelStore.h"
#include "SpeechToText/SpeechModelTransfers.h"
#include "SpeechToText/TranscriberManager.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"

namespace {

// Handed to the automation manager when triggers resume; the hook itself doesn't wait.
constexpr std::chrono::milliseconds kAutomationResumeDelay{3000};

// Adopts the key states, refreshes the party lines and pushes the hardware keys back to the panels.
void TakeOverKeyStates(const std::weak_ptr<AES67Worker>& weak_audio, const audio_worker::CoreKeyStates& states) {
  // Comes before the refresh so that whatever reads the store from there on finds the new states.
  // It also happens when the audio engine is already gone.
  key_states::Store::Instance().Adopt(states);
  const auto audio = weak_audio.lock();
  if (audio && audio->GetPartyLineManager()) audio->GetPartyLineManager()->RefreshAll();
  const auto panel = [](std::int32_t session) {
    return MakeEntityKey(static_cast<std::uint32_t>(session), audio_worker::ENTITYTYPE_PANEL);
  };
  // The callbacks below capture this function's locals by reference, so the sink must not be kept
  // after it returns. Without an audio engine they answer false for each key.
  key_states::HardwareSink sink;
  sink.activation = [&](std::int32_t session, std::uint32_t key, bool talk) {
    return audio && audio->ChangePanelKeyActivation(panel(session), key, talk ? PanelEntity::kTalk : PanelEntity::kListen);
  };
  sink.level = [&](std::int32_t session, std::uint32_t key, std::int32_t level) {
    return audio && audio->ChangePanelKeyLevel(panel(session), key, level);
  };
  const int applied = key_states::ReapplyHardware(states, sink);
  LOG(INFO) << "key states: took over " << states.users_size() << " panel user role(s) and " << states.hardware_size()
            << " hardware key(s); " << applied << " hardware change(s) re-applied";
}

// Starts the stored outbound streams that send from the local address and
// don't run, with their stored routes; how many of them run afterwards.
int StartStreamsFrom(const ConfigurationManager& configuration, const std::shared_ptr<AES67Worker>& audio,
                     const std::string& address) {
  // Taken before anything starts, so streams already running are neither applied again nor counted
  // in the result.
  const auto running = audio->GetOutboundStreams();
  std::vector<OutboundAudioStreamConfig> wanted;
  std::set<std::uint32_t> ids;
  for (const OutboundAudioStreamConfig& stream : configuration.GetOutboundAudioStreams()) {
    if (running.contains(stream.session_id) || ids.contains(stream.session_id)) continue;
    // One matching destination is enough, and the whole stream is then started: a stream sending
    // from interfaces A and B is wanted for A as well as for B.
    const bool from_address = std::any_of(stream.remote_addresses.begin(), stream.remote_addresses.end(),
                                          [&](const auto& to) { return to.destination_interface_address == address; });
    if (!from_address) continue;
    wanted.push_back(stream);
    // Also keeps a session stored twice from being applied twice.
    ids.insert(stream.session_id);
  }
  // Zero therefore also comes back when every matching stream was already running; it doesn't by
  // itself mean a failure.
  if (wanted.empty()) return 0;
  // The streams go first because the routes below name them as their destination.
  ApplyOutboundStreamConfig(wanted, audio);
  // Their routes, the tone routes of older documents among them.
  std::vector<InboundChannelAssociationsConfig> routes;
  for (const auto& route : configuration.GetOutboundRoutes())
    if (ids.contains(route.destination_channel.session_id)) routes.push_back(route);
  if (!routes.empty()) ApplyInboundChannelAssociationsConfig(routes, audio);
  // Read again to count what really came up. With three matching streams, one of them already
  // running and one of the other two failing, the result is 1.
  const auto after = audio->GetOutboundStreams();
  return static_cast<int>(std::count_if(ids.begin(), ids.end(), [&](std::uint32_t id) { return after.contains(id); }));
}

}  // namespace

std::string FailoverRoleFolder() { return OrvexCoreUtilities::getOrvexFilePath("redundancy"); }

// The functions of the system parts are copied out, so that struct is needed only during this
// call. The configuration manager is captured as a shared pointer and lives as long as the hooks
// do.
FailoverMonitor::Hooks MakeFailoverHooks(const FailoverHookSources& sources) {
  FailoverMonitor::Hooks hooks;
  if (sources.system) {
    hooks.adopt_configuration = sources.system->adopt_configuration;
    hooks.stage_configuration = sources.system->stage_standby;
    // The accounts of a SIP restore still waiting for SIP go with the
    // configuration torn down: a standby or a fenced core never registers
    // them once SIP is up, and a take-over's restore brings its own.
    if (sources.system->teardown_running)
      hooks.teardown_running = [teardown = sources.system->teardown_running,
                                drop = sources.drop_waiting_sip_accounts](bool quiet) {
        // Runs before the teardown, and only if the caller supplied it.
        if (drop) drop();
        return teardown(quiet);
      };
    hooks.running_configuration_is_empty = sources.system->running_configuration_is_empty;
    // The two directions differ: switching on goes through the system service's own starter,
    // switching off straight to the publisher.
    hooks.set_configuration_saving = [start = sources.system->start_saving_configuration](bool on) {
      if (on) {
        start();
      } else {
        ConfigChangePublisher::Instance().StopSaving();
      }
    };
  }
  hooks.restore_configuration = sources.restore;
  hooks.set_restoring = sources.hold_health;
  if (sources.configuration)
    hooks.clear_stored_configuration = [configuration = sources.configuration] { configuration->ClearConfiguration(); };
  hooks.role_file_folder = FailoverRoleFolder();
  if (sources.configuration && sources.audio) {
    hooks.start_streams_from = [configuration = sources.configuration,
                                weak = std::weak_ptr<AES67Worker>(sources.audio)](const std::string& address) {
      const auto audio = weak.lock();
      return audio ? StartStreamsFrom(*configuration, audio, address) : 0;
    };
  }
  if (sources.transcribers) {
    hooks.speech_model_present = [weak = std::weak_ptr<orvex::stt::TranscriberManager>(sources.transcribers)](
                                     const std::string& model_id) {
      const auto transcribers = weak.lock();
      if (!transcribers || !transcribers->model_store()) return false;
      const auto model = transcribers->model_store()->Get(model_id);
      // An entry in any other state, such as one not yet complete, counts as absent.
      return model && model->state() == audio_worker::SPEECH_MODEL_STATE_READY;
    };
    hooks.fetch_speech_model = [weak = std::weak_ptr<orvex::stt::TranscriberManager>(sources.transcribers)](
                                   std::int32_t core_id, const std::string& model_id) -> std::string {
      const auto transcribers = weak.lock();
      if (!transcribers || !transcribers->model_store()) return "the speech-to-text service is not running";
      // An empty text here means only that no error is known: the copy is still under way, and
      // speech_model_present tells when the model can be used.
      if (transcribers->transfers().Busy(model_id)) return {};
      std::string error;
      // The outcome is read from the error text alone, which stays empty unless the call fills it.
      transcribers->DownloadFromMesh(core_id, model_id, transcribers->model_store()->Exists(model_id), {}, &error);
      return error;
    };
  }
  hooks.take_over_key_states = [weak = std::weak_ptr<AES67Worker>(sources.audio)](
                                   const audio_worker::CoreKeyStates& states) { TakeOverKeyStates(weak, states); };
  // Fills the same store as a take-over but leaves party lines and panel hardware untouched.
  hooks.stage_key_states = [](const audio_worker::CoreKeyStates& states) { key_states::Store::Instance().Adopt(states); };
  hooks.capture_key_states = [] { return key_states::Store::Instance().Capture(); };
  if (sources.automation) {
    hooks.suspend_automation = [weak = std::weak_ptr<AutomationManager>(sources.automation)] {
      if (const auto automation = weak.lock()) automation->SuspendTriggers();
    };
    hooks.resume_automation = [weak = std::weak_ptr<AutomationManager>(sources.automation)] {
      if (const auto automation = weak.lock()) automation->ResumeTriggersAfter(kAutomationResumeDelay);
    };
  }
  if (sources.events) {
    // The scheduler's flag is the inverse: serving true makes it not dormant.
    hooks.set_serving = [weak = std::weak_ptr<orvex::EventManager>(sources.events)](bool serving) {
      if (const auto events = weak.lock()) events->SetDormant(!serving);
    };
  }
  return hooks;
}

// The result is never null, but without an audio engine its player and party-line callbacks stay
// unset.
std::shared_ptr<runtime_replication::Sources> MakeRuntimeSources(std::shared_ptr<orvex::EventManager> events,
                                                                 std::shared_ptr<AudioRecordingManager> recordings,
                                                                 const std::shared_ptr<AES67Worker>& audio) {
  auto runtime = std::make_shared<runtime_replication::Sources>();
  runtime->event_manager = std::move(events);
  runtime->recording_manager = std::move(recordings);
  if (!audio) return runtime;
  const std::weak_ptr<AES67Worker> weak(audio);
  runtime->players = [weak] {
    const auto audio = weak.lock();
    return audio ? audio->GetWavFileStreams() : std::map<std::uint32_t, std::shared_ptr<WavFileStream>>();
  };
  runtime->command_player = [weak](std::uint32_t id, runtime_replication::PlayerCommand command) {
    using Command = runtime_replication::PlayerCommand;
    const auto audio = weak.lock();
    if (!audio) return false;
    switch (command) {
      case Command::kPlay:
        return audio->PlayWavFileStream(id);
      case Command::kPause:
        return audio->PauseWavFileStream(id);
      case Command::kResume:
        return audio->ResumeWavFileStream(id);
      case Command::kStop:
        return audio->StopWavFileStream(id);
    }
    // Reached only for a value outside the four commands, which is answered as a failure.
    return false;
  };
  // Turns the recorded member back into a join request with only the channels it holds, so a
  // talk-only member comes back as talk-only.
  runtime->rejoin_member = [weak](const audio_worker::RuntimePartyLineMember& member) {
    audio_worker::JoinPartyLineRequest join;
    join.set_party_line_id(member.party_line_id());
    if (member.has_talk_channel()) *join.mutable_talk_channel() = member.talk_channel();
    if (member.has_listen_channel()) *join.mutable_listen_channel() = member.listen_channel();
    join.set_listen_db_level(member.listen_db_level());
    // A member the restored configuration joined already counts as rejoined.
    const auto audio = weak.lock();
    // The order matters: when the member is already joined, the second half is skipped and no
    // second join is made.
    return PartyLineMemberJoined(audio, join) || JoinPartyLineMember(audio, join, "runtime replication") == PartyLineJoin::kJoined;
  };
  return runtime;
}
