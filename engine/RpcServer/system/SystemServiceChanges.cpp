#include "RpcServer/system/SystemService.h"
#include "RpcServer/audio/RouteNotesOf.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "RpcServer/audio/OutboundStreamServiceFactory.h"
#include "RpcServer/audio/PartyLineMemberCheck.h"
#include "config/Gain.h"
#include "config/HttpAuthProfileConfig.h"
#include "config/delta/LastRecordPerId.h"
#include "config/delta/ProtoEquals.h"
#include "config/delta/RequestCheck.h"

namespace {

// The lists of a configuration to apply as the running configuration's message has them, by field name.
audio_worker::GetFullConfigurationResponse AsConfiguration(const audio_worker::FullConfigurationRequest& request) {
  audio_worker::GetFullConfigurationResponse configuration;
  const auto* from = request.GetDescriptor();
  const auto* to = configuration.GetDescriptor();
  const auto* read = request.GetReflection();
  const auto* write = configuration.GetReflection();
  for (int i = 0; i < from->field_count(); ++i) {
    const auto* field = from->field(i);
    if (!field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const auto* target = to->FindFieldByName(field->name());
    if (target == nullptr || !target->is_repeated() || target->message_type() != field->message_type()) continue;
    for (int k = 0; k < read->FieldSize(request, field); ++k)
      write->AddMessage(&configuration, target)->CopyFrom(read->GetRepeatedMessage(request, field, k));
  }
  return configuration;
}

// The problem a failed apply answers when nothing was logged at ERROR.
constexpr char kSilentFailure[] = "Some items couldn't be started, and the core logged no reason: see its log";

// The channel a route feeds: a SIP account's send channel, or else a
// channel of the outbound stream of its session id.
AudioChannelKey RouteDestinationKey(const audio_worker::AudioChannel& destination) {
  const auto type = destination.entity_type() == audio_worker::ENTITYTYPE_SIP_CHANNEL ? kEntityTypeSipChannel
                                                                                       : kEntityTypeOutboundChannel;
  return {MakeEntityKey(destination.session_id(), type), destination.channel_index()};
}

AudioChannelKey ChannelKeyOf(const audio_worker::AudioChannel& channel) {
  return {MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())), channel.channel_index()};
}

// Inbound channels of a receive the mesh router opened (bound to the other
// core's entity) or of a scheduled event (0xF0000000 up): their routes are the
// router's and the event's. A client's own stream may hold an id of the
// router's band (0x71…) too; it is neither, and its routes are the
// configuration's, listed and changed as any other.
bool MeshOwnedInbound(const audio_worker::AudioChannel& channel) {
  if (channel.entity_type() != audio_worker::ENTITYTYPE_INBOUND_CHANNEL) return false;
  const std::uint32_t session = channel.session_id();
  return (session >> 28) == 0xF || MeshChannels::Instance().EntityFor(session).has_value();
}

// The levels of the compared items that their owners correct into the range
// they run at (a tone's and a player's gain, a routed stream's mapping gain),
// corrected here once, with the owners' warning: every comparison with what
// runs then takes the form the item runs in, so that one sent again unchanged
// is kept after a restart too, when no earlier apply tells the two forms apart.
void BoundLevels(audio_worker::FullConfigurationRequest& configuration) {
  for (auto& tone : *configuration.mutable_tone_channels())
    tone.set_gain(orvex::gain::clampDb<int>(tone.gain(), "gain"));
  for (auto& file : *configuration.mutable_audio_files())
    file.set_gain(orvex::gain::clampDb<int>(file.gain(), "gain"));
  for (auto& mapping : *configuration.mutable_stream_routing_mappings())
    mapping.set_gain(orvex::gain::clampDb<float>(mapping.gain(), "gain"));
}

// A recording given no sample rate runs at the engine's rate, as
// AudioRecordingManager takes one: set here once, so that it is compared in
// the form it runs in and is kept when sent again after a restart too (it
// would otherwise be stopped and started again, ending what it records).
void TakeEngineRates(audio_worker::FullConfigurationRequest& configuration, int engine_rate) {
  for (auto& recording : *configuration.mutable_audio_recordings())
    if (recording.sample_rate() == 0) recording.set_sample_rate(engine_rate);
}

// A party line keeps each of its categories once, in the order first given
// (PartyLine::set_categories): a line given one twice is compared in that
// form, and is not updated again after a restart as if it had changed.
void DropRepeatedCategories(audio_worker::FullConfigurationRequest& configuration) {
  for (auto& line : *configuration.mutable_party_lines()) {
    std::vector<std::string> kept;
    for (const auto& category : line.categories())
      if (std::find(kept.begin(), kept.end(), category) == kept.end()) kept.push_back(category);
    if (static_cast<int>(kept.size()) == line.categories_size()) continue;
    line.clear_categories();
    for (auto& category : kept) line.add_categories(std::move(category));
  }
}

// The configuration compared with what runs: a player's start time as the
// player runs and reports it (WavFileStream::StartAhead), none once it has
// come or when auto_play starts the player at once. Compared as sent, a
// player sent again unchanged once its start had passed, or after a restart,
// was stopped and started again from the beginning of its file. Null when no
// player's start differs from the one sent.
std::unique_ptr<audio_worker::FullConfigurationRequest> StartsAsTheyRun(
    const audio_worker::FullConfigurationRequest& desired) {
  std::unique_ptr<audio_worker::FullConfigurationRequest> compared;
  for (int i = 0; i < desired.audio_files_size(); ++i) {
    const auto& file = desired.audio_files(i);
    const std::uint64_t runs = WavFileStream::StartAhead(file.start_time(), file.auto_play());
    if (runs == file.start_time()) continue;
    if (!compared) compared = std::make_unique<audio_worker::FullConfigurationRequest>(desired);
    compared->mutable_audio_files(i)->set_start_time(runs);
  }
  return compared;
}

// The sections that their own registries bring to the configuration as a
// whole (ApplyRoutedStreamChanges): the diff above makes no decision for
// them, so they count by what runs before and after.
constexpr config_delta::EntitySection kReconciledSections[] = {
    {"duplex_streams", "session_id"}, {"video_inbound_streams", "session_id"},
    {"video_outbound_streams", "session_id"}, {"video_recordings", "session_id"},
    {"video_files", "session_id"}, {"webcams", "session_id"}};

