#include "RpcServer/system/SystemService.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RpcServer/audio/OutboundStreamServiceFactory.h"
#include "auth/GrpcAuth.h"
#include "auth/GrpcAuthCredentials.h"
#include "auth/Permissions.h"

namespace {

// Party lines from this id on belong to scheduled events, not to the configuration.
constexpr std::uint32_t kScheduledLineIds = 0xF0000000u;

}  // namespace

void SystemService::BuildFullConfiguration(audio_worker::GetFullConfigurationResponse* response) const {
  if (configuration_manager_) {
    const auto [name, version] = configuration_manager_->GetNameAndVersion();
    response->set_configuration_name(name);
    response->set_configuration_version(version);
  }
  // Each manager's snapshot is taken under its own lock; converted outside it.
  // Streams the engine opened for its own purposes are left out.
  // The halves of a duplex stream are listed as the duplex stream only.
  std::map<std::uint32_t, std::shared_ptr<OutboundStream>> outbound;
  const DuplexStreams& duplex = DuplexStreams::Instance();
  if (aes67_worker_) {
    for (const auto& [key, stream] : aes67_worker_->GetInboundStreams())
      if (stream && !stream->infrastructure.load() && !duplex.IsMember(stream->session_id()))
        InboundStreamService::ExtractAes67WorkerInboundStream(stream, response->add_inbound_streams());
    outbound = aes67_worker_->GetOutboundStreams();
    for (const auto& [session, stream] : outbound)
      if (stream && !stream->infrastructure.load() && !duplex.IsMember(session))
        OutboundStreamService::ExtractAes67WorkerOutboundStream(stream, response->add_outbound_streams());
    for (const auto& [session, tone] : aes67_worker_->GetToneGeneratorChannels())
      if (tone) ToneChannelService::ExtractAes67WorkerToneChannel(tone, response->add_tone_channels());
    for (const auto& device : aes67_worker_->GetInputDeviceAudioStreams())
      if (device) ExtractInputDeviceAudioStream(device, response->add_input_devices());
    for (const auto& [id, device] : aes67_worker_->GetOutputDeviceAudioStreams()) {
      if (!device) continue;
      ExtractOutputDeviceAudio(device, response->add_output_devices());
      ExtractRemoteChannelsToOutputDevice(device, response->mutable_remote_to_output_channel_associations());
    }
    // The routes of the API; those that only panel keys, party lines or the NMOS
    // channel map (kept in its own file) hold are not configuration.
    for (const auto& [session, stream] : outbound)
      if (stream && !stream->infrastructure.load())
        OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(
            stream, response->mutable_outbound_channel_associations(), true);
    AddSavedSipSendRoutes(response->mutable_outbound_channel_associations());
    // Routes from other cores' channels under their mesh names, and those
    // that wait for their source, so that both are saved and restored.
    for (auto& association : *response->mutable_outbound_channel_associations())
      MeshChannels::Instance().ToMesh(association.mutable_source_channel());
    for (const auto& association : MeshChannels::Instance().Pending())
      *response->add_outbound_channel_associations() = association;
  }
  if (aes67_worker_) {
    for (const auto& [key, panel] : aes67_worker_->GetPanelConfigurations())
      if (panel) ExtractPanelConfiguration(*panel, response->add_panels());
    // Lines of scheduled events (the id band from F0000000) are theirs. The
    // catalogue's shared view is copied only after the catalogue changed, not
    // at every build (a plant's five thousand lines at each change).
    const auto manager = aes67_worker_->GetPartyLineManager();
    const auto catalogue =
        manager ? manager->CatalogueView() : std::make_shared<const std::map<std::uint32_t, std::shared_ptr<PartyLine>>>();
    const auto& running_lines = *catalogue;
    std::vector<std::shared_ptr<PartyLine>> lines;
    for (const auto& [id, line] : running_lines)
      if (line && id < kScheduledLineIds) lines.push_back(line);
    ExtractAes67WorkerPartyLines(channel_manager_, lines, response->mutable_party_lines());
    AddConfiguredPartyLineMembers(running_lines, response);
  }
  if (channel_manager_)
    ChannelService::ExtractAes67WorkerLabeledAudioChannels(channel_manager_, response->mutable_audio_channels());
  if (aes67_worker_) {
    for (const auto& [session, player] : aes67_worker_->GetWavFileStreams())
      if (player) AudioFileService::ExtractWavFileStreamToAudioFile(player, response->add_audio_files());
    // The forwarders in their saved form: the source as the client gave it.
    if (const auto forwarding = aes67_worker_->GetPacketForwardingStreamManager())
      for (const auto& [session, stream] : forwarding->GetPacketForwardingStreams())
        PacketForwardingService::ExtractPacketForwardingStream(stream, response->add_packet_forwarding_streams(),
                                                               nullptr);
    // A video forwarder that transcodes runs in the video registry, as the
    // request it was added with: it is saved and applied as the others are.
    for (auto& transcode : orvex::video::VideoStreams::Instance().Forwarding(false))
      *response->add_packet_forwarding_streams() = std::move(transcode);
    // The SIP accounts with their passwords: the stored document needs them to register again.
    if (const auto sip = aes67_worker_->GetSipManager())
      for (const auto& [id, agent] : sip->GetSipUserAgents()) ExtractSipAccount(id, agent, response->add_sip_accounts());
  }
  ExtractStreamRoutingConfiguration(routing_inbound_, routing_outbound_, response);
  if (aes67_worker_)
    for (const audio_worker::DuplexStream& stream : duplex.All()) *response->add_duplex_streams() = stream;
  for (auto& stream : orvex::video::VideoStreams::Instance().Inbound(false))
    *response->add_video_inbound_streams() = std::move(stream);
  for (auto& stream : orvex::video::VideoStreams::Instance().Outbound(false))
    *response->add_video_outbound_streams() = std::move(stream);
  // The video recordings as defined, without their live figures.
  for (auto& recording : orvex::video::VideoRecordings::Instance().Recordings(false))
    *response->add_video_recordings() = std::move(recording);
  // The loaded video files and the webcams as defined.
  for (auto& file : orvex::video::VideoFiles::Instance().Files(false)) *response->add_video_files() = std::move(file);
  for (auto& webcam : orvex::video::Webcams::Instance().List(false)) *response->add_webcams() = std::move(webcam);
  if (recording_manager_) {
    for (const auto& [id, recording] : recording_manager_->GetAudioRecordings()) {
      if (!recording) continue;
      AudioRecordingService::ExtractAudioRecordingInfo(recording, response->add_audio_recordings());
      audio_worker::AddInboundChannelsToAudioRecordingRequest channels;
      channels.set_recording_id(id);
      AudioRecordingService::ExtractAudioRecordingChannelAssociations(recording,
                                                                      channels.mutable_channel_associations());
      if (channels.channel_associations_size() > 0)
        *response->add_add_inbound_channels_to_audio_recordings() = std::move(channels);
    }
  }
  // The rules as the automation engine holds them; the login profiles as stored.
  if (automation_) {
    for (const AutomationRuleConfig& rule : automation_->GetAutomationRules())
      AutomationService::CopyRuleConfigToProto(rule, response->add_automation_rules());
  }
  if (configuration_manager_) {
    // A stored one without an id does not run and would refuse this
    // configuration applied again: the stored document keeps it to be fixed.
    for (const HttpAuthProfileConfig& profile : configuration_manager_->GetHttpAuthProfiles())
      if (!profile.profile_id.empty()) profile.to_proto(response->add_http_auth_profiles());
  }
  if (transcribers_)
    for (auto& transcriber : transcribers_->Configs()) *response->add_transcribers() = std::move(transcriber);
}

