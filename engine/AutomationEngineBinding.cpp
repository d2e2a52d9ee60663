#include "AutomationEngineBinding.h"

#include "AES67Worker.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "mesh_state.pb.h"
#include "shared.pb.h"

namespace {

AudioChannelKey ChannelKeyOf(const StoredChannelKey& channel) {
  return AudioChannelKey{MakeEntityKey(channel.session_id, channel.entity_type), channel.channel_index};
}

audio_worker::AudioChannel ChannelMessage(const StoredChannelKey& channel) {
  audio_worker::AudioChannel message;
  channel.ToProto(&message);
  return message;
}

}  // namespace

AutomationEngineHooks MakeAutomationEngineHooks(std::weak_ptr<AES67Worker> weak) {
  AutomationEngineHooks hooks;
  hooks.play_file = [weak](unsigned session, bool restart) {
    const auto worker = weak.lock();
    if (!worker) return;
    if (restart) worker->StopWavFileStream(session);
    worker->PlayWavFileStream(session);
  };
  hooks.stop_file = [weak](unsigned session) {
    if (const auto worker = weak.lock()) worker->StopWavFileStream(session);
  };
  hooks.start_recording = [weak](long long id) {
    const auto worker = weak.lock();
    return worker && worker->StartAudioRecording(id);
  };
  hooks.stop_recording = [weak](long long id) {
    const auto worker = weak.lock();
    return worker && worker->StopAudioRecording(id);
  };
  hooks.change_panel_key = [weak](int panel_id, unsigned key_position, std::uint32_t code) {
    const auto worker = weak.lock();
    if (!worker) return false;
    const EntityKey panel = MakeEntityKey(static_cast<std::uint32_t>(panel_id), kEntityTypePanel);
    return worker->ChangePanelKeyActivation(panel, key_position, code);
  };
  hooks.join_party_line = [weak](const PartyLineActionConfig& action) {
    const auto worker = weak.lock();
    if (!worker) return;
    const AudioChannelKey talk = ChannelKeyOf(action.talk_channel);
    const AudioChannelKey listen = ChannelKeyOf(action.listen_channel);
    const bool talking = worker->PartyLineJoinTalk(action.party_line_id, talk, listen.key, -1, {});
    const bool listening =
        worker->PartyLineJoinListen(action.party_line_id, listen, talk.key, action.listen_db_level, -1, false, {});
    if (!talking && !listening) return;
    // Recorded as a runtime member so that the mesh and the panels see it.
    audio_worker::RuntimePartyLineMember member;
    member.set_party_line_id(action.party_line_id);
    if (talking) *member.mutable_talk_channel() = ChannelMessage(action.talk_channel);
    if (listening) {
      *member.mutable_listen_channel() = ChannelMessage(action.listen_channel);
      member.set_listen_db_level(action.listen_db_level);
    }
    RuntimePartyLineMembers::Instance().Join(member);
  };
  hooks.leave_party_line = [weak](const PartyLineActionConfig& action) {
    const auto worker = weak.lock();
    if (!worker) return;
    const AudioChannelKey talk = ChannelKeyOf(action.talk_channel);
    const AudioChannelKey listen = ChannelKeyOf(action.listen_channel);
    worker->PartyLineLeaveTalk(action.party_line_id, talk, listen.key, -1);
    worker->PartyLineLeaveListen(action.party_line_id, listen, talk.key, -1);
    const audio_worker::AudioChannel talk_message = ChannelMessage(action.talk_channel);
    const audio_worker::AudioChannel listen_message = ChannelMessage(action.listen_channel);
    RuntimePartyLineMembers::Instance().Leave(action.party_line_id, &talk_message, &listen_message);
  };
  hooks.start_tone = [weak](const ToneChannelConfig& tone) {
    const auto worker = weak.lock();
    return worker && worker->StartToneGeneratorChannel(tone);
  };
  hooks.stop_tone = [weak](unsigned session) {
    const auto worker = weak.lock();
    return worker && worker->StopToneGeneratorChannel(session);
  };
  hooks.sip_dial = [weak](unsigned session, const std::string& uri) {
    const auto worker = weak.lock();
    return worker && worker->SipDial(session, uri);
  };
  hooks.sip_hangup = [weak](unsigned session) {
    if (const auto worker = weak.lock()) worker->SipHangup(session);
  };
  hooks.channel_level = [weak](const StoredChannelKey& key) -> std::optional<float> {
    const auto worker = weak.lock();
    const std::shared_ptr<AudioChannelManager> channels = worker ? worker->GetAudioChannelManager() : nullptr;
    AudioChannel* channel = nullptr;
    if (!channels || !channels->FindRemoteChannel(ChannelKeyOf(key), &channel)) return std::nullopt;
    // The level the channel carries now, as the panels and the API show it:
    // the last block's level while its writer writes, silence once the
    // writer stopped (a feed gone dead, a player at its end). The last block
    // alone kept a dead feed at its last loudness, so a silence rule never ran.
    return channel->get_reported_volume();
  };
  hooks.save_configuration = [] { ConfigChangePublisher::Instance().SaveNow(); };
  return hooks;
}