// How the items of a key run in an index, in the form the diff compares
// them; empty when none runs.
std::string RunsAs(const config_delta::ItemIndex& index, const std::string& key) {
  const auto found = index.find(key);
  return found == index.end() ? std::string() : config_delta::GroupFingerprint(found->second);
}

// How the items of a key run in an index, in the whole form a registry
// holds and compares (a duplex stream's labels included), which a reconcile
// restarts an item for; empty when none runs.
std::string HeldAs(const config_delta::ItemIndex& index, const std::string& key) {
  std::string bytes;
  if (const auto found = index.find(key); found != index.end())
    for (const auto* item : found->second) bytes += proto_equals::DeterministicBytes(*item);
  return bytes;
}

}  // namespace

void SystemService::ForgetUnrestoredLeftOut(const audio_worker::FullConfigurationRequest& configuration) {
  // An apply that did not run every item still removed what it leaves out,
  // the entries the start-up restore kept included: stored at once, as a
  // remove call stores it, since no change of what runs may bring a save.
  if (leftovers_.size() == 0) return;
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);
  std::lock_guard store(store_lock_);
  if (!leftovers_.KeepOnlyIn(RunningConfigurationStore::RecordsOf(AsConfiguration(configuration)))) return;
  epoch_.fetch_add(1);
  StoreConfigurationLocked(running, PersistsConfiguration());
}

bool SystemService::NamesAnotherCoreWhereNoneIsTaken(const audio_worker::FullConfigurationRequest& configuration) {
  const MeshChannels& mesh = MeshChannels::Instance();
  for (const auto& association : configuration.outbound_channel_associations())
    if (mesh.IsRemote(association.destination_channel())) return true;
  auto rest = configuration;
  rest.clear_outbound_channel_associations();
  for (auto& panel : *rest.mutable_panels())
    for (auto& key : *panel.mutable_key_configurations()) {
      auto* listens = key.mutable_listen_channels();
      for (int i = listens->size() - 1; i >= 0; --i)
        if (mesh.IsRemote(listens->Get(i)) && listens->Get(i).entity_type() != audio_worker::ENTITYTYPE_PARTYLINE)
          listens->DeleteSubrange(i, 1);
    }
  return mesh.ContainsRemote(rest);
}

std::string SystemService::PassiveFailoverRole() {
  switch (MeshIdentity::Instance().Current().role) {
    case MeshIdentity::Role::kStandby:
      return "this core is the standby of a redundancy cluster: it mirrors the active core and runs nothing of its "
             "own. Apply to the cluster's active core instead";
    case MeshIdentity::Role::kFenced:
      return "this core is fenced: it lost touch with its redundancy cluster's mesh and stopped sending";
    default:
      return {};
  }
}

std::optional<audio_worker::SystemActionStatus> SystemService::RefuseChanges(
    const audio_worker::ApplyConfigurationChangesRequest& request) {
  if (const std::string passive = PassiveFailoverRole(); !passive.empty()) {
    LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, " << passive;
    return audio_worker::SYSTEM_ACTION_STATUS_FAIL;
  }
  // An absent configuration is not taken as an empty one: that would remove
  // everything that runs. Emptying the engine is asked for explicitly.
  if (!request.has_configuration()) {
    LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, the request carries no configuration (send an "
                  "empty configuration to remove everything, or use ReinitializeSystem and ClearConfiguration)";
    return audio_worker::SYSTEM_ACTION_STATUS_INVALID;
  }
  const auto& configuration = request.configuration();
  bool names_another_core = NamesAnotherCoreWhereNoneIsTaken(configuration);
  // The members sent beside the configuration are joins too: judged here
  // with it, as JoinPartyLine judges one, so that none joins this core's
  // channel of the same number in place of another core's.
  for (const auto& member : request.party_line_members())
    names_another_core = names_another_core || MeshChannels::Instance().ContainsRemote(member);
  if (names_another_core) {
    LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, it names another core's channel (core_id) "
                  "outside an outbound route's source or a panel key's listen channel";
    return audio_worker::SYSTEM_ACTION_STATUS_FAIL;
  }
  // Each member as JoinPartyLine judges one before it looks at what runs: a
  // member whose side no line could ever take (of the wrong kind, without a
  // channel index) is refused with the request, where it was kept
  // configured, listed and stored, for every later start to skip.
  bool members_pass = true;
  for (int i = 0; i < request.party_line_members_size(); ++i) {
    const audio_worker::JoinPartyLineRequest& member = request.party_line_members(i);
    std::string problem = RequestCheck::Problem(member);
    if (problem.empty()) problem = PartyLineMemberCheck::Shape(member).reason;
    if (problem.empty()) continue;
    LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, party_line_members[" << i << "]: " << problem;
    members_pass = false;
  }
  if (!members_pass) return audio_worker::SYSTEM_ACTION_STATUS_INVALID;
  for (const auto& forwarder : configuration.packet_forwarding_streams()) {
    const int kind = forwarder.kind();
    if (kind < 1 || kind > 3) {
      LOG(ERROR) << "SystemService::ApplyConfigurationChanges: refused, a packet forwarding stream has no kind "
                    "(audio, video or data)";
      return audio_worker::SYSTEM_ACTION_STATUS_INVALID;
    }
  }
  return std::nullopt;
}

bool SystemService::AllPartsApplicable(const audio_worker::ApplyConfigurationChangesRequest& request) const {
  bool applicable = true;
  const auto& configuration = request.configuration();
  const auto* descriptor = configuration.GetDescriptor();
  const auto* reflection = configuration.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const bool given = field->is_repeated() ? reflection->FieldSize(configuration, field) > 0
                                            : reflection->HasField(configuration, field);
    if (!given || Creates(field->name())) continue;
    applicable = false;
    LOG(ERROR) << "ApplyConfigurationChanges: " << field->name() << " cannot be applied by this engine build";
  }
  return PanelUsersApplicable(configuration, "ApplyConfigurationChanges") && applicable;
}

