#pragma once

// The engine's side of the failover monitor's hooks in normal mode: how a
// core is torn down, adopted, restored and saved, whether it serves, how its
// key states are taken over or staged, which speech models it holds and how
// it copies those it lacks; and what its runtime is captured from and resumed
// with.

#include <functional>
#include <memory>

#include "failover/FailoverMonitor.h"
#include "failover/runtime/RuntimeReplication.h"

class AES67Worker;
class AudioRecordingManager;
class AutomationManager;
class ConfigurationManager;
struct SystemServiceParts;

namespace orvex {
class EventManager;
}  // namespace orvex

namespace orvex::stt {
class TranscriberManager;
}  // namespace orvex::stt

struct FailoverHookSources {
  // The system service's failover steps and its saver.
  const SystemServiceParts* system = nullptr;
  // Starts this core's own stored configuration again.
  std::function<void()> restore;
  // Drops the accounts a SIP restore still waiting for SIP holds.
  std::function<void()> drop_waiting_sip_accounts;
  // Holds the health service at NOT_SERVING (true) or lets it go (false).
  std::function<void(bool restoring)> hold_health;
  std::shared_ptr<ConfigurationManager> configuration;
  std::shared_ptr<orvex::EventManager> events;
  std::shared_ptr<AutomationManager> automation;
  std::shared_ptr<orvex::stt::TranscriberManager> transcribers;
  std::shared_ptr<AES67Worker> audio;
};

// Every engine member of the hooks the sources can serve; the mesh's members
// and the transcript sink are left to the caller.
FailoverMonitor::Hooks MakeFailoverHooks(const FailoverHookSources& sources);
// The folder of the role files a VRRP daemon reads, in the data folder.
std::string FailoverRoleFolder();

// What the runtime capture reads and a take-over's resume acts on: the
// scheduled events, the audio recordings and the audio engine's file players
// and party lines.
std::shared_ptr<runtime_replication::Sources> MakeRuntimeSources(std::shared_ptr<orvex::EventManager> events,
                                                                 std::shared_ptr<AudioRecordingManager> recordings,
                                                                 const std::shared_ptr<AES67Worker>& audio);