void SystemService::AddConfiguredPartyLineMembers(const std::map<std::uint32_t, std::shared_ptr<PartyLine>>& lines,
                                                  audio_worker::GetFullConfigurationResponse* response) const {
  if (!aes67_worker_ || !aes67_worker_->GetPartyLineManager()) return;
  // The configured members, then the joins made at run time, merged as joins
  // merge: a member goes into the first entry of its line that it joins
  // (RuntimePartyLineMembers::JoinsEntry). A member only ever merges within its line and the
  // list is in line order, so each line is merged on its own, its entries
  // pointing at the channels they were given (copied once, into the answer).
  // A line is looked up once, and its members read once.
  // Both lists as shared, copied only after they changed.
  const auto configured_list = configured_members_.Shared();
  const auto joined_list = RuntimePartyLineMembers::Instance().Shared();
  const std::vector<audio_worker::JoinPartyLineRequest>& configured = *configured_list;
  const std::vector<audio_worker::RuntimePartyLineMember>& joined = *joined_list;
  std::vector<std::size_t> configured_order(configured.size());
  for (std::size_t i = 0; i < configured_order.size(); ++i) configured_order[i] = i;
  std::stable_sort(configured_order.begin(), configured_order.end(), [&](std::size_t a, std::size_t b) {
    return configured[a].party_line_id() < configured[b].party_line_id();
  });
  struct Entry {
    const audio_worker::AudioChannel* talk = nullptr;
    const audio_worker::AudioChannel* listen = nullptr;
    std::int32_t level = 0;
  };
  std::vector<Entry> entries;
  // A line of a few entries is walked; from kWalked entries on, each side's
  // channel indexes the entries of the line that hold it (in ascending
  // order), so that a line of thousands of members is merged without walking
  // its entries for each member.
  constexpr std::size_t kWalked = 16;
  bool indexed = false;
  using SideKey = std::tuple<int, std::uint32_t, std::int32_t, std::int32_t>;
  const auto side_key = [](const audio_worker::AudioChannel& channel) {
    return SideKey{static_cast<int>(channel.entity_type()), channel.session_id(), channel.channel_index(),
                   channel.core_id()};
  };
  using SideIndex = std::map<SideKey, std::vector<std::size_t>>;
  SideIndex by_talk;
  SideIndex by_listen;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // The first entry holding that side that the member joins.
  const auto first_of = [&entries](const SideIndex& index, const SideKey& key, const audio_worker::AudioChannel* talk,
                                   const audio_worker::AudioChannel* listen) {
    const auto it = index.find(key);
    if (it == index.end()) return kNone;
    for (const std::size_t e : it->second)
      if (RuntimePartyLineMembers::JoinsEntry(entries[e].talk, entries[e].listen, talk, listen)) return e;
    return kNone;
  };
  const auto move_side = [](SideIndex& index, const audio_worker::AudioChannel* from, const SideKey& to,
                            std::size_t entry, const auto& key_of) {
    if (from) {
      if (const auto it = index.find(key_of(*from)); it != index.end()) {
        std::erase(it->second, entry);
        if (it->second.empty()) index.erase(it);
      }
    }
    auto& holders = index[to];
    const auto at = std::lower_bound(holders.begin(), holders.end(), entry);
    if (at == holders.end() || *at != entry) holders.insert(at, entry);
  };
  const auto merge = [&](const audio_worker::AudioChannel* talk, const audio_worker::AudioChannel* listen,
                         std::int32_t level) {
    std::size_t at = kNone;
    if (!indexed && entries.size() >= kWalked) {
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].talk) move_side(by_talk, nullptr, side_key(*entries[e].talk), e, side_key);
        if (entries[e].listen) move_side(by_listen, nullptr, side_key(*entries[e].listen), e, side_key);
      }
      indexed = true;
    }
    if (indexed) {
      if (talk) at = std::min(at, first_of(by_talk, side_key(*talk), talk, listen));
      if (listen) at = std::min(at, first_of(by_listen, side_key(*listen), talk, listen));
    } else {
      const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
        return RuntimePartyLineMembers::JoinsEntry(entry.talk, entry.listen, talk, listen);
      });
      if (found != entries.end()) at = static_cast<std::size_t>(found - entries.begin());
    }
    if (at == kNone) {
      at = entries.size();
      entries.emplace_back();
    }
    Entry& into = entries[at];
    if (talk) {
      if (indexed) move_side(by_talk, into.talk, side_key(*talk), at, side_key);
      into.talk = talk;
    }
    if (listen) {
      if (indexed) move_side(by_listen, into.listen, side_key(*listen), at, side_key);
      into.listen = listen;
      into.level = level;
    }
  };
  // The order of the runtime list: an absent channel as entity type -1 and zeros.
  const auto order = [](const audio_worker::AudioChannel* channel) {
    return channel ? std::tuple<std::int64_t, std::uint32_t, std::int32_t, std::int32_t>(
                         static_cast<std::int64_t>(channel->entity_type()), channel->session_id(),
                         channel->channel_index(), channel->core_id())
                   : std::tuple<std::int64_t, std::uint32_t, std::int32_t, std::int32_t>(-1, 0, 0, 0);
  };
  const auto before = [&order](const Entry& a, const Entry& b) {
    return std::tuple(order(a.talk), order(a.listen), a.level) < std::tuple(order(b.talk), order(b.listen), b.level);
  };
  const ConfiguredPartyLineMembers::Restorer restorer = MemberRestorer();
  std::size_t next_configured = 0;
  std::size_t next_joined = 0;
  while (next_configured < configured_order.size() || next_joined < joined.size()) {
    std::uint32_t id = std::numeric_limits<std::uint32_t>::max();
    if (next_configured < configured_order.size())
      id = configured[configured_order[next_configured]].party_line_id();
    if (next_joined < joined.size()) id = std::min(id, joined[next_joined].party_line_id());
    std::size_t configured_end = next_configured;
    while (configured_end < configured_order.size() &&
           configured[configured_order[configured_end]].party_line_id() == id)
      ++configured_end;
    std::size_t joined_end = next_joined;
    while (joined_end < joined.size() && joined[joined_end].party_line_id() == id) ++joined_end;
    const std::size_t configured_begin = std::exchange(next_configured, configured_end);
    const std::size_t joined_begin = std::exchange(next_joined, joined_end);
    // Members of lines that no longer exist are left out but stay configured;
    // those of a scheduled event's line are the event's, never configured.
    if (!ConfiguredPartyLineMembers::ConfigurableLine(id)) continue;
    const auto found = lines.find(id);
    if (found == lines.end() || !found->second) continue;
    const std::shared_ptr<PartyLine>& line = found->second;
    entries.clear();
    by_talk.clear();
    by_listen.clear();
    indexed = false;
    for (std::size_t i = configured_begin; i < configured_end; ++i) {
      const auto& member = configured[configured_order[i]];
      merge(member.has_talk_channel() ? &member.talk_channel() : nullptr,
            member.has_listen_channel() ? &member.listen_channel() : nullptr, member.listen_db_level());
    }
    // A join made at run time counts for the sides that are still members of
    // the line, and for those whose channel is away (its stream, tone or
    // device stopped or removed): such a side stays a member and joins again
    // when its channel is made, so a restart in between keeps it too. A
    // browser's channel is never made again under its session id.
    if (joined_begin != joined_end) {
      const PartyLineMembersSnapshot present = line->snapshot_members();
      const auto away = [](const audio_worker::AudioChannel& channel, const auto& runs) {
        return channel.entity_type() != audio_worker::ENTITYTYPE_WEBRTC_CHANNEL &&
               !runs(ConfiguredPartyLineMembers::Key(channel));
      };
      for (std::size_t i = joined_begin; i < joined_end; ++i) {
        const auto& member = joined[i];
        const audio_worker::AudioChannel* talk = nullptr;
        const audio_worker::AudioChannel* listen = nullptr;
        std::int32_t level = 0;
        if (member.has_talk_channel() &&
            (std::find(present.talkers.begin(), present.talkers.end(),
                       ConfiguredPartyLineMembers::Key(member.talk_channel())) != present.talkers.end() ||
             away(member.talk_channel(), restorer.talk)))
          talk = &member.talk_channel();
        if (member.has_listen_channel()) {
          const AudioChannelKey key = ConfiguredPartyLineMembers::Key(member.listen_channel());
          const auto listening = std::find_if(present.listeners.begin(), present.listeners.end(),
                                              [&](const auto& entry) { return entry.first == key; });
          if (listening != present.listeners.end()) {
            listen = &member.listen_channel();
            level = listening->second;
          } else if (away(member.listen_channel(), restorer.listen)) {
            listen = &member.listen_channel();
            level = member.listen_db_level();
          }
        }
        if (talk || listen) merge(talk, listen, level);
      }
    }
    std::stable_sort(entries.begin(), entries.end(), before);
    for (const Entry& entry : entries) {
      auto* out = response->add_party_line_members();
      out->set_party_line_id(id);
      if (entry.talk) *out->mutable_talk_channel() = *entry.talk;
      if (entry.listen) {
        *out->mutable_listen_channel() = *entry.listen;
        out->set_listen_db_level(entry.level);
      }
    }
  }
}