bool SystemService::ApplyConfigurationDelta(const audio_worker::FullConfigurationRequest& desired,
                                            const audio_worker::GetFullConfigurationResponse& before,
                                            audio_worker::ApplyConfigurationChangesResponse& response) {
  not_applied_.clear();
  // Every decision is taken against this one snapshot.
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);

  // Players are compared by the start they run with, and made as sent.
  const auto starts_compared = StartsAsTheyRun(desired);
  const audio_worker::FullConfigurationRequest& compared = starts_compared ? *starts_compared : desired;
  // The compared player -> the one sent; a player that runs is made as it ran.
  std::map<const audio_worker::AudioFile*, const audio_worker::AudioFile*> sent_players;
  if (starts_compared)
    for (int i = 0; i < desired.audio_files_size(); ++i)
      sent_players[&compared.audio_files(i)] = &desired.audio_files(i);
  std::vector<config_delta::SectionDiff> diffs;
  diffs.reserve(config_delta::kSections.size());
  for (const auto& section : config_delta::kSections)
    diffs.push_back(config_delta::Diff(compared, running, section, applied_fingerprints_));
  const auto diff_of = [&](const config_delta::EntitySection& section) -> const config_delta::SectionDiff& {
    for (const auto& diff : diffs)
      if (diff.section.name == section.name) return diff;
    return diffs.front();  // every section is diffed above
  };
  const auto& outbound = diff_of(config_delta::kOutboundStreams);
  const auto& inbound = diff_of(config_delta::kInboundStreams);
  const auto& party_lines = diff_of(config_delta::kPartyLines);
  const auto& tones = diff_of(config_delta::kToneChannels);
  const auto& files = diff_of(config_delta::kAudioFiles);
  const auto& recordings = diff_of(config_delta::kAudioRecordings);
  const auto& panels = diff_of(config_delta::kPanels);
  const auto& inputs = diff_of(config_delta::kInputDevices);
  const auto& outputs = diff_of(config_delta::kOutputDevices);
  const auto& forwarders = diff_of(config_delta::kPacketForwardingStreams);
  const auto& sip_accounts = diff_of(config_delta::kSipAccounts);
  const auto forwarding = aes67_worker_ ? aes67_worker_->GetPacketForwardingStreamManager() : nullptr;

  // The counts say what was done: a key counts as added or changed once its
  // items run, as removed once its items stopped and did not start again,
  // and not at all when nothing changed for it.
  std::size_t kept = 0, changed = 0, added = 0, removed = 0;
  // A key the diff keeps may still have been changed by the apply ahead of
  // the diff's snapshot (an item's mesh share is set with the others, before
  // any item runs): it counts as changed when it ran otherwise before.
  for (const auto& diff : diffs) {
    const config_delta::ItemIndex then = config_delta::IndexItems(before, diff.section);
    for (const auto& key : diff.keeps)
      ++(RunsAs(then, key) == RunsAs(diff.running, key) ? kept : changed);
  }
  // Per section, the keys whose running items were stopped.
  std::map<std::string, std::set<std::string>> stopped;
  // The sessions stopped, whether they start again or not: panels whose keys use them are built again.
  std::set<std::uint32_t> restarted;
  const auto stop = [&](const config_delta::SectionDiff& diff, bool changes_too, auto&& action) {
    auto& keys = stopped[std::string(diff.section.name)];
    for (const auto* list : {&diff.removes, &diff.changes}) {
      if (list == &diff.changes && !changes_too) continue;
      for (const auto& key : *list) {
        bool done = true;
        for (const auto* item : diff.running.at(key)) done = action(*item) && done;
        if (!done) continue;
        keys.insert(key);
        if (list == &diff.removes) ++removed;
      }
    }
  };
  bool all_applied = true;
  // Each key of adds and then of changes; action(items, added) starts or updates them.
  const auto start = [&](const config_delta::SectionDiff& diff, auto&& action) {
    const auto& keys = stopped[std::string(diff.section.name)];
    for (const auto* list : {&diff.adds, &diff.changes}) {
      const bool adding = list == &diff.adds;
      for (const auto& key : *list) {
        bool done = true;
        for (const auto* item : diff.desired.at(key)) done = action(*item, adding) && done;
        all_applied = all_applied && done;
        if (done) {
          ++(adding ? added : changed);
        } else if (!adding && keys.contains(key)) {
          // The change could not be made, and what ran before was stopped
          // for it: that is made again, so that a change refused part-way
          // loses nothing that ran, nor its stored record. The key is not
          // remembered as applied, so the same change sent again is tried
          // again.
          bool restored = true;
          for (const auto* item : diff.running.at(key)) restored = action(*item, false) && restored;
          if (restored) {
            ++kept;
            not_applied_.insert(config_delta::AppliedKey(diff.section, key));
            LOG(ERROR) << "ApplyConfigurationChanges: the change of " << diff.section.name << " " << key
                       << " could not be made, so it runs as it did before";
          } else {
            ++removed;
          }
        }
      }
    }
  };

  // Removals: what went away and what changed is stopped; changed panels are
  // replaced and changed party lines updated in place below, so their
  // connections and members stay.
  if (forwarding) {
    // First, so that a port a forwarder gives up is free for the streams started below.
    stop(forwarders, true, [&](const google::protobuf::Message& item) {
      return forwarding->RemovePacketForwardingStream(
          static_cast<const audio_worker::PacketForwardingStream&>(item).session_id());
    });
  }
  if (aes67_worker_) {
    stop(outputs, true, [&](const google::protobuf::Message& item) {
      const auto& device = static_cast<const audio_worker::OutputDeviceAudio&>(item);
      restarted.insert(static_cast<std::uint32_t>(device.device_id()));
      return aes67_worker_->StopOutputDeviceAudioStream(device.device_id());
    });
    stop(inputs, true, [&](const google::protobuf::Message& item) {
      const auto& device = static_cast<const audio_worker::InputDeviceAudioStream&>(item);
      restarted.insert(device.session_id());
      return aes67_worker_->StopInputDeviceAudioStream(device.session_id());
    });
    stop(panels, false, [&](const google::protobuf::Message& item) {
      return RemovePanel(static_cast<const audio_worker::PanelConfiguration&>(item).panel_id(), aes67_worker_);
    });
    stop(outbound, true, [&](const google::protobuf::Message& item) {
      const auto& stream = static_cast<const audio_worker::OutboundAudioStream&>(item);
      restarted.insert(stream.session_id());
      return aes67_worker_->StopOutboundStream(stream.session_id());
    });
    stop(inbound, true, [&](const google::protobuf::Message& item) {
      const auto& stream = static_cast<const audio_worker::InboundAudioStream&>(item);
      restarted.insert(stream.session_id());
      return aes67_worker_->StopInboundStream(stream.remote_address().ip_address(),
                                              static_cast<unsigned>(stream.remote_address().port()));
    });
    stop(party_lines, false, [&](const google::protobuf::Message& item) {
      const std::uint32_t id = static_cast<const audio_worker::PartyLine&>(item).party_line_id();
      if (!aes67_worker_->RemovePartyLine(id)) return false;
      if (const auto lines = PartyLineTranscriptions()) lines->Forget(id);
      return true;
    });
    stop(files, true, [&](const google::protobuf::Message& item) {
      const auto& file = static_cast<const audio_worker::AudioFile&>(item);
      restarted.insert(file.session_id());
      return aes67_worker_->RemoveWavFileStream(file.session_id());
    });
    stop(tones, true, [&](const google::protobuf::Message& item) {
      const auto& tone = static_cast<const audio_worker::ToneChannel&>(item);
      restarted.insert(tone.session_id());
      return aes67_worker_->StopToneGeneratorChannel(tone.session_id());
    });
    stop(recordings, true, [&](const google::protobuf::Message& item) {
      return aes67_worker_->RemoveAudioRecording(static_cast<const audio_worker::AudioRecording&>(item).recording_id());
    });
    stop(sip_accounts, true, [&](const google::protobuf::Message& item) {
      const auto& account = static_cast<const audio_worker::SipAccount&>(item);
      restarted.insert(account.session_id());
      return aes67_worker_->RemoveSipUserAgent(account.session_id());
    });
  }

  // Starts and updates; every result counts and nothing stops early.
  start(inbound, [&](const google::protobuf::Message& item, bool) {
    return InboundStreamService::SendInboundAudioStreamsToAes67Worker(
               static_cast<const audio_worker::InboundAudioStream&>(item), channel_manager_, aes67_worker_) ==
           audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  });
  start(outbound, [&](const google::protobuf::Message& item, bool) {
    return OutboundStreamService::SendOutboundAudioStreamsToAes67Worker(
               static_cast<const audio_worker::OutboundAudioStream&>(item), aes67_worker_) ==
           audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  });
  start(forwarders, [&](const google::protobuf::Message& item, bool) {
    return forwarding && PacketForwardingService::AddStream(
                             *forwarding, static_cast<const audio_worker::PacketForwardingStream&>(item),
                             "ApplyConfigurationChanges") == audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  });
  // The accounts added: their configured members join once the channels run.
  std::set<std::uint32_t> added_accounts;
  start(sip_accounts, [&](const google::protobuf::Message& item, bool adding) {
    const auto& account = static_cast<const audio_worker::SipAccount&>(item);
    if (!aes67_worker_ || !aes67_worker_->AddSipUserAgent(SipAccountConfig(account))) return false;
    if (adding) added_accounts.insert(account.session_id());
    return true;
  });
  start(outputs, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ && aes67_worker_->StartOutputDeviceAudioStream(
                                OutputAudioDeviceConfig(static_cast<const audio_worker::OutputDeviceAudio&>(item)));
  });
  start(inputs, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ && aes67_worker_->StartInputDeviceAudioStream(
                                InputAudioDeviceConfig(static_cast<const audio_worker::InputDeviceAudioStream&>(item)));
  });
  start(tones, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ &&
           aes67_worker_->StartToneGeneratorChannel(ToneChannelConfig(static_cast<const audio_worker::ToneChannel&>(item)));
  });
  const auto uses_restarted = [&](const audio_worker::PanelConfiguration& panel) {
    for (const auto& configured : panel.key_configurations())
      for (const auto* channels : {&configured.talk_channels(), &configured.listen_channels()})
        for (const auto& channel : *channels)
          if (restarted.contains(channel.session_id())) return true;
    return false;
  };
  // A panel whose keys use a channel of a restarted session is built again on
  // the new one, changed or kept: a changed one replaced in place would keep
  // its pressed keys lit while their routes went with the stopped session.
  start(panels, [&](const google::protobuf::Message& item, bool adding) {
    const auto& panel = static_cast<const audio_worker::PanelConfiguration&>(item);
    if (!adding && uses_restarted(panel)) return RebuildPanel(panel, aes67_worker_);
    return SendPanelConfiguration(panel, aes67_worker_);
  });
  if (!restarted.empty()) {
    for (const auto& key : panels.keeps) {
      for (const auto* item : panels.desired.at(key)) {
        const auto& panel = static_cast<const audio_worker::PanelConfiguration&>(*item);
        if (uses_restarted(panel) && !RebuildPanel(panel, aes67_worker_)) all_applied = false;
      }
    }
  }
  std::set<std::uint32_t> added_lines;
  start(party_lines, [&](const google::protobuf::Message& item, bool adding) {
    const auto& line = static_cast<const audio_worker::PartyLine&>(item);
    if (adding) {
      if (!SendPartyLineToAes67Worker(aes67_worker_, line)) return false;
      added_lines.insert(line.party_line_id());
      return true;
    }
    if (!UpdatePartyLineOnAes67Worker(aes67_worker_, line)) return false;
    if (const auto lines = PartyLineTranscriptions()) lines->Configure(line.party_line_id(), line.transcription());
    return true;
  });
  start(files, [&](const google::protobuf::Message& item, bool) {
    const auto& file = static_cast<const audio_worker::AudioFile&>(item);
    const auto sent = sent_players.find(&file);
    return AudioFileService::SendAudioFileToWavFileStreamManager(sent != sent_players.end() ? *sent->second : file,
                                                                 aes67_worker_, channel_manager_) ==
           audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  });
  // A stopped channel left its party lines: its memberships are joined again
  // on the channel that started in its place.
  RejoinPartyLineMembersOf(restarted);
  JoinConfiguredMembersOfLines(added_lines, "ApplyConfigurationChanges");
  JoinConfiguredMembersOfSipAccounts(&added_accounts, "ApplyConfigurationChanges");
  // The routes after every source and stream above exists.
  all_applied = ApplyDeviceRoutes(desired) && all_applied;
  all_applied = ApplyOutboundRoutes(desired) && all_applied;
  start(recordings, [&](const google::protobuf::Message& item, bool) {
    return aes67_worker_ && aes67_worker_->AddAudioRecording(
                                AudioRecordingService::RecorderConfigOf(static_cast<const audio_worker::AudioRecording&>(item)));
  });
  all_applied = ApplyRecordingChannels(desired) && all_applied;
  // Labels last, on the channels the entities above claimed; they never fail
  // the apply. A stream's own labels first, as it takes them when it is made:
  // one that runs on unchanged (they are not compared) takes them too, one
  // that was refused none. A mismatch was logged when the stream was made.
  if (aes67_worker_)
    for (const auto& stream : desired.inbound_streams())
      InboundStreamService::LabelRunningLeg(*aes67_worker_, channel_manager_.get(), stream);
  ApplyChannelLabels(desired);
  // Then the duplex, video and routed streams. The routing matrix is made
  // again as a whole when the comparison above found any of its keys
  // changed, added or removed (the one judge of what differs: items in
  // another order, or in the form the engine reports them, are kept, and the
  // matrix runs on uninterrupted); its keys then count by what runs after
  // it: added or changed when they run, removed when they no longer do.
  const config_delta::EntitySection* routing_sections[] = {&config_delta::kStreamRoutingOutgoingStreams,
                                                           &config_delta::kStreamRoutingIncomingStreams,
                                                           &config_delta::kStreamRoutingMappings};
  bool routing_differs = false;
  for (const auto* section : routing_sections) {
    const auto& diff = diff_of(*section);
    routing_differs = routing_differs || !diff.changes.empty() || !diff.adds.empty() || !diff.removes.empty();
  }
  all_applied = ApplyRoutedStreamChanges(desired, routing_differs) && all_applied;
  // The sections their registries reconcile count by what runs: kept when a
  // key runs as before, changed when it runs in another form, added when it
  // runs under a new key, removed when it no longer runs.
  audio_worker::GetFullConfigurationResponse reconciled;
  BuildFullConfiguration(&reconciled);
  for (const auto& section : kReconciledSections) {
    const config_delta::ItemIndex then = config_delta::IndexItems(before, section);
    const config_delta::ItemIndex now = config_delta::IndexItems(reconciled, section);
    for (const auto& [key, items] : now) {
      if (!then.contains(key))
        ++added;
      else
        ++(HeldAs(then, key) == HeldAs(now, key) ? kept : changed);
    }
    for (const auto& [key, items] : then) removed += now.contains(key) ? 0 : 1;
  }
  if (routing_differs) {
    audio_worker::GetFullConfigurationResponse routed;
    ExtractStreamRoutingConfiguration(routing_inbound_, routing_outbound_, &routed);
    for (const auto* section : routing_sections) {
      const auto& diff = diff_of(*section);
      const config_delta::ItemIndex now = config_delta::IndexItems(routed, *section);
      for (const auto& key : diff.adds) added += now.contains(key) ? 1 : 0;
      for (const auto& key : diff.changes) ++(now.contains(key) ? changed : removed);
      for (const auto& key : diff.removes) removed += now.contains(key) ? 0 : 1;
    }
  }
  response.set_kept(response.kept() + static_cast<std::uint32_t>(kept));
  response.set_changed(response.changed() + static_cast<std::uint32_t>(changed));
  response.set_added(response.added() + static_cast<std::uint32_t>(added));
  response.set_removed(response.removed() + static_cast<std::uint32_t>(removed));
  return all_applied;
}

