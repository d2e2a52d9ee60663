#include "FailoverHooks.h"

#include "AES67Worker.h"
#include "EntityKey.h"
#include "KeyStateStore.h"
#include "PanelEntity.h"
#include "PartyLineManager.h"
#include "RpcServer/ConfigChangePublisher.h"
#include "RpcServer/SystemServiceFactory.h"
#include "automation/AutomationManager.h"
#include "config/ConfigurationManager.h"
#include "key_states.h"
#include "logging/Log.h"
#include "scheduler/EventManager.h"
#include "shared.pb.h"
#include "speech_to_text.pb.h"
#include "stt/SpeechModelStore.h"
#include "stt/TranscriberManager.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"

namespace {

constexpr std::chrono::milliseconds kAutomationResumeDelay{3000};

// Adopts the key states, refreshes the party lines and pushes the hardware keys back to the panels.
void TakeOverKeyStates(const std::weak_ptr<AES67Worker>& weak_audio, const audio_worker::CoreKeyStates& states) {
  key_states::Store::Instance().Adopt(states);
  const auto audio = weak_audio.lock();
  if (audio && audio->GetPartyLineManager()) audio->GetPartyLineManager()->RefreshAll();
  const auto panel = [](std::int32_t session) {
    return MakeEntityKey(static_cast<std::uint32_t>(session), audio_worker::ENTITYTYPE_PANEL);
  };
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

}  // namespace

FailoverMonitor::Hooks MakeFailoverHooks(const FailoverHookSources& sources) {
  FailoverMonitor::Hooks hooks;
  if (sources.system) {
    hooks.adopt_configuration = sources.system->adopt_configuration;
    hooks.teardown_running = sources.system->teardown_running;
    hooks.running_configuration_is_empty = sources.system->running_configuration_is_empty;
    hooks.set_configuration_saving = [start = sources.system->start_saving_configuration](bool on) {
      if (on) {
        start();
      } else {
        ConfigChangePublisher::Instance().StopSaving();
      }
    };
  }
  hooks.restore_configuration = sources.restore;
  if (sources.configuration)
    hooks.clear_stored_configuration = [configuration = sources.configuration] { configuration->ClearConfiguration(); };
  hooks.role_file_folder = OrvexCoreUtilities::getOrvexFilePath("redundancy");
  if (sources.transcribers) {
    hooks.speech_model_present = [weak = std::weak_ptr<orvex::stt::TranscriberManager>(sources.transcribers)](
                                     const std::string& model_id) {
      const auto transcribers = weak.lock();
      if (!transcribers || !transcribers->model_store()) return false;
      const auto model = transcribers->model_store()->Get(model_id);
      return model && model->state() == audio_worker::SPEECH_MODEL_STATE_READY;
    };
  }
  hooks.take_over_key_states = [weak = std::weak_ptr<AES67Worker>(sources.audio)](
                                   const audio_worker::CoreKeyStates& states) { TakeOverKeyStates(weak, states); };
  hooks.stage_key_states = [](const audio_worker::CoreKeyStates& states) { key_states::Store::Instance().Adopt(states); };
  if (sources.automation) {
    hooks.suspend_automation = [weak = std::weak_ptr<AutomationManager>(sources.automation)] {
      if (const auto automation = weak.lock()) automation->SuspendTriggers();
    };
    hooks.resume_automation = [weak = std::weak_ptr<AutomationManager>(sources.automation)] {
      if (const auto automation = weak.lock()) automation->ResumeTriggersAfter(kAutomationResumeDelay);
    };
  }
  if (sources.events) {
    hooks.set_serving = [weak = std::weak_ptr<orvex::EventManager>(sources.events)](bool serving) {
      if (const auto events = weak.lock()) events->SetDormant(!serving);
    };
  }
  return hooks;
}