ConfiguredPartyLineMembers::Restorer SystemService::MemberRestorer() const {
  ConfiguredPartyLineMembers::Restorer restorer;
  restorer.talk = [this](const AudioChannelKey& key) { return aes67_worker_->HasRemoteChannel(key); };
  restorer.listen = [this](const AudioChannelKey& key) { return aes67_worker_->HasListenerChannel(key); };
  return restorer;
}

void SystemService::RestorePartyLineMembers(const std::vector<audio_worker::JoinPartyLineRequest>& members) {
  configured_members_.Replace(members, MeshIdentity::Instance().CoreId());
  const auto list = configured_members_.All();
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (list.empty() || !manager) return;
  const auto counts = ConfiguredPartyLineMembers::Restore(list, *manager, MemberRestorer());
  LOG(INFO) << "Restored " << counts.restored << " of " << list.size() << " configured party line members ("
            << counts.skipped << " skipped)";
  // Joined again, they are members like those joined over the API: a full
  // replacement keeps them and a leave over the API ends them.
  for (const auto& member : list) {
    audio_worker::RuntimePartyLineMember joined;
    joined.set_party_line_id(member.party_line_id());
    if (member.has_talk_channel()) *joined.mutable_talk_channel() = member.talk_channel();
    if (member.has_listen_channel()) {
      *joined.mutable_listen_channel() = member.listen_channel();
      joined.set_listen_db_level(member.listen_db_level());
    }
    RuntimePartyLineMembers::Instance().Join(joined);
  }
}