bool SystemService::ApplyDeviceRoutes(const audio_worker::FullConfigurationRequest& desired) {
  // Each sink's listeners hear of its routes once, when all are made.
  const DeferredRouteNotes notes = RouteNotesOf(aes67_worker_);
  // (device, device channel, source) -> dB (whole in a device route); a later route replaces an earlier one.
  using Route = std::tuple<std::int32_t, std::int32_t, AudioChannelKey>;
  std::map<Route, float> wanted;
  for (const auto& route : desired.remote_to_output_channel_associations())
    wanted[{route.device_id(), route.output_device_channels_index(), ChannelKeyOf(route.audio_channel())}] =
        static_cast<float>(route.gain());
  // The configured routes as they are now, after the devices above were restarted: those the API put
  // there (the system tag); party lines' and panel keys' routes are theirs.
  std::map<Route, float> current;
  if (aes67_worker_) {
    for (const auto& [id, device] : aes67_worker_->GetOutputDeviceAudioStreams()) {
      if (!device) continue;
      const std::vector<Orvex::AudioData::Tags> tags = device->get_audio_activators();
      for (std::size_t c = 0; c < tags.size(); ++c)
        for (const auto& [source, activators] : tags[c])
          for (const auto& activator : activators)
            if (activator.type == kEntityTypeSystem) {
              current[{static_cast<std::int32_t>(device->device_id()), static_cast<std::int32_t>(c), source}] =
                  activator.db_level;
              break;
            }
    }
  }
  for (const auto& [route, level] : current) {
    const auto& [device, channel, source] = route;
    if (!wanted.contains(route))
      aes67_worker_->RemoveRemoteChannelFromOutputDeviceAudioStream(source.key, source.channel_index, device, channel);
  }
  bool all_applied = true;
  for (const auto& [route, gain] : wanted) {
    const auto& [device, channel, source] = route;
    const auto found = current.find(route);
    if (found == current.end()) {
      if (!aes67_worker_ || !aes67_worker_->AddRemoteChannelToOutputDeviceAudioStream(
                                source.key, source.channel_index, device, channel, gain))
        all_applied = false;
    } else if (found->second != gain) {
      if (!aes67_worker_->AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(source.key, source.channel_index, device,
                                                                              channel, gain))
        all_applied = false;
    }
  }
  return all_applied;
}

