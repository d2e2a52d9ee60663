#include "RpcServer/SystemServiceFactory.h"
#include "config/EngineConfigs.h"
#include "system.grpc.pb.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AES67Worker.h"
#include "AudioChannel.h"
#include "AudioChannelManager.h"
#include "RpcServer/ChannelService.h"
#include "RpcServer/ConfigChangePublisher.h"
#include "RpcServer/QueuedWriteReactor.h"
#include "RpcServer/RunningConfigurationStore.h"
#include "RpcServer/SystemEventManager.h"
#include "RpcServer/ToneChannelService.h"
#include "ToneChannel.h"
#include "common/BuildVersion.h"
#include "config/ConfigurationManager.h"
#include "logging/Log.h"
#include "net/RawEthernetSocket.h"
#include "system/RunState.h"

// The gRPC service audio_worker.SystemService. GetServerInfo, the one method
// any caller may use, tells who is answering: version and build, uptime and
// the safe-mode reason. The configuration methods (GetFullConfiguration,
// FullConfiguration, GetConfigStream) work on the running objects: the
// service builds the running configuration for the ConfigChangePublisher,
// whose saver stores it in the stored configuration document. The methods
// not overridden here answer UNIMPLEMENTED. The RPC thread builds it through
// MakeSystemService (SystemServiceFactory.h).
class SystemService final : public audio_worker::SystemService::CallbackService {
 public:
  SystemService(orvex::EngineConfigs settings, SystemServiceManagers managers);
  ~SystemService() override;
  SystemService(const SystemService&) = delete;
  SystemService& operator=(const SystemService&) = delete;

  grpc::ServerUnaryReactor* GetServerInfo(grpc::CallbackServerContext* context,
                                          const google::protobuf::Empty* request,
                                          audio_worker::ServerInfo* response) override;
  grpc::ServerUnaryReactor* GetFullConfiguration(grpc::CallbackServerContext* context,
                                                 const audio_worker::GetFullConfigurationRequest* request,
                                                 audio_worker::GetFullConfigurationResponse* response) override;
  grpc::ServerUnaryReactor* FullConfiguration(grpc::CallbackServerContext* context,
                                              const audio_worker::FullConfigurationRequest* request,
                                              audio_worker::FullConfigurationResponse* response) override;
  grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse>* GetConfigStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerUnaryReactor* ReinitializeSystem(grpc::CallbackServerContext* context,
                                               const google::protobuf::Empty* request,
                                               audio_worker::ReinitializeSystemResponse* response) override;
  grpc::ServerUnaryReactor* ClearConfiguration(grpc::CallbackServerContext* context,
                                               const google::protobuf::Empty* request,
                                               audio_worker::ClearConfigurationResponse* response) override;

  // The answer of GetServerInfo.
  void FillServerInfo(audio_worker::ServerInfo& info) const;
  // The running configuration, appended to an empty message.
  void BuildFullConfiguration(audio_worker::GetFullConfigurationResponse* response) const;
  // Replaces the sections of the stored document that this engine runs and
  // rebuilds, under the store lock, and writes the document when asked to.
  bool StoreConfiguration(const audio_worker::GetFullConfigurationResponse& configuration, bool write);
  bool StoreConfigurationLocked(const audio_worker::GetFullConfigurationResponse& configuration, bool write);
  void StartSavingConfiguration();
  void SetHooks(SystemServiceEventHooks hooks) { hooks_ = std::move(hooks); }
  // Runs the hook; one that throws is logged and the caller goes on.
  static void RunEventHook(const std::function<void()>& hook, const char* name);

 private:
  class ConfigStreamWriter;

  // The sections a request names that this engine cannot create yet, by field name.
  static std::vector<std::string> UnsupportedSections(const audio_worker::FullConfigurationRequest& request);
  // Creates what the request asks for; false when anything failed.
  bool CreateRequested(const audio_worker::FullConfigurationRequest& request);

  orvex::EngineConfigs settings_;
  std::shared_ptr<ConfigurationManager> configuration_manager_;
  std::shared_ptr<AES67Worker> aes67_worker_;
  std::shared_ptr<AudioChannelManager> channel_manager_;
  // Held while the stored document's sections are replaced from a configuration.
  std::mutex store_lock_;
  // One full replacement at a time.
  std::mutex replace_lock_;
  // A revision built while a replacement runs, or before one ended, is not
  // saved: it may mix the old and the new configuration. The replacement
  // writes its own result. The epoch counts the replacements that ended.
  std::atomic<bool> replacing_{false};
  std::atomic<std::uint64_t> epoch_{0};
  // What the publisher's last build saw (publisher thread only).
  bool built_while_replacing_ = false;
  std::uint64_t built_epoch_ = 0;
  SystemServiceEventHooks hooks_;
};