void SystemService::RejoinRuntimePartyLineMembers() {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (!manager) return;
  std::vector<audio_worker::JoinPartyLineRequest> members;
  std::set<std::uint32_t> gone;
  for (const auto& joined : RuntimePartyLineMembers::Instance().Snapshot()) {
    // A line the replacement does not hold took its joins with it, as a
    // removed line does: one added later under its number starts without them.
    if (!manager->FindPartyLine(joined.party_line_id())) {
      gone.insert(joined.party_line_id());
      continue;
    }
    auto& member = members.emplace_back();
    member.set_party_line_id(joined.party_line_id());
    if (joined.has_talk_channel()) *member.mutable_talk_channel() = joined.talk_channel();
    if (joined.has_listen_channel()) {
      *member.mutable_listen_channel() = joined.listen_channel();
      member.set_listen_db_level(joined.listen_db_level());
    }
  }
  for (const std::uint32_t line : gone) RuntimePartyLineMembers::Instance().ForgetLine(line);
  if (members.empty()) return;
  const auto counts = ConfiguredPartyLineMembers::Restore(members, *manager, MemberRestorer());
  LOG(INFO) << "FullConfiguration: joined " << counts.restored << " of " << members.size()
            << " party line members again (" << counts.skipped << " skipped)";
}

void SystemService::RejoinPartyLineMembersOf(const std::set<std::uint32_t>& sessions) {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (sessions.empty() || !manager) return;
  const auto restorer = MemberRestorer();
  // A side of a restarted session whose channel runs again; a channel that
  // was removed, or did not start, has its own word in the apply's answer.
  const auto rejoins = [&](const audio_worker::JoinPartyLineRequest& member) {
    const auto side = [&](bool present, const audio_worker::AudioChannel& channel, const auto& exists) {
      return present && sessions.contains(channel.session_id()) && exists(ConfiguredPartyLineMembers::Key(channel));
    };
    return side(member.has_talk_channel(), member.talk_channel(), restorer.talk) ||
           side(member.has_listen_channel(), member.listen_channel(), restorer.listen);
  };
  const std::vector<audio_worker::JoinPartyLineRequest> members = MembersWhere(rejoins);
  if (members.empty()) return;
  // A side that talks or listens already is left as it is.
  const auto counts = ConfiguredPartyLineMembers::Restore(members, *manager, restorer);
  LOG(INFO) << "ApplyConfigurationChanges: joined " << counts.restored << " of " << members.size()
            << " party line members of restarted channels again (" << counts.skipped << " skipped)";
}