void SystemService::ReplaceAutomation(const audio_worker::FullConfigurationRequest& desired, const char* method,
                                      audio_worker::ApplyConfigurationChangesResponse* counts) {
  // Every profile has its id here: one without is refused before the call
  // changes anything (ItemsPassRequestCheck).
  const std::vector<HttpAuthProfileConfig> profiles(desired.http_auth_profiles().begin(),
                                                    desired.http_auth_profiles().end());
  const bool report_problems = std::string_view(method) == "ApplyConfigurationChanges";
  std::lock_guard store(store_lock_);
  // A change set's rules and login profiles count as its other items do:
  // kept or changed under an id that ran before, added under a new one,
  // removed when their id is no longer given. Compared in the form the engine
  // holds them, without what it fills in itself.
  if (counts) {
    std::map<std::string, std::string> before;
    if (automation_) {
      for (const AutomationRuleConfig& rule : automation_->GetAutomationRules()) {
        audio_worker::AutomationRule held;
        AutomationService::CopyRuleConfigToProto(rule, &held);
        config_delta::StripRuntimeFields(&held);
        before["rule " + std::to_string(rule.rule_id)] = proto_equals::DeterministicBytes(held);
      }
    }
    if (configuration_manager_) {
      for (const HttpAuthProfileConfig& profile : configuration_manager_->GetHttpAuthProfiles()) {
        if (profile.profile_id.empty()) continue;  // kept by the save, compared by none
        audio_worker::HttpAuthProfile held;
        profile.to_proto(&held);
        before["profile " + profile.profile_id] = proto_equals::DeterministicBytes(held);
      }
    }
    std::map<std::string, std::string> after;
    if (automation_) {
      for (const auto& message : desired.automation_rules()) {
        audio_worker::AutomationRule wanted;
        AutomationService::CopyRuleConfigToProto(AutomationRuleConfig(message), &wanted);
        config_delta::StripRuntimeFields(&wanted);
        // A rule without an id is always a new one.
        const std::string key = message.rule_id() != 0 ? "rule " + std::to_string(message.rule_id())
                                                       : "new rule " + std::to_string(after.size());
        after[key] = proto_equals::DeterministicBytes(wanted);
      }
    }
    for (const auto& profile : profiles) {
      audio_worker::HttpAuthProfile wanted;
      profile.to_proto(&wanted);
      after["profile " + profile.profile_id] = proto_equals::DeterministicBytes(wanted);
    }
    std::uint32_t kept = 0, changed = 0, added = 0, removed = 0;
    for (const auto& [key, bytes] : after) {
      const auto found = before.find(key);
      if (found == before.end()) ++added;
      else ++(found->second == bytes ? kept : changed);
    }
    for (const auto& [key, bytes] : before) removed += after.contains(key) ? 0 : 1;
    counts->set_kept(counts->kept() + kept);
    counts->set_changed(counts->changed() + changed);
    counts->set_added(counts->added() + added);
    counts->set_removed(counts->removed() + removed);
  }
  if (automation_) {
    // A change set changes what differs: a rule it keeps under its id keeps
    // its runs (count, last run, cooldown), as an update does, so applying a
    // configuration read back a moment ago neither zeroes the counts nor lets
    // a rule cooling down run again at once. A whole configuration starts
    // every rule afresh.
    std::set<std::uint32_t> kept;
    if (report_problems)
      for (const auto& message : desired.automation_rules())
        if (message.rule_id() != 0) kept.insert(message.rule_id());
    for (const AutomationRuleConfig& rule : automation_->GetAutomationRules())
      if (!kept.contains(rule.rule_id)) automation_->RemoveAutomationRule(rule.rule_id);
    // The others are added as one batch: a rule without an id takes one that
    // no rule of the configuration names.
    std::vector<AutomationRuleConfig> added;
    for (const auto& message : desired.automation_rules()) {
      AutomationRuleConfig rule(message);
      if (!kept.contains(rule.rule_id) || !automation_->UpdateAutomationRule(rule)) added.push_back(std::move(rule));
    }
    automation_->AddAutomationRules(std::move(added));
    automation_->SetHttpAuthProfiles(profiles);
  }
  // The transcribers too; they are stored with the rest of the configuration.
  if (transcribers_) transcribers_->ApplyConfig({desired.transcribers().begin(), desired.transcribers().end()});
  // The rules are stored from the running ones with the rest of the
  // configuration; the profiles here, when they changed (an unchanged set
  // leaves the stored document as it is).
  if (!configuration_manager_) return;
  // A stored profile without an id is kept by the save and compared by none.
  const auto json_of = [](const std::vector<HttpAuthProfileConfig>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& profile : list)
      if (!profile.profile_id.empty()) out.push_back(profile.get_json_object());
    return out;
  };
  if (json_of(configuration_manager_->GetHttpAuthProfiles()) != json_of(profiles))
    configuration_manager_->SaveHttpAuthProfiles(profiles);
}