namespace {

// Set while the engine runs part of a requested configuration whose
// replacement failed, and the stored configuration of before is kept.
constexpr char kPartialCondition[] = "config/partial_replacement";

std::atomic<std::uint64_t> next_stream_subscriber{1};

bool NamesAnotherCore(const google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  if (descriptor->full_name() == "audio_worker.AudioChannel") {
    if (static_cast<const audio_worker::AudioChannel&>(message).core_id() != 0) return true;
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i)
        if (NamesAnotherCore(reflection->GetRepeatedMessage(message, field, i))) return true;
    } else if (NamesAnotherCore(reflection->GetMessage(message, field))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// One open GetConfigStream call: the revision current when it opened, then
// every later one, in order.
class SystemService::ConfigStreamWriter final : public QueuedWriteReactor<audio_worker::GetConfigStreamResponse> {
 public:
  ConfigStreamWriter() : QueuedWriteReactor<audio_worker::GetConfigStreamResponse>(64) {
    const auto first = ConfigChangePublisher::Instance().Subscribe(
        id_, [this](const ConfigChangePublisher::Snapshot& snapshot) { Offer(snapshot); });
    std::lock_guard hold(order_lock_);
    if (first) {
      sent_revision_ = first->revision();
      Send(*first);
    }
    opened_ = true;
    for (const auto& early : early_) Offer(early, /*locked=*/true);
    early_.clear();
  }

  void OnClosing() override {
    if (closed_.exchange(true)) return;
    ConfigChangePublisher::Instance().Unsubscribe(id_);
  }

 private:
  void Offer(const ConfigChangePublisher::Snapshot& snapshot, bool locked = false) {
    std::unique_lock hold(order_lock_, std::defer_lock);
    if (!locked) hold.lock();
    if (!opened_) {
      early_.push_back(snapshot);
      return;
    }
    if (snapshot->revision() <= sent_revision_) return;
    sent_revision_ = snapshot->revision();
    Send(*snapshot);
  }

  const std::uint64_t id_ = (std::uint64_t{1} << 63) | next_stream_subscriber.fetch_add(1);
  std::mutex order_lock_;  // taken before the queued writer's own mutex
  bool opened_ = false;
  std::uint64_t sent_revision_ = 0;
  std::vector<ConfigChangePublisher::Snapshot> early_;
  std::atomic<bool> closed_{false};
};

SystemService::SystemService(orvex::EngineConfigs settings, SystemServiceManagers managers)
    : settings_(std::move(settings)),
      configuration_manager_(std::move(managers.configuration_manager)),
      aes67_worker_(std::move(managers.aes67_worker)),
      channel_manager_(std::move(managers.channel_manager)) {
  ConfigChangePublisher::Instance().Start([this](audio_worker::GetFullConfigurationResponse* response) {
    built_epoch_ = epoch_.load();
    built_while_replacing_ = replacing_.load();
    BuildFullConfiguration(response);
  });
}

SystemService::~SystemService() {
  // The builder and the saver refer to this service: no revision is built or
  // saved from a half-destroyed one.
  ConfigChangePublisher::Instance().StopSaving();
  ConfigChangePublisher::Instance().Stop();
}

void SystemService::RunEventHook(const std::function<void()>& hook, const char* name) {
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    LOG(ERROR) << "the scheduled event " << name << " hook threw: " << e.what();
  } catch (...) {
    LOG(ERROR) << "the scheduled event " << name << " hook threw";
  }
}

void SystemService::FillServerInfo(audio_worker::ServerInfo& info) const {
  info.set_semver(orvex::build::kVersion);
  info.set_build_id(orvex::build::kReleaseTag);
  info.set_git_sha(orvex::build::kGitSha);
  info.set_is_release(orvex::build::kIsRelease);
  info.set_uptime_seconds(orvex::serverUptimeSeconds());
  info.set_start_unix_time(orvex::serverStartUnixTime());
  info.set_startup_error(settings_.safeModeReason);
  // No SIP stack runs yet.
  info.set_sip_port(0);
  // AVB needs raw Ethernet (root or CAP_NET_RAW); the interfaces are listed
  // either way, as the list does not depend on that right.
  auto* media = info.mutable_media_capabilities();
  std::string reason;
  media->set_avb_supported(orvex::RawEthernetSocket::Supported(&reason));
  media->set_avb_unavailable_reason(media->avb_supported() ? std::string() : reason);
  for (const orvex::RawInterfaceInfo& raw : orvex::RawEthernetSocket::ListInterfaces())
    media->add_avb_interfaces(raw.name);
}

grpc::ServerUnaryReactor* SystemService::GetServerInfo(grpc::CallbackServerContext* context,
                                                       const google::protobuf::Empty* /*request*/,
                                                       audio_worker::ServerInfo* response) {
  LOG(INFO) << "SystemService::GetServerInfo";
  FillServerInfo(*response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

void SystemService::BuildFullConfiguration(audio_worker::GetFullConfigurationResponse* response) const {
  if (configuration_manager_) {
    const auto [name, version] = configuration_manager_->GetNameAndVersion();
    response->set_configuration_name(name);
    response->set_configuration_version(version);
  }
  // Each manager's snapshot is taken under its own lock; converted outside it.
  if (aes67_worker_) {
    for (const auto& [session, tone] : aes67_worker_->GetToneGeneratorChannels())
      if (tone) ToneChannelService::ExtractAes67WorkerToneChannel(tone, response->add_tone_channels());
  }
  if (channel_manager_)
    ChannelService::ExtractAes67WorkerLabeledAudioChannels(channel_manager_, response->mutable_audio_channels());
}

bool SystemService::StoreConfiguration(const audio_worker::GetFullConfigurationResponse& configuration, bool write) {
  std::lock_guard store(store_lock_);
  return StoreConfigurationLocked(configuration, write);
}

bool SystemService::StoreConfigurationLocked(const audio_worker::GetFullConfigurationResponse& configuration,
                                             bool write) {
  if (!configuration_manager_) return false;
  StoredSections sections;
  sections.tones = aes67_worker_ != nullptr;
  sections.channel_labels = channel_manager_ != nullptr;
  const auto replace = [&](ConfigurationManager& manager) {
    RunningConfigurationStore::Replace(manager, configuration, sections);
  };
  if (!write) {
    replace(*configuration_manager_);
    return true;
  }
  return configuration_manager_->SaveAndWrite(replace);
}

void SystemService::StartSavingConfiguration() {
  ConfigChangePublisher::Instance().StartSaving(
      [this](const audio_worker::GetFullConfigurationResponse& configuration) {
        if (!settings_.system.read()->data.base.persist_configuration) return;
        std::lock_guard store(store_lock_);
        if (built_while_replacing_ || built_epoch_ != epoch_.load()) return;
        StoreConfigurationLocked(configuration, true);
      });
}

grpc::ServerUnaryReactor* SystemService::GetFullConfiguration(grpc::CallbackServerContext* context,
                                                              const audio_worker::GetFullConfigurationRequest* request,
                                                              audio_worker::GetFullConfigurationResponse* response) {
  LOG(INFO) << "SystemService::GetFullConfiguration";
  BuildFullConfiguration(response);
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse>* SystemService::GetConfigStream(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  LOG(INFO) << "SystemService::GetConfigStream";
  return new ConfigStreamWriter();
}

std::vector<std::string> SystemService::UnsupportedSections(const audio_worker::FullConfigurationRequest& request) {
  std::vector<std::string> names;
  const auto* descriptor = request.GetDescriptor();
  const auto* reflection = request.GetReflection();
  // What this engine creates from a request; every other list must be empty.
  static const char* const kCreated[] = {"tone_channels", "audio_channels"};
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (!field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    bool created = false;
    for (const char* name : kCreated) created = created || field->name() == name;
    if (!created && reflection->FieldSize(request, field) > 0) names.push_back(field->name());
  }
  return names;
}

bool SystemService::CreateRequested(const audio_worker::FullConfigurationRequest& request) {
  bool all_created = true;
  for (const auto& name : UnsupportedSections(request)) {
    LOG(ERROR) << "FullConfiguration: " << name << " cannot be created by this engine build";
    all_created = false;
  }
  for (const auto& tone : request.tone_channels()) {
    if (!aes67_worker_ || !aes67_worker_->StartToneGeneratorChannel(ToneChannelConfig(tone))) all_created = false;
  }
  // Labels last, on the channels the entities above claimed.
  for (const auto& labeled : request.audio_channels()) {
    const auto& channel = labeled.audio_channel();
    AudioChannel* found = nullptr;
    if (channel_manager_ &&
        channel_manager_->FindRemoteChannel(
            MakeEntityKey(channel.session_id(), static_cast<std::uint32_t>(channel.entity_type())),
            channel.channel_index(), &found) &&
        found != nullptr) {
      found->set_label(labeled.label());
    } else {
      LOG(WARNING) << "FullConfiguration: no channel " << channel.session_id() << "/" << channel.channel_index()
                   << " to label";
    }
  }
  return all_created;
}

grpc::ServerUnaryReactor* SystemService::FullConfiguration(grpc::CallbackServerContext* context,
                                                           const audio_worker::FullConfigurationRequest* request,
                                                           audio_worker::FullConfigurationResponse* response) {
  LOG(INFO) << "SystemService::FullConfiguration";
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  const auto answer = [&](audio_worker::SystemActionStatus status) {
    response->set_status(status);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  };
  if (NamesAnotherCore(*request)) {
    LOG(ERROR) << "SystemService::FullConfiguration: refused, it names another core's channel (core_id)";
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }
  for (const auto& forwarder : request->packet_forwarding_streams()) {
    const int kind = forwarder.kind();
    if (kind < 1 || kind > 3) {
      LOG(ERROR) << "SystemService::FullConfiguration: refused, a packet forwarding stream has no kind (audio, video "
                    "or data)";
      return answer(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
    }
  }

  std::lock_guard one_at_a_time(replace_lock_);
  replacing_ = true;
  // The stored configuration stays as it is until the replacement has
  // succeeded: a failed one leaves it on disk for the next start.
  if (configuration_manager_) configuration_manager_->HoldWrites("a configuration replacement is running");
  RunEventHook(hooks_.before_reinitialize, "before-reinitialize");
  struct AfterReload {
    SystemService* service;
    ~AfterReload() {
      RunEventHook(service->hooks_.after_reinitialize, "after-reinitialize");
      RunEventHook(service->hooks_.reload_finished, "reload-finished");
    }
  } after_reload{this};
  if (aes67_worker_) aes67_worker_->ReinitializeSystem();

  const bool all_created = CreateRequested(*request);
  if (!all_created) {
    {
      std::lock_guard store(store_lock_);
      epoch_.fetch_add(1);
      replacing_ = false;
    }
    // Writes stay held: the stored file keeps the configuration of before,
    // which the next start restores, until a replacement succeeds.
    if (configuration_manager_)
      configuration_manager_->HoldWrites("the engine runs part of a failed configuration replacement");
    LOG(ERROR) << "SystemService::FullConfiguration: not every requested entity could be created; the engine runs "
                  "part of the requested configuration and the stored configuration of before is kept until a "
                  "configuration is applied in full";
    SystemEventManager::Instance().Raise(
        kPartialCondition, SystemEventManager::Severity::kWarning, SystemEventManager::Category::kSystem,
        "The engine runs part of a requested configuration",
        "not every entity of the last full configuration could be created; the stored configuration of before is "
        "kept and is what the next start restores");
    return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }

  // What was created, as it runs, under the requested name and version.
  audio_worker::GetFullConfigurationResponse created;
  BuildFullConfiguration(&created);
  created.set_configuration_name(request->configuration_name());
  created.set_configuration_version(request->configuration_version());
  {
    // Written at once: a revision published half-way through may already
    // equal the result, and then no later revision would bring the save.
    std::lock_guard store(store_lock_);
    epoch_.fetch_add(1);
    replacing_ = false;
    if (configuration_manager_) configuration_manager_->ReleaseWrites();
    StoreConfigurationLocked(created, settings_.system.read()->data.base.persist_configuration);
  }
  SystemEventManager::Instance().Clear(kPartialCondition);
  return answer(audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
}

grpc::ServerUnaryReactor* SystemService::ReinitializeSystem(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty* /*request*/,
                                                            audio_worker::ReinitializeSystemResponse* response) {
  LOG(INFO) << "SystemService::ReinitializeSystem";
  bool torn_down = true;
  {
    // Not while a full replacement is creating entities.
    std::lock_guard one_at_a_time(replace_lock_);
    RunEventHook(hooks_.before_reinitialize, "before-reinitialize");
    if (aes67_worker_) torn_down = aes67_worker_->ReinitializeSystem();
    RunEventHook(hooks_.after_reinitialize, "after-reinitialize");
    RunEventHook(hooks_.reload_finished, "reload-finished");
  }
  if (torn_down)
    SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kSystem,
                                        "System reinitialized", "Every stream, channel and call was torn down");
  response->set_status(torn_down ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* SystemService::ClearConfiguration(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty* /*request*/,
                                                            audio_worker::ClearConfigurationResponse* response) {
  LOG(INFO) << "SystemService::ClearConfiguration";
  // The running configuration becomes the baseline first: a save in flight
  // ends before the file is emptied, a pending one is dropped, and the mark
  // after this call saves nothing.
  ConfigChangePublisher::Instance().Rebaseline();
  bool cleared = false;
  {
    // Not between the saves and the write of a store.
    std::lock_guard store(store_lock_);
    cleared = configuration_manager_ && configuration_manager_->ClearConfiguration();
  }
  response->set_status(cleared ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

SystemServiceParts MakeSystemService(orvex::EngineConfigs settings, SystemServiceManagers managers) {
  auto service = std::make_unique<SystemService>(std::move(settings), std::move(managers));
  SystemService* raw = service.get();
  SystemServiceParts parts;
  parts.start_saving_configuration = [raw] { raw->StartSavingConfiguration(); };
  parts.set_hooks = [raw](SystemServiceEventHooks hooks) { raw->SetHooks(std::move(hooks)); };
  parts.service = std::move(service);
  return parts;
}