std::vector<audio_worker::JoinPartyLineRequest> SystemService::MembersWhere(
    const std::function<bool(const audio_worker::JoinPartyLineRequest&)>& wanted) const {
  // The members the configuration names: the configured ones and the joins
  // made over the party-line API and by automations.
  std::vector<audio_worker::JoinPartyLineRequest> members;
  for (auto& member : configured_members_.All())
    if (wanted(member)) members.push_back(std::move(member));
  for (const auto& joined : RuntimePartyLineMembers::Instance().Snapshot()) {
    audio_worker::JoinPartyLineRequest member;
    member.set_party_line_id(joined.party_line_id());
    if (joined.has_talk_channel()) *member.mutable_talk_channel() = joined.talk_channel();
    if (joined.has_listen_channel()) {
      *member.mutable_listen_channel() = joined.listen_channel();
      member.set_listen_db_level(joined.listen_db_level());
    }
    // A member restored or applied is in both lists: it is joined once.
    const auto same = [&](const auto& other) { return ConfiguredPartyLineMembers::SameMember(member, other); };
    if (wanted(member) && std::none_of(members.begin(), members.end(), same)) members.push_back(std::move(member));
  }
  return members;
}

void SystemService::RejoinMembersOfSource(EntityKey source) {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (!manager) return;
  // A stopped source or sink left every line while it stayed a member of them
  // (in the configuration and in the joins made at run time): started again,
  // by whichever path, it talks or listens on them again, as it would after a
  // restart. The lines that do not run are passed over quietly (their members
  // join when the line is added again).
  const auto on = [&](bool present, const audio_worker::AudioChannel& channel) {
    return present && ConfiguredPartyLineMembers::Key(channel).key == source;
  };
  const std::vector<audio_worker::JoinPartyLineRequest> members =
      MembersWhere([&](const audio_worker::JoinPartyLineRequest& member) {
        return (on(member.has_talk_channel(), member.talk_channel()) ||
                on(member.has_listen_channel(), member.listen_channel())) &&
               manager->FindPartyLine(member.party_line_id()) != nullptr;
      });
  if (members.empty()) return;
  // A side that talks or listens already is left as it is.
  const auto counts = ConfiguredPartyLineMembers::Restore(members, *manager, MemberRestorer());
  LOG(INFO) << "A started source joined " << counts.restored << " of its " << members.size()
            << " party line memberships again (" << counts.skipped << " skipped)";
}

void SystemService::JoinConfiguredMembersOfLines(const std::set<std::uint32_t>& party_line_ids, const char* why) {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (party_line_ids.empty() || !manager) return;
  // Listed as members of the line once it runs again, they are members of it:
  // joined now as the start-up restore would join them, each side whose
  // channel runs.
  std::vector<audio_worker::JoinPartyLineRequest> members;
  for (auto& member : configured_members_.All())
    if (party_line_ids.contains(member.party_line_id())) members.push_back(std::move(member));
  if (members.empty()) return;
  const auto counts = ConfiguredPartyLineMembers::Restore(members, *manager, MemberRestorer());
  LOG(INFO) << why << ": joined " << counts.restored << " of " << members.size()
            << " configured members of party lines added again (" << counts.skipped << " skipped)";
}

void SystemService::AddSavedSipSendRoutes(
    google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation>* out) const {
  const auto sip = aes67_worker_ ? aes67_worker_->GetSipManager() : nullptr;
  if (!sip) return;
  for (const SipUserAgentManager::SavedSendRoute& route : sip->SavedSendRoutes()) {
    auto* association = out->Add();
    AudioChannelKeyToProto(route.source, association->mutable_source_channel());
    AudioChannelKeyToProto(route.send, association->mutable_destination_channel());
    association->set_gain(route.level_db);
  }
}

void SystemService::PutKeptOnSipChannels() {
  const ConfigurationRecords kept = leftovers_.OnSipChannels();
  for (const ChannelLabelConfig& label : kept.labels)
    if (AudioChannel* channel = RunningChannelOf(label)) channel->set_label(label.label);
  if (!aes67_worker_) return;
  // Made as the start-up restore makes them: one whose account did not come
  // back fails again (and is logged) and stays kept.
  if (!kept.routes.empty()) ApplyInboundChannelAssociationsConfig(kept.routes, aes67_worker_);
  if (!kept.device_routes.empty()) ApplyRemoteChannelToOutputDeviceConfig(aes67_worker_, kept.device_routes);
  for (const RecordingChannelConfig& channel : kept.recording_channels) {
    const AudioChannelKey source{MakeEntityKey(channel.session_id, static_cast<std::uint32_t>(channel.entity_type)),
                                 channel.channel_index};
    if (!aes67_worker_->AddChannelToAudioRecording(channel.recording_id, channel.recording_channel_index, source,
                                                   channel.gain))
      LOG(ERROR) << "Could not restore recording " << channel.recording_id << " channel "
                 << channel.recording_channel_index;
  }
}

AudioChannel* SystemService::RunningChannelOf(const ChannelLabelConfig& label) const {
  AudioChannel* channel = nullptr;
  if (!channel_manager_ ||
      !channel_manager_->FindRemoteChannel(
          MakeEntityKey(label.session_id, static_cast<std::uint32_t>(label.entity_type)), label.channel_index,
          &channel))
    return nullptr;
  return channel;
}

bool SystemService::StoreConfiguration(const audio_worker::GetFullConfigurationResponse& configuration, bool write,
                                       bool force_sip_accounts) {
  std::lock_guard store(store_lock_);
  return StoreConfigurationLocked(configuration, write, force_sip_accounts);
}