bool SystemService::ApplyPartyLineMembers(const audio_worker::ApplyConfigurationChangesRequest& request) {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (request.party_line_members_size() == 0 && !request.replace_party_line_members()) return true;
  const std::int32_t self = MeshIdentity::Instance().CoreId();
  bool all_joined = true;
  // Per line, the channels a member names: those stay when the members are replaced.
  std::map<std::uint32_t, std::set<AudioChannelKey>> talkers, listeners;
  for (const auto& member : request.party_line_members()) {
    if (!manager || !manager->FindPartyLine(member.party_line_id())) {
      LOG(ERROR) << "ApplyConfigurationChanges: no party line " << member.party_line_id() << " to join";
      all_joined = false;
      continue;
    }
    if (member.has_talk_channel())
      talkers[member.party_line_id()].insert(ConfiguredPartyLineMembers::Key(member.talk_channel()));
    if (member.has_listen_channel())
      listeners[member.party_line_id()].insert(ConfiguredPartyLineMembers::Key(member.listen_channel()));
    // Each side's channel is judged as JoinPartyLine judges a join's: a line
    // keeps a channel that does not run here as a member nobody hears. As at
    // a restore, the side that can join does; the member stays configured,
    // so a later start joins the other side once its channel runs.
    audio_worker::JoinPartyLineRequest usable = member;
    for (const bool talk : {true, false}) {
      if (!aes67_worker_ || !(talk ? member.has_talk_channel() : member.has_listen_channel())) continue;
      audio_worker::JoinPartyLineRequest side;
      side.set_party_line_id(member.party_line_id());
      if (talk)
        *side.mutable_talk_channel() = member.talk_channel();
      else
        *side.mutable_listen_channel() = member.listen_channel();
      const PartyLineMemberCheck::Finding finding = PartyLineMemberCheck::Check(*aes67_worker_, side);
      if (finding.verdict == PartyLineMemberCheck::Verdict::kUsable) continue;
      LOG(ERROR) << "ApplyConfigurationChanges: refusing the join to party line " << member.party_line_id() << ", "
                 << finding.reason;
      all_joined = false;
      if (talk)
        usable.clear_talk_channel();
      else
        usable.clear_listen_channel();
    }
    if (!usable.has_talk_channel() && !usable.has_listen_channel()) continue;
    if (!ConfiguredPartyLineMembers::Join(*manager, member.party_line_id(), usable)) all_joined = false;
  }
  if (request.replace_party_line_members()) {
    configured_members_.Replace({request.party_line_members().begin(), request.party_line_members().end()}, self);
    // The configured channels no member names any more leave the lines of the configuration.
    for (const auto& line : request.configuration().party_lines()) {
      const auto running = manager ? manager->FindPartyLine(line.party_line_id()) : nullptr;
      if (!running) continue;
      const PartyLineMembersSnapshot present = running->snapshot_members();
      std::set<AudioChannelKey> left_talkers, left_listeners;
      for (const auto& talker : present.talkers)
        if (ConfiguredPartyLineMembers::ConfigurableType(static_cast<std::uint32_t>(ApiEntityTypeOf(EntityKeyType(talker.key)))) &&
            !PartyLine::IsMeshMember(talker) && !talkers[line.party_line_id()].contains(talker)) {
          aes67_worker_->PartyLineLeaveTalk(line.party_line_id(), talker, 0, -1);
          left_talkers.insert(talker);
        }
      for (const auto& [listener, level] : present.listeners)
        if (ConfiguredPartyLineMembers::ConfigurableType(static_cast<std::uint32_t>(ApiEntityTypeOf(EntityKeyType(listener.key)))) &&
            !PartyLine::IsMeshMember(listener) && !listeners[line.party_line_id()].contains(listener)) {
          aes67_worker_->PartyLineLeaveListen(line.party_line_id(), listener, 0, -1);
          left_listeners.insert(listener);
        }
      ForgetRuntimeJoins(line.party_line_id(), left_talkers, left_listeners, self);
    }
  } else {
    for (const auto& member : request.party_line_members()) configured_members_.Add(member, self);
  }
  return all_joined;
}