bool SystemService::StoreConfigurationLocked(const audio_worker::GetFullConfigurationResponse& configuration,
                                             bool write, bool force_sip_accounts,
                                             const ConfigChangePublisher::ChangedFields* changed) {
  if (!configuration_manager_) return false;
  StoredSections sections;
  sections.tones = aes67_worker_ != nullptr;
  sections.inbound_streams = aes67_worker_ != nullptr;
  sections.outbound_streams = aes67_worker_ != nullptr;
  sections.channel_associations = aes67_worker_ != nullptr;
  sections.devices = aes67_worker_ != nullptr;
  sections.panels = aes67_worker_ != nullptr;
  sections.party_lines = aes67_worker_ != nullptr && aes67_worker_->GetPartyLineManager() != nullptr;
  sections.party_line_members = sections.party_lines;
  sections.audio_files = aes67_worker_ != nullptr;
  sections.recordings = recording_manager_ != nullptr;
  sections.channel_labels = channel_manager_ != nullptr;
  sections.packet_forwarders = aes67_worker_ != nullptr && aes67_worker_->GetPacketForwardingStreamManager() != nullptr;
  sections.automation_rules = automation_ != nullptr;
  sections.stream_routing = routing_inbound_ != nullptr && routing_outbound_ != nullptr;
  sections.duplex_streams = aes67_worker_ != nullptr && channel_manager_ != nullptr;
  sections.video_streams = true;
  sections.transcribers = transcribers_ != nullptr;
  sections.video_recordings = true;
  sections.video_files = true;
  sections.webcams = true;
  sections.http_auth_profiles = true;
  // Where the SIP stack runs, and on an adoption, the stored accounts are
  // replaced. A SIP manager that failed to come up (or is not up yet) lists
  // no accounts, and saving that would wipe the stored ones.
  const auto sip = aes67_worker_ ? aes67_worker_->GetSipManager() : nullptr;
  sections.sip_accounts = force_sip_accounts || (sip != nullptr && sip->enabled());
  // Only the publisher's saves know what changed since the last one; a
  // section none of whose fields changed keeps what that save stored, while
  // nothing else changed the document and the leftovers kept beside it are none.
  // Leftovers forgotten now are still in the document the last save left:
  // this save replaces every section.
  const bool leftovers_stored = leftovers_.size() != 0;
  // The labels of SIP accounts' channels wait for the restore of the
  // accounts, which puts them on the channels it brings back.
  if (sections.channel_labels)
    leftovers_.ForgetLabelsOfRunningChannels([this](const ChannelLabelConfig& label) {
      if (label.entity_type == kEntityTypeSipChannel && sip_accounts_waiting_.load()) return false;
      return RunningChannelOf(label) != nullptr;
    });
  const bool basis = changed != nullptr && changed->has_value() && saved_basis_ && basis_sections_ == sections &&
                     !leftovers_stored;
  // The configured members of a line that is gone stay configured, and join
  // it when it is made again; the running configuration leaves them out, the
  // stored one keeps them, so that a restart in between does not lose them.
  // (The members of scheduled events' lines are no configuration.)
  const audio_worker::GetFullConfigurationResponse* stored = &configuration;
  audio_worker::GetFullConfigurationResponse with_members;
  if (sections.party_line_members) {
    std::set<std::uint32_t> lines;
    for (const auto& line : configuration.party_lines()) lines.insert(line.party_line_id());
    std::vector<audio_worker::JoinPartyLineRequest> gone;
    for (auto& member : configured_members_.All())
      if (member.party_line_id() < kScheduledLineIds && !lines.contains(member.party_line_id()))
        gone.push_back(std::move(member));
    if (!gone.empty()) {
      with_members = configuration;
      for (auto& member : gone) *with_members.add_party_line_members() = std::move(member);
      stored = &with_members;
    }
  }
  const auto replace = [&](ConfigurationManager& manager) {
    const bool incremental = basis && manager.Edits() == basis_edits_;
    const std::vector<AutomationRuleConfig> running_rules =
        automation_ ? automation_->GetAutomationRules() : std::vector<AutomationRuleConfig>{};
    RunningConfigurationStore::Replace(manager, *stored, sections, &leftovers_, incremental ? &**changed : nullptr,
                                       automation_ ? &running_rules : nullptr);
    saved_basis_ = changed != nullptr;
    basis_sections_ = sections;
    basis_edits_ = manager.Edits();
  };
  if (!write) {
    replace(*configuration_manager_);
    return true;
  }
  return configuration_manager_->SaveAndWrite(replace);
}

namespace {

void WarnUnrestored(const std::vector<std::string>& names) {
  if (names.empty()) return;
  constexpr std::size_t kNamed = 12;
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) listed += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kNamed) listed += " and " + std::to_string(names.size() - kNamed) + " more";
  LOG(WARNING) << names.size() << " stored entries could not be restored (" << listed
               << "); the stored configuration keeps them, and the next start tries them again";
}

}  // namespace

void SystemService::HoldAppliesForRestore(bool hold) {
  {
    std::lock_guard held(restore_mutex_);
    if (hold) ++restore_holds_;
    else if (restore_holds_ > 0) --restore_holds_;
  }
  restore_ended_.notify_all();
}

bool SystemService::WaitForRestore(const char* method) {
  std::unique_lock held(restore_mutex_);
  if (restore_holds_ == 0) return true;
  LOG(INFO) << method << ": waiting for the restore of the stored configuration to end";
  if (restore_ended_.wait_for(held, kRestoreWait, [this] { return restore_holds_ == 0; })) return true;
  LOG(ERROR) << method << ": refused, the stored configuration is still being restored after " << kRestoreWait.count()
             << " s; send it again once the core serves (grpc.health.v1 SERVING)";
  return false;
}

void SystemService::KeepUnrestoredEntries(bool sip_accounts_apart) {
  if (!configuration_manager_) return;
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);
  // The SIP accounts are kept too (a save must not drop them while their
  // restore still waits for SIP), but judged apart when their restore tells.
  // The stored rules kept are those the rules' table could not take (a
  // rule stored without an id is named by the id the restore gave it).
  ConfigurationRecords stored = RunningConfigurationStore::StoredRecords(*configuration_manager_);
  if (automation_) stored.automation_rules = automation_->TakeRulesNotRestored();
  leftovers_.Take(stored, RunningConfigurationStore::RecordsOf(running), !sip_accounts_apart);
  sip_accounts_waiting_ = sip_accounts_apart;
  WarnUnrestored(leftovers_.Names(!sip_accounts_apart));
  // The configuration restored is what a replacement that failed part-way
  // left running: named as the run that stored it named it.
  if (configuration_manager_->PartialReplacement()) MarkPartialReplacement(true);
}

bool SystemService::ForgetUnrestored(const std::function<bool()>& forget) {
  // Nothing kept, nothing built: a remove of a running entity costs no store here.
  if (leftovers_.size() == 0) return false;
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);
  std::lock_guard store(store_lock_);
  if (!forget()) return false;
  LOG(INFO) << "SystemService: a stored entry the restore could not bring back is removed, and the stored "
               "configuration with it";
  epoch_.fetch_add(1);
  StoreConfigurationLocked(running, PersistsConfiguration());
  return true;
}

void SystemService::JoinConfiguredMembersOfSipAccounts(const std::set<std::uint32_t>* sessions, const char* why) {
  const auto manager = aes67_worker_ ? aes67_worker_->GetPartyLineManager() : nullptr;
  if (!manager || (sessions && sessions->empty())) return;
  const auto sip = [sessions](bool present, const audio_worker::AudioChannel& channel) {
    return present && channel.entity_type() == audio_worker::ENTITYTYPE_SIP_CHANNEL &&
           (!sessions || sessions->contains(channel.session_id()));
  };
  std::vector<audio_worker::JoinPartyLineRequest> members;
  for (auto& member : configured_members_.All())
    if (sip(member.has_talk_channel(), member.talk_channel()) ||
        sip(member.has_listen_channel(), member.listen_channel()))
      members.push_back(std::move(member));
  if (members.empty()) return;
  // Each side whose channel runs now, as the start-up restore joins one; a
  // side that talks or listens already is left as it is.
  const auto counts = ConfiguredPartyLineMembers::Restore(members, *manager, MemberRestorer());
  LOG(INFO) << why << ": joined " << counts.restored << " of " << members.size()
            << " configured party line members of SIP accounts (" << counts.skipped << " skipped)";
}

void SystemService::KeepUnrestoredSipAccounts() {
  // The stored SIP accounts come back once the SIP stack is up, mostly after
  // the configured members were restored: the members whose channel is an
  // account's were passed over then, and join now that it runs.
  {
    // Not beside an apply that replaces or prunes the members.
    std::lock_guard one_at_a_time(apply_lock_);
    JoinConfiguredMembersOfSipAccounts(nullptr, "The restore of the stored SIP accounts");
    // So were the other stored entries on their channels (kept, as entries
    // that did not come back): each label goes on its channel, and each route
    // and recording channel from one is made, as the restore makes them.
    PutKeptOnSipChannels();
  }
  if (!configuration_manager_) return;
  audio_worker::GetFullConfigurationResponse running;
  BuildFullConfiguration(&running);
  const std::vector<SipAccountConfig> stored = configuration_manager_->GetSipAccounts();
  const ConfigurationRecords running_records = RunningConfigurationStore::RecordsOf(running);
  const std::vector<std::string> missing = leftovers_.TakeSipAccounts(stored, running_records.sip_accounts);
  std::vector<std::string> named = missing;
  for (std::string& entry :
       leftovers_.TakeOnSipChannels(RunningConfigurationStore::StoredRecords(*configuration_manager_), running_records))
    named.push_back(std::move(entry));
  sip_accounts_waiting_ = false;
  WarnUnrestored(named);
  LOG(INFO) << "The restore of the stored SIP accounts is done: " << stored.size() - missing.size() << " of "
            << stored.size() << " run";
}

bool SystemService::PersistsConfiguration() const { return settings_.system.read()->data.base.persist_configuration; }

void SystemService::StartSavingConfiguration() {
  ConfigChangePublisher::Instance().StartSaving(
      [this](const audio_worker::GetFullConfigurationResponse& configuration,
             const ConfigChangePublisher::ChangedFields& changed) {
        std::lock_guard store(store_lock_);
        // A save passed over leaves the document behind what the publisher saved last.
        if (!PersistsConfiguration() || built_while_replacing_ || built_epoch_ != epoch_.load()) {
          saved_basis_ = false;
          return;
        }
        StoreConfigurationLocked(configuration, true, false, &changed);
      });
}