void SystemService::ForgetRuntimeJoins(std::uint32_t party_line_id, const std::set<AudioChannelKey>& talkers,
                                       const std::set<AudioChannelKey>& listeners, std::int32_t self) {
  if (talkers.empty() && listeners.empty()) return;
  // A channel made to leave is a member no more: the record of joins made at
  // run time lets go of it as a leave over the party-line API does, or a later
  // restart of the channel, a full replacement or the standby would join it
  // to the line again.
  const auto left = [&](bool present, const audio_worker::AudioChannel& channel, const std::set<AudioChannelKey>& keys) {
    return present && ConfiguredPartyLineMembers::ConfigurableChannel(channel, self) &&
           keys.contains(ConfiguredPartyLineMembers::Key(channel));
  };
  for (const auto& joined : RuntimePartyLineMembers::Instance().Snapshot()) {
    if (joined.party_line_id() != party_line_id) continue;
    const bool talk = left(joined.has_talk_channel(), joined.talk_channel(), talkers);
    const bool listen = left(joined.has_listen_channel(), joined.listen_channel(), listeners);
    if (talk || listen)
      RuntimePartyLineMembers::Instance().Leave(party_line_id, talk ? &joined.talk_channel() : nullptr,
                                                listen ? &joined.listen_channel() : nullptr);
  }
}

bool SystemService::ApplyRecordingChannels(const audio_worker::FullConfigurationRequest& desired) {
  // (recording, recording channel, source) -> gain; a later entry replaces an earlier one.
  using Assignment = std::tuple<std::int64_t, std::int32_t, AudioChannelKey>;
  const auto collect = [](const auto& lists) {
    std::map<Assignment, float> assignments;
    for (const auto& list : lists)
      for (const auto& channel : list.channel_associations())
        assignments[{list.recording_id(), channel.recording_channel_index(), ChannelKeyOf(channel.source_channel())}] =
            channel.gain();
    return assignments;
  };
  const auto wanted = collect(desired.add_inbound_channels_to_audio_recordings());
  // The recordings as they run now, after those above were re-created.
  audio_worker::GetFullConfigurationResponse now;
  BuildFullConfiguration(&now);
  const auto current = collect(now.add_inbound_channels_to_audio_recordings());
  for (const auto& [assignment, gain] : current)
    if (!wanted.contains(assignment))
      aes67_worker_->RemoveChannelFromAudioRecording(std::get<0>(assignment), std::get<1>(assignment),
                                                     std::get<2>(assignment));
  bool all_applied = true;
  for (const auto& [assignment, gain] : wanted) {
    const auto found = current.find(assignment);
    const auto& [recording, channel, source] = assignment;
    if (found == current.end()) {
      if (!aes67_worker_ || !aes67_worker_->AddChannelToAudioRecording(recording, channel, source, gain))
        all_applied = false;
    } else if (found->second != gain) {
      if (!aes67_worker_->AdjustChannelLevelInAudioRecording(recording, channel, source, gain)) all_applied = false;
    }
  }
  return all_applied;
}

bool SystemService::ApplyOutboundRoutes(const audio_worker::FullConfigurationRequest& desired) {
  // Each sink's listeners hear of its routes once, when all are made.
  const DeferredRouteNotes notes = RouteNotesOf(aes67_worker_);
  using Route = std::pair<AudioChannelKey, AudioChannelKey>;  // (source, destination)
  std::map<Route, float> wanted;
  const auto associations = outboundAssociationsIncludingLegacyTones(desired);
  // A route waiting for another core is configuration as much as a made one:
  // one the desired configuration leaves out waits no longer.
  MeshChannels::Instance().KeepPendingOf(associations);
  bool pending_refused = false;
  for (const auto& association : associations) {
    const auto& source = association.source_channel();
    AudioChannelKey source_key;
    std::string error;
    if (!MeshChannels::Instance().ToLocal(source, &source_key, &error)) {
      // Another core's channel waits for the mesh; it does not fail the
      // apply, unless the stream it feeds does not run.
      if (!KeepConfiguredRoutePending("ApplyConfigurationChanges", association, error, aes67_worker_))
        pending_refused = true;
      continue;
    }
    const AudioChannelKey destination_key = RouteDestinationKey(association.destination_channel());
    wanted[{source_key, destination_key}] = association.gain();
  }
  // The routes as they are now, after the streams above were restarted: the
  // configured ones only (the engine's own streams and routes that only panel
  // keys or party lines hold are left out), none of the mesh router's.
  std::map<Route, float> current;
  if (aes67_worker_) {
    google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation> routes;
    for (const auto& [session, stream] : aes67_worker_->GetOutboundStreams())
      if (stream && !stream->infrastructure.load())
        OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(stream, &routes, true);
    AddSavedSipSendRoutes(&routes);
    for (const auto& route : routes) {
      if (MeshOwnedInbound(route.source_channel())) continue;
      current[{ChannelKeyOf(route.source_channel()), RouteDestinationKey(route.destination_channel())}] = route.gain();
    }
  }
  for (const auto& [route, level] : current)
    if (!wanted.contains(route)) aes67_worker_->RemoveChannelFromOutboundStream(route.first, route.second);
  bool all_applied = !pending_refused;
  for (const auto& [route, gain] : wanted) {
    const auto found = current.find(route);
    if (found == current.end()) {
      LOG(INFO) << "AddInboundChannelToOutboundAudioStream: OUT:" << EntityKeySession(route.second.key)
                << "<-- IN:" << EntityKeySession(route.first.key);
      if (!aes67_worker_ || !aes67_worker_->AddChannelToOutboundStream(route.first, route.second, gain))
        all_applied = false;
    } else if (found->second != gain) {
      if (!aes67_worker_->AdjustLevelOfInboundChannelToOutboundAudioStream(route.first, route.second, gain))
        all_applied = false;
    }
  }
  return all_applied;
}