grpc::ServerUnaryReactor* SystemService::GetFullConfiguration(grpc::CallbackServerContext* context,
                                                              const audio_worker::GetFullConfigurationRequest* request,
                                                              audio_worker::GetFullConfigurationResponse* response) {
  LOG(INFO) << "SystemService::GetFullConfiguration";
  // Read once the stored configuration is back: a configuration half
  // restored is not this core's, and written back whole it would drop the rest.
  if (!WaitForRestore("SystemService::GetFullConfiguration")) {
    auto* refused = context->DefaultReactor();
    refused->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                 "the stored configuration is still being restored; ask again once the core serves "
                                 "(grpc.health.v1 SERVING)"));
    return refused;
  }
  BuildFullConfiguration(response);
  response->set_user_data(request->user_data());
  AddPanelMedia(response);
  AddPanelUsers(response);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::GetConfigStreamResponse>* SystemService::GetConfigStream(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/) {
  // A viewer reads the configuration without the account credentials that
  // only a caller who may configure is shown, as the mode stands at each
  // revision (the caller's credential itself is judged by the open-stream
  // check, which ends the stream once it no longer admits it).
  auto* reactor = new ConfigStreamReactor(ConfigChangePublisher::Instance(),
                                          [caller = orvex::CallerOf(*context)] {
                                            return orvex::GrpcAuth::Instance().Holds(caller, orvex::Permission::kConfigure);
                                          });
  LOG(INFO) << "SystemService::GetConfigStream";
  reactor->Open();
  return reactor;
}

void SystemService::AddPanelMedia(audio_worker::GetFullConfigurationResponse* configuration) const {
  const orvex::WebPanelConfigData panel = settings_.webPanel.read()->data;
  orvex::panel_media::ToProto(panel.audio_profile, configuration->mutable_panel_audio_profile());
  orvex::panel_media::ToProto(panel.video_profile, configuration->mutable_panel_video_profile());
}

void SystemService::ApplyPanelMedia(const audio_worker::PanelAudioProfile* audio,
                                    const audio_worker::PanelVideoProfile* video) {
  if (!audio && !video) return;
  orvex::WebPanelConfigData wanted = settings_.webPanel.read()->data;
  const auto audio_before = wanted.audio_profile;
  const auto video_before = wanted.video_profile;
  if (audio) orvex::panel_media::MergeValid(*audio, wanted.audio_profile);
  if (video) orvex::panel_media::MergeValid(*video, wanted.video_profile);
  if (wanted.audio_profile == audio_before && wanted.video_profile == video_before) return;
  const WebPanel::Outcome outcome = ApplyWebPanelSettings(web_panel_, settings_, [&](orvex::WebPanelConfigData& record) {
    if (audio) orvex::panel_media::MergeValid(*audio, record.audio_profile);
    if (video) orvex::panel_media::MergeValid(*video, record.video_profile);
    return std::string();
  });
  if (!outcome.ok) LOG(ERROR) << "SystemService: the panel media defaults could not be applied: " << outcome.message;
}

void SystemService::AdoptConfiguration(const audio_worker::GetFullConfigurationResponse& configuration) {
  // Every stored section is replaced, the SIP accounts too.
  StoreConfiguration(configuration, PersistsConfiguration(), /*force_sip_accounts=*/true);
  StageStandby(configuration);
  RunEventHook(hooks_.configuration_applied, "configuration-applied");
  RunEventHook(hooks_.reload_finished, "reload-finished");
}

void SystemService::StageStandby(const audio_worker::GetFullConfigurationResponse& configuration) {
  ApplyPanelMedia(configuration.has_panel_audio_profile() ? &configuration.panel_audio_profile() : nullptr,
                  configuration.has_panel_video_profile() ? &configuration.panel_video_profile() : nullptr);
  // The active engine's managed users; an engine that owns its users keeps this one's.
  if (configuration.manages_panel_users() && web_users_)
    web_users_->applyPanelUsers(configuration.panel_users(), configuration.panel_roles());
}

void SystemService::AddPanelUsers(audio_worker::GetFullConfigurationResponse* configuration) const {
  if (!web_users_) return;
  configuration->set_manages_panel_users(
      web_users_->panelUsers(configuration->mutable_panel_users(), configuration->mutable_panel_roles()));
}

bool SystemService::PanelUsersApplicable(const audio_worker::FullConfigurationRequest& configuration,
                                         const char* method) const {
  if (!configuration.manages_panel_users() || web_users_) return true;
  LOG(ERROR) << method << ": refused, the panel users cannot be managed, as this engine has no panel user service";
  return false;
}

std::string SystemService::PanelUsersDenied(const audio_worker::FullConfigurationRequest& configuration,
                                            const grpc::ServerContextBase& context) const {
  if (!web_users_ || orvex::CallerHolds(context, orvex::Permission::kAdminister)) return {};
  // The lists replace every panel user, password and role; handing managed
  // users back makes this core check their passwords itself.
  const char* change = configuration.manages_panel_users() ? "managing the panel users"
                       : web_users_->managedByAdmin()      ? "handing the managed panel users back to this core"
                                                           : nullptr;
  if (change == nullptr) return {};
  return std::string(change) + " needs ADMINISTER; this credential's role is " +
         orvex::RoleName(orvex::CallerOf(context).role);
}

void SystemService::ApplyPanelUsers(const audio_worker::FullConfigurationRequest& configuration) {
  if (!web_users_) return;
  if (configuration.manages_panel_users())
    web_users_->applyPanelUsers(configuration.panel_users(), configuration.panel_roles());
  else
    web_users_->releasePanelUsers();
}