void SystemService::RememberAppliedConfiguration(const audio_worker::FullConfigurationRequest& desired) {
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);
  applied_fingerprints_ = config_delta::Fingerprints(desired, running);
  for (const auto& key : not_applied_) applied_fingerprints_.erase(key);
  not_applied_.clear();
}

grpc::ServerUnaryReactor* SystemService::ApplyConfigurationChanges(
    grpc::CallbackServerContext* context, const audio_worker::ApplyConfigurationChangesRequest* request,
    audio_worker::ApplyConfigurationChangesResponse* response) {
  LOG(INFO) << "SystemService::ApplyConfigurationChanges";
  response->set_user_data(request->user_data());
  auto* reactor = context->DefaultReactor();
  if (const std::string denied = request->has_configuration() ? PanelUsersDenied(request->configuration(), *context)
                                                              : std::string();
      !denied.empty()) {
    LOG(WARNING) << "ApplyConfigurationChanges: refused, " << denied;
    reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, denied));
    return reactor;
  }
  // Only this thread's ERROR lines, from here to the answer.
  orvex::ApplyProblems problems(/*include_warnings=*/false);
  const auto answer = [&](audio_worker::SystemActionStatus status) {
    response->set_status(status);
    for (const auto& problem : problems.messages()) response->add_problems(problem);
    if (problems.dropped() > 0)
      response->add_problems("And " + std::to_string(problems.dropped()) +
                             (problems.dropped() == 1 ? " more problem" : " more problems") + ": see the core's log");
    reactor->Finish(grpc::Status::OK);
    return reactor;
  };
  // Judged and made once the stored configuration is back, never beside its restore.
  if (!WaitForRestore("ApplyConfigurationChanges")) return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  if (const auto refused = RefuseChanges(*request)) return answer(*refused);
  // A part this build cannot run fails the call before anything changes.
  if (!AllPartsApplicable(*request)) return answer(audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  if (!TranscribersValid(request->configuration(), "ApplyConfigurationChanges") ||
      !ItemsPassRequestCheck(request->configuration(), "ApplyConfigurationChanges"))
    return answer(audio_worker::SYSTEM_ACTION_STATUS_INVALID);
  if (!ReceivePortHeldElsewhere(request->configuration(), "ApplyConfigurationChanges").empty())
    return answer(audio_worker::SYSTEM_ACTION_STATUS_PORT_IN_USE);

  // Never beside a full replacement or another delta apply.
  std::lock_guard one_at_a_time(apply_lock_);
  // Subscribers get one revision, of the result, once the apply ended.
  ConfigChangePublisher::Instance().Hold();
  struct ReleaseRevisions {
    ~ReleaseRevisions() { ConfigChangePublisher::Instance().Release(); }
  } release_revisions;
  audio_worker::FullConfigurationRequest configuration = request->configuration();
  MoveDeviceRoutesToTheirList(&configuration);
  // An id named twice runs its last record, as the comparison with what runs takes it.
  for (const auto& note : config_delta::KeepLastRecordPerId(&configuration))
    LOG(WARNING) << "SystemService::ApplyConfigurationChanges: " << note;
  BoundLevels(configuration);
  if (recording_manager_) TakeEngineRates(configuration, recording_manager_->engine_sample_rate());
  DropRepeatedCategories(configuration);
  // The configuration as the apply finds it, before any part of it changes
  // what runs: the secrets the client read redacted are those of the streams
  // running here, and each item counts by how it ran here.
  audio_worker::GetFullConfigurationResponse before;
  BuildFullConfiguration(&before);
  orvex::KeepRedactedSecrets(&configuration, before);
  MeshShares::Instance().Replace(MeshShares::SharedIn(configuration));
  // The panel media defaults it carries, judged with the items above.
  ApplyPanelMedia(configuration.has_panel_audio_profile() ? &configuration.panel_audio_profile() : nullptr,
                  configuration.has_panel_video_profile() ? &configuration.panel_video_profile() : nullptr);
  ApplyPanelUsers(configuration);
  bool all_applied = ApplyConfigurationDelta(configuration, before, *response);
  all_applied = ApplyPartyLineMembers(*request) && all_applied;
  if (all_applied) {
    // What runs now, under the requested name and version. Stored at once; a
    // revision built before this point is not saved over it.
    ReplaceAutomation(configuration, "ApplyConfigurationChanges", response);
    audio_worker::GetFullConfigurationResponse applied;
    BuildFullConfiguration(&applied);
    applied.set_configuration_name(configuration.configuration_name());
    applied.set_configuration_version(configuration.configuration_version());
    MarkPartialReplacement(false);
    {
      std::lock_guard store(store_lock_);
      epoch_.fetch_add(1);
      // The engine runs a whole configuration again: a failed replacement's hold ends.
      if (configuration_manager_) configuration_manager_->ReleaseWrites();
      leftovers_.Forget();
      StoreConfigurationLocked(applied, PersistsConfiguration());
    }
  } else {
    if (problems.messages().empty()) problems.Add(kSilentFailure);
    ForgetUnrestoredLeftOut(configuration);
  }
  RememberAppliedConfiguration(configuration);
  RunEventHook(hooks_.configuration_applied, "configuration-applied");
  return answer(all_applied ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
}
